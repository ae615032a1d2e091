// A UDP socket on 127.0.0.1 through which a test plays another station (or
// a stranger): it sends datagrams, plain or sealed, and reads what the
// station sends it.
#ifndef TQ_TESTS_TQNETD_TEST_PEER_H_
#define TQ_TESTS_TQNETD_TEST_PEER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/seal/datagram_seal.h"
#include "wire/station_datagram.h"

namespace tq::testing {

class TestPeer {
 public:
  // On 127.0.0.1, or on another address of the loopback (another host to
  // the station, e.g. 0x7f000002 for 127.0.0.2).
  explicit TestPeer(uint32_t host = INADDR_LOOPBACK) : host_(host) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(0);
    a.sin_addr.s_addr = htonl(host);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~TestPeer() { close(fd_); }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  int port() const { return port_; }
  // "NAME=HOST:PORT", the --peer setting for this socket.
  std::string PeerSetting(const std::string& name) const {
    in_addr a{htonl(host_)};
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, host, sizeof host);
    return name + "=" + host + ":" + std::to_string(port_);
  }
  void SendTo(int port, const std::vector<uint8_t>& bytes) {
    sockaddr_in a = Address(port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram (empty after 10 s without one, or after timeout_ms).
  std::vector<uint8_t> Receive(int timeout_ms = -1) {
    std::vector<uint8_t> buffer(4096);
    if (timeout_ms >= 0) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, timeout_ms) != 1) return {};
    }
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    last_from_port_ = n > 0 ? ntohs(from.sin_port) : -1;
    return buffer;
  }
  // The port the last datagram received came from (-1: none came).
  int last_from_port() const { return last_from_port_; }

 private:
  static sockaddr_in Address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  uint32_t host_;
  int fd_;
  int port_;
  int last_from_port_ = -1;
};

// A plain datagram.
inline std::vector<uint8_t> PlainDatagram(const std::string& from, const std::string& to,
                                          const std::string& socket,
                                          const std::string& source_socket,
                                          const std::vector<uint8_t>& message) {
  tqnet::Packet p;
  p.source_station = from;
  p.destination_station = to;
  p.destination_socket = socket;
  p.source_socket = source_socket;
  p.message = message.data();
  p.length = message.size();
  std::array<uint8_t, tqnet::kMaxDatagram> out;
  size_t size = tqnet::EncodeDatagram(p, out);
  return std::vector<uint8_t>(out.begin(), out.begin() + size);
}

inline std::vector<uint8_t> PlainDatagram(const std::string& from, const std::string& to,
                                          const std::string& socket,
                                          const std::string& source_socket,
                                          const std::string& text) {
  return PlainDatagram(from, to, socket, source_socket,
                       std::vector<uint8_t>(text.begin(), text.end()));
}

inline uint64_t RealTimeUs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

// Sealed with the given epochs and ports, and a counter of the test's own
// (any that grow do for a receiver): the real-time clock's microseconds, or
// one more than the last when the clock has not moved on, so that the next
// one is above any a test took from the clock itself.
inline std::vector<uint8_t> Sealed(const tqnet::DatagramSeal& seal, const std::vector<uint8_t>& plain,
                                   uint64_t to_epoch, uint64_t from_epoch, uint64_t counter = 0,
                                   int to_port = 0, int from_port = 0) {
  static std::atomic<uint64_t> last{0};
  if (counter == 0) {
    uint64_t seen = last.load();
    do {
      const uint64_t now = RealTimeUs();
      counter = now > seen ? now : seen + 1;
    } while (!last.compare_exchange_weak(seen, counter));
  }
  tqnet::SealFields fields;
  fields.to_epoch = to_epoch;
  fields.from_epoch = from_epoch;
  fields.counter = counter;
  fields.to_port = static_cast<uint16_t>(to_port);
  fields.from_port = static_cast<uint16_t>(from_port);
  tqnet::SealedDatagram out;
  size_t size = seal.Seal(plain.data(), plain.size(), fields, out);
  return std::vector<uint8_t>(out.begin(), out.begin() + size);
}

// An epoch datagram (wire/peer_epoch.h), unsealed.
inline std::vector<uint8_t> EpochDatagram(uint8_t kind, const std::string& from, const std::string& to,
                                          uint64_t nonce) {
  tqnet::Packet p;
  p.kind = kind;
  p.source_station = from;
  p.destination_station = to;
  std::array<uint8_t, 8> message{};
  for (int i = 0; i < 8; ++i) message[i] = uint8_t(nonce >> (8 * i));
  p.message = message.data();
  p.length = nonce != 0 ? message.size() : 0;
  std::array<uint8_t, tqnet::kMaxDatagram> out;
  size_t size = tqnet::EncodeDatagram(p, out);
  return std::vector<uint8_t>(out.begin(), out.begin() + size);
}

// The test as a sealing station: its own epoch, and the epoch of the
// station under test, asked for as a station asks (an epoch request with a
// nonce).  Epoch requests of the station are answered while it waits.
class SealingPeer {
 public:
  SealingPeer(TestPeer& socket, const tqnet::LanKey& key, std::string name, std::string station)
      : socket_(socket), seal_(key), name_(std::move(name)), station_(std::move(station)) {}

  const tqnet::DatagramSeal& seal() const { return seal_; }
  uint64_t epoch() const { return epoch_; }
  uint64_t station_epoch() const { return station_epoch_; }

  // Asks the station at port for its epoch; false when no answer came.
  // What Seal seals goes to that port from then on.
  bool LearnEpoch(int port) {
    station_port_ = port;
    const uint64_t nonce = 0x6e6f6e6365000000ull + ++asked_;
    socket_.SendTo(port, Sealed(seal_, EpochDatagram(tqnet::kEpochRequest, name_, station_, nonce), 0, epoch_, 0,
                                port, socket_.port()));
    for (int i = 0; i < 20; ++i) {
      std::vector<uint8_t> got = socket_.Receive(10000);
      tqnet::Packet packet;
      tqnet::SealFields fields;
      if (got.empty()) return false;
      if (!Open(got, packet, fields)) continue;
      if (packet.kind == tqnet::kEpochReply && packet.length == 8 && Nonce(packet) == nonce) {
        station_epoch_ = fields.from_epoch;
        return true;
      }
      Answer(port, packet);
    }
    return false;
  }
  // For the station's listen port, from this peer's socket.
  std::vector<uint8_t> Seal(const std::vector<uint8_t>& plain) const {
    return Sealed(seal_, plain, station_epoch_, epoch_, 0, station_port_, socket_.port());
  }
  // With other epochs or counter, same ports.
  std::vector<uint8_t> SealAs(const std::vector<uint8_t>& plain, uint64_t to_epoch, uint64_t from_epoch,
                              uint64_t counter = 0) const {
    return Sealed(seal_, plain, to_epoch, from_epoch, counter, station_port_, socket_.port());
  }
  // For another socket of the station (a session's port) and its epoch.
  std::vector<uint8_t> SealFor(const std::vector<uint8_t>& plain, int to_port, uint64_t to_epoch) const {
    return Sealed(seal_, plain, to_epoch, epoch_, 0, to_port, socket_.port());
  }
  int station_port() const { return station_port_; }
  // Opens a sealed datagram in place.
  bool Open(std::vector<uint8_t>& bytes, tqnet::Packet& packet, tqnet::SealFields& fields) const {
    size_t plain = 0;
    return seal_.Unseal(bytes.data(), bytes.size(), plain, fields) &&
           tqnet::DecodeDatagram(bytes.data(), plain, packet);
  }
  // The next packet or echo of the station (epoch requests answered on the
  // way); false when none came.
  bool Receive(int port, tqnet::Packet& packet, tqnet::SealFields& fields, std::vector<uint8_t>& bytes,
               int timeout_ms = 10000) {
    for (int i = 0; i < 20; ++i) {
      bytes = socket_.Receive(timeout_ms);
      if (bytes.empty()) return false;
      if (!Open(bytes, packet, fields)) continue;
      if (packet.kind < tqnet::kEpochRequest) return true;
      Answer(port, packet);
    }
    return false;
  }

 private:
  static uint64_t Nonce(const tqnet::Packet& p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p.message[i];
    return v;
  }
  void Answer(int port, const tqnet::Packet& packet) {
    if (packet.kind != tqnet::kEpochRequest || packet.length != 8) return;
    socket_.SendTo(port, Sealed(seal_, EpochDatagram(tqnet::kEpochReply, name_, station_, Nonce(packet)),
                                station_epoch_, epoch_, 0, port, socket_.port()));
  }

  TestPeer& socket_;
  tqnet::DatagramSeal seal_;
  std::string name_, station_;
  uint64_t epoch_ = 0x7465737470656572ull;  // "testpeer"
  uint64_t station_epoch_ = 0;
  int station_port_ = 0;
  uint64_t asked_ = 0;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_TQNETD_TEST_PEER_H_
