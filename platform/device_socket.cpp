#include "platform/device_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/lan_device.h"

namespace tq::tqnet {

std::string DevicePath(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* env = std::getenv("TQNET_DEVICE");
  if (env != nullptr && env[0] != '\0') return env;
  return DefaultDevicePath();
}

int ConnectDevice(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  // The station daemon serves its own user alone, so a device served by
  // anybody else is not this user's station: nothing is sent to it.
  ucred server{};
  socklen_t length = sizeof server;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &length) != 0 || server.uid != geteuid()) {
    close(fd);
    return -1;
  }
  timeval limit{kAnswerSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

bool SendFrame(int fd, const uint8_t* bytes, size_t size, int passed_fd, int flags) {
  iovec io{const_cast<uint8_t*>(bytes), size};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (passed_fd >= 0) {
    std::memset(control, 0, sizeof control);
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed_fd, sizeof passed_fd);
  }
  ssize_t n;
  do {
    n = sendmsg(fd, &message, MSG_NOSIGNAL | flags);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

ssize_t SendGathered(int fd, const iovec* parts, size_t count, int flags) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = sendmsg(fd, &message, MSG_NOSIGNAL | flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

Received ReceiveFrame(int fd, std::array<uint8_t, kMaxFrame>& buffer, uint16_t& type,
                      size_t& payload_size, int flags, bool accept_descriptor, int* passed_fd) {
  iovec io{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  // Without room for a descriptor one that comes along cuts the message
  // short (MSG_CTRUNC), and the kernel closes it.
  if (accept_descriptor) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  ssize_t n;
  do {
    n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Received::kNothing : Received::kFailed;
  if (accept_descriptor) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len == CMSG_LEN(sizeof(int))) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
        if (passed_fd != nullptr && *passed_fd < 0) {
          *passed_fd = passed;
        } else {
          close(passed);
        }
      }
    }
  }
  if (n == 0) return Received::kEnded;
  int cut = MSG_TRUNC | (accept_descriptor ? 0 : MSG_CTRUNC);
  if (n < static_cast<ssize_t>(kFrameHeadSize) || (message.msg_flags & cut) != 0) {
    return Received::kMalformed;
  }
  type = GetWord(buffer.data());
  payload_size = static_cast<size_t>(n) - kFrameHeadSize;
  return Received::kFrame;
}

}  // namespace tq::tqnet
