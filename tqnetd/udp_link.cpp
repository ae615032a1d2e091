#include "tqnetd/udp_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tq::station {

UdpLink::~UdpLink() {
  if (fd_ >= 0) close(fd_);
}

bool UdpLink::Open(const Endpoint& listen, std::string& error) {
  fd_ = socket(listen.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    error = std::string("cannot make a UDP socket: ") + std::strerror(errno);
    return false;
  }
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&listen.address), listen.length) != 0) {
    // Saved at once, because building the message may change errno.
    int e = errno;
    error = "cannot listen on " + listen.text + ": " +
            (e == EADDRINUSE ? std::string("the port is in use") : std::string(std::strerror(e)));
    close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool UdpLink::Adopt(int fd, std::string& error) {
  int flags = fcntl(fd, F_GETFL);
  // The descriptor becomes this object's only after these calls succeed; on failure it stays open
  // and remains the caller's.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    error = "cannot use descriptor " + std::to_string(fd) + ": " + std::strerror(errno);
    return false;
  }
  fd_ = fd;
  return true;
}

bool UdpLink::Send(const Endpoint& to, const uint8_t* bytes, size_t size) {
  ssize_t n;
  do {
    n = sendto(fd_, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to.address), to.length);
  } while (n < 0 && errno == EINTR);
  // Only an interrupted call is retried; a full send buffer gives false and the datagram is not
  // kept for later.
  return n == static_cast<ssize_t>(size);
}

size_t UdpLink::ReceiveWaiting() {
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> parts{};
  for (size_t i = 0; i < kBatch; ++i) {
    parts[i] = iovec{received_[i].bytes.data(), received_[i].bytes.size()};
    headers[i].msg_hdr.msg_name = &received_[i].from;
    headers[i].msg_hdr.msg_namelen = sizeof received_[i].from;
    headers[i].msg_hdr.msg_iov = &parts[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do {
    // MSG_TRUNC: each length is the datagram's own, also when it was cut.
    n = recvmmsg(fd_, headers.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    received_[size_t(i)].size = headers[size_t(i)].msg_len;
    received_[size_t(i)].from_length = headers[size_t(i)].msg_hdr.msg_namelen;
  }
  return size_t(n);
}

}  // namespace tq::station
