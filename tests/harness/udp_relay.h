// UdpRelay: stands on the line between two stations of a StationLan and
// carries their datagrams both ways, losing those a test asks it to lose.
//
// Station A is told that B is at PortSeenByA() and station B that A is at
// PortSeenByB() (StationLanOptions::routes).  What reaches the socket that A
// sends to leaves through the other socket for B's own port, and the other
// way round, so each station gets the other's datagrams from the address it
// knows and takes them.
//
//   UdpRelay relay;
//   StationLan lan({.stations = {"PC01", "PC02"},
//                   .routes = {{0, 1, relay.PortSeenByA()}, {1, 0, relay.PortSeenByB()}}});
//   ASSERT_TRUE(lan.Start());
//   relay.Connect(lan.Port(0), lan.Port(1));
//   relay.LoseFromALongerThan(300);   // e.g. blocks of a file, not requests
#ifndef TQ_TESTS_HARNESS_UDP_RELAY_H_
#define TQ_TESTS_HARNESS_UDP_RELAY_H_

#include <atomic>
#include <cstddef>
#include <thread>

namespace tq::harness {

class UdpRelay {
 public:
  // Binds both sockets on 127.0.0.1; throws std::runtime_error when it
  // cannot.
  UdpRelay();
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  int PortSeenByA() const { return port_seen_by_a_; }
  int PortSeenByB() const { return port_seen_by_b_; }

  // Starts carrying datagrams between the stations' own ports.  Once only.
  void Connect(int a_port, int b_port);
  // From now on a datagram from A to B longer than `bytes` is lost.
  void LoseFromALongerThan(size_t bytes) { lose_from_a_longer_than_.store(bytes); }

  size_t CarriedFromA() const { return carried_from_a_.load(); }
  size_t LostFromA() const { return lost_from_a_.load(); }

 private:
  void Run(int a_port, int b_port);

  int seen_by_a_fd_ = -1;  // A sends here; B's datagrams leave from here
  int seen_by_b_fd_ = -1;
  int port_seen_by_a_ = 0;
  int port_seen_by_b_ = 0;
  std::atomic<size_t> lose_from_a_longer_than_{static_cast<size_t>(-1)};
  std::atomic<size_t> carried_from_a_{0};
  std::atomic<size_t> lost_from_a_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tq::harness

#endif  // TQ_TESTS_HARNESS_UDP_RELAY_H_
