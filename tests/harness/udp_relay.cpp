/*
 * Forwards UDP datagrams between two loopback ports on one background thread. The constructor
 * takes both sockets, Connect starts the thread and the destructor ends it; the loss limit,
 * counters and stop flag are atomics because the caller's thread shares them with Run.
 */
#include "tests/harness/udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/support/held_port.h"

namespace tq::harness {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

}  // namespace

UdpRelay::UdpRelay() {
  port_seen_by_a_ = testing::FreeUdpPort();
  seen_by_a_fd_ = testing::TakeHeldSocket(port_seen_by_a_);
  port_seen_by_b_ = testing::FreeUdpPort();
  seen_by_b_fd_ = testing::TakeHeldSocket(port_seen_by_b_);
  if (seen_by_a_fd_ < 0 || seen_by_b_fd_ < 0) {
    // A throwing constructor gets no destructor call, so a socket already taken is closed here,
    // after errno is read.
    std::string reason = std::strerror(errno);
    if (seen_by_a_fd_ >= 0) close(seen_by_a_fd_);
    if (seen_by_b_fd_ >= 0) close(seen_by_b_fd_);
    throw std::runtime_error("UdpRelay: cannot bind on 127.0.0.1: " + reason);
  }
}

UdpRelay::~UdpRelay() {
  stop_.store(true);
  // Run uses both descriptors until it returns, so the join must come before the closes.
  if (thread_.joinable()) thread_.join();
  close(seen_by_a_fd_);
  close(seen_by_b_fd_);
}

void UdpRelay::Connect(int a_port, int b_port) {
  if (thread_.joinable()) throw std::logic_error("UdpRelay: connected already");
  thread_ = std::thread([this, a_port, b_port] { Run(a_port, b_port); });
}

void UdpRelay::Run(int a_port, int b_port) {
  const sockaddr_in to_a = Loopback(a_port);
  const sockaddr_in to_b = Loopback(b_port);
  std::array<uint8_t, 65536> buffer;
  while (!stop_.load()) {
    std::array<pollfd, 2> fds{{{seen_by_a_fd_, POLLIN, 0}, {seen_by_b_fd_, POLLIN, 0}}};
    // The 50 ms limit lets an idle relay notice stop_.
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (size_t side = 0; side < fds.size(); ++side) {
      if ((fds[side].revents & POLLIN) == 0) continue;
      ssize_t n = recv(fds[side].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      // An empty datagram (n == 0) is still passed on.
      if (n < 0) continue;
      auto size = static_cast<size_t>(n);
      if (side == 0) {
        // From A: out through the socket B knows as A.
        if (size > lose_from_a_longer_than_.load()) {
          // The limit itself passes: at 300, a datagram of 300 bytes is carried and one of 301 is
          // lost.
          lost_from_a_.fetch_add(1);
          continue;
        }
        // Counted before sending, so a datagram that has reached B is already in the count.
        carried_from_a_.fetch_add(1);
        sendto(seen_by_b_fd_, buffer.data(), size, 0, reinterpret_cast<const sockaddr*>(&to_b), sizeof to_b);
      } else {
        sendto(seen_by_a_fd_, buffer.data(), size, 0, reinterpret_cast<const sockaddr*>(&to_a), sizeof to_a);
      }
    }
  }
}

}  // namespace tq::harness
