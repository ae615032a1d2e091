// Faults put on the datagrams a station sends, for tests of what the LAN
// does under loss, duplication, delay and reordering: each datagram is
// dropped with one probability, sent twice with another, and every copy that
// goes out waits its own delay (a fixed part and a random jitter), so that
// datagrams overtake each other.  The random draws come from one seed, so a
// run can be repeated.  Delayed copies wait in a timer queue served by the
// daemon's event loop; nothing blocks.
#ifndef TQ_TQNETD_FAULT_INJECTION_H_
#define TQ_TQNETD_FAULT_INJECTION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "tqnetd/options.h"
#include "tqnetd/udp_link.h"

namespace tq::station {

class FaultInjector {
 public:
  explicit FaultInjector(UdpLink& link) : link_(link) {}
  ~FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  // Takes the settings and, when copies are to be delayed, makes the timer;
  // false with a reason.  Without a seed one is drawn, so a run can always
  // be repeated from the seed logged at start-up.
  bool Open(const FaultSettings& settings, std::string& error);
  bool Active() const { return settings_.Active(); }
  uint64_t seed() const { return seed_; }
  // Readable when a delayed copy is due; -1 when nothing is ever delayed.
  int fd() const { return timer_fd_; }

  // Sends one datagram as the faults say.  False only when a copy that was
  // to go out at once could not be sent; a dropped datagram counts as sent.
  bool Send(const Endpoint& to, const uint8_t* bytes, size_t size);
  // Sends the delayed copies whose time has come and sets the timer for the
  // next one.
  void SendDue();

  struct Figures {
    uint64_t datagrams = 0;   // handed to Send
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t delayed = 0;     // copies that waited in the queue
    uint64_t overflowed = 0;  // copies dropped because the queue was full
    uint64_t failed = 0;      // delayed copies the link did not take
  };
  const Figures& figures() const { return figures_; }

  // The most copies that wait at once; more are dropped (and counted).
  static constexpr size_t kMaxWaiting = 4096;

 private:
  struct Waiting {
    int64_t due_ns;
    uint64_t order;  // copies due at the same moment go in the order queued
    Endpoint to;
    std::vector<uint8_t> bytes;
    bool operator>(const Waiting& other) const {
      return due_ns != other.due_ns ? due_ns > other.due_ns : order > other.order;
    }
  };

  bool Chance(double probability);
  uint32_t DrawDelay();
  void ArmTimer();

  UdpLink& link_;
  FaultSettings settings_;
  uint64_t seed_ = 0;
  std::mt19937_64 random_;
  int timer_fd_ = -1;
  uint64_t next_order_ = 0;
  std::priority_queue<Waiting, std::vector<Waiting>, std::greater<Waiting>> waiting_;
  Figures figures_;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_FAULT_INJECTION_H_
