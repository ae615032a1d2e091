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
#include <cstdint>
#include <string>
#include <vector>

#include "wire/datagram_seal.h"
#include "wire/station_datagram.h"

namespace tq::testing {

class TestPeer {
 public:
  // On 127.0.0.1, or on another address of the loopback (another host to
  // the station, e.g. 0x7f000002 for 127.0.0.2).
  explicit TestPeer(uint32_t host = INADDR_LOOPBACK) {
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
  // "NAME=127.0.0.1:PORT", the --peer setting for this socket.
  std::string PeerSetting(const std::string& name) const {
    return name + "=127.0.0.1:" + std::to_string(port_);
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

// Sealed as a station seals it, with the real-time clock's microseconds.
inline std::vector<uint8_t> Sealed(tqnet::DatagramSeal& seal, const std::vector<uint8_t>& plain) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t now_us = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
  tqnet::SealedDatagram out;
  size_t size = seal.Seal(plain.data(), plain.size(), now_us, out);
  return std::vector<uint8_t>(out.begin(), out.begin() + size);
}

}  // namespace tq::testing

#endif  // TQ_TESTS_TQNETD_TEST_PEER_H_
