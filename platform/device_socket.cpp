/*
 * Connects to a device socket and moves frames over it, one message per frame.
 * OpenDeviceConnection checks the peer's user and sets the time limits before it hands out a
 * descriptor. The two frame senders meet in SendWithDescriptors, while SendGathered builds its
 * message straight from the given parts. ReceiveFrame takes ownership of arriving descriptors
 * first and judges the message afterwards. No state is kept between calls.
 */
#include "platform/device_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/lan_device.h"

namespace tq::tqnet {

std::string DevicePath(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* env = std::getenv("TQNET_DEVICE");
  if (env != nullptr && env[0] != '\0') return env;
  return DefaultDevicePath();
}

FileDescriptor OpenDeviceConnection(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too, so a path exactly as long as sun_path is refused rather than
  // cut to name another socket.
  if (path.size() >= sizeof address.sun_path) return FileDescriptor();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  FileDescriptor fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.ok() || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return FileDescriptor();
  }
  // The station daemon serves its own user alone, so a device served by
  // anybody else is not this user's station: nothing is sent to it.
  ucred server{};
  socklen_t length = sizeof server;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &server, &length) != 0 || server.uid != geteuid()) {
    return FileDescriptor();
  }
  // These limits make a blocked send or receive fail with EAGAIN, which ReceiveFrame reports as
  // kNothing.
  timeval limit{kAnswerSeconds, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

namespace {

bool SendWithDescriptors(int fd, const uint8_t* bytes, size_t size, const int* passed, size_t count,
                         int flags) {
  iovec io{const_cast<uint8_t*>(bytes), size};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  std::array<int, kMaxPassed> fds{};
  size_t n_fds = 0;
  // Negative entries are squeezed out: {-1, 7, 9} sends 7 and 9, which arrive as the first and
  // second. At most kMaxPassed go. The caller keeps its own descriptors open, since the kernel
  // passes duplicates.
  for (size_t i = 0; i < count && n_fds < kMaxPassed; ++i) {
    if (passed[i] >= 0) fds[n_fds++] = passed[i];
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)];
  if (n_fds > 0) {
    std::memset(control, 0, sizeof control);
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * n_fds);
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * n_fds);
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * n_fds);
  }
  ssize_t n;
  do {
    n = sendmsg(fd, &message, MSG_NOSIGNAL | flags);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

}  // namespace

// The default passed_fd of -1 is filtered out in the helper, so the message then carries no
// control data.
bool SendFrame(int fd, const uint8_t* bytes, size_t size, int passed_fd, int flags) {
  return SendWithDescriptors(fd, bytes, size, &passed_fd, 1, flags);
}

bool SendFrameWith(int fd, const Frame& frame, const int* passed, size_t count, int flags) {
  return SendWithDescriptors(fd, frame.bytes.data(), frame.size, passed, count, flags);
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
                      size_t& payload_size, int flags, bool accept_descriptor, FileDescriptor* passed_fd,
                      size_t passed_count) {
  iovec io{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)];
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
  // kNothing therefore covers an expired receive time limit as well as a call that does not wait.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Received::kNothing : Received::kFailed;
  // Runs before the checks below so that descriptors of a message later found malformed also get
  // an owner. The caller's slots may thus be filled even when the result is not kFrame.
  if (accept_descriptor) {
    size_t taken = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) {
        continue;
      }
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int raw;
        std::memcpy(&raw, CMSG_DATA(c) + i * sizeof(int), sizeof raw);
        // Owned from here on: unless moved into a slot below, it is closed at the end of this
        // pass.
        FileDescriptor passed(raw);
        size_t slot = taken;
        if (passed_fd != nullptr && slot < passed_count && !passed_fd[slot].ok()) passed_fd[slot] = std::move(passed);
        // Counts even when the descriptor was not kept, so positions match the sender's order.
        // With passed_count 2 and slot 0 already in use, the first is closed and the second still
        // goes to slot 1.
        ++taken;
      }
    }
  }
  if (n == 0) return Received::kEnded;
  // When descriptors are accepted, MSG_CTRUNC is tolerated: more than fit in control do not spoil
  // the frame. A payload cut by MSG_TRUNC always does.
  int cut = MSG_TRUNC | (accept_descriptor ? 0 : MSG_CTRUNC);
  if (n < static_cast<ssize_t>(kFrameHeadSize) || (message.msg_flags & cut) != 0) {
    return Received::kMalformed;
  }
  type = GetWord(buffer.data());
  // Cannot wrap, as n is at least kFrameHeadSize here; a message of just the head gives 0.
  payload_size = static_cast<size_t>(n) - kFrameHeadSize;
  return Received::kFrame;
}

}  // namespace tq::tqnet
