// The device socket as both of its ends use it: the program's LAN device
// (platform/posix_lan_device.cpp) and the station daemon's device server
// (tqnetd/device_server.cpp).  One frame (wire/device_frames.h) per
// SOCK_SEQPACKET message, a descriptor passed along as SCM_RIGHTS.
#ifndef TQ_PLATFORM_DEVICE_SOCKET_H_
#define TQ_PLATFORM_DEVICE_SOCKET_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_descriptor.h"
#include "wire/device_frames.h"

namespace tq::tqnet {

// The daemon is on the same machine; an answer that takes this long will
// not come.
constexpr int kAnswerSeconds = 5;

// The device's path: `configured` when it is given, else TQNET_DEVICE,
// else DefaultDevicePath().
std::string DevicePath(const std::string& configured);

// A connection to the device at `path`, served by this very user, whose
// sends and receives give up after kAnswerSeconds; none (not ok()) when
// there is none.
FileDescriptor OpenDeviceConnection(const std::string& path);
// The same as a bare descriptor, -1 for none, for a caller that closes it.
inline int ConnectDevice(const std::string& path) { return OpenDeviceConnection(path).release(); }

// Sends one frame, with passed_fd (when not negative) attached; true when
// all of it went.  MSG_NOSIGNAL always, and `flags` besides.
bool SendFrame(int fd, const uint8_t* bytes, size_t size, int passed_fd = -1, int flags = 0);
inline bool SendFrame(int fd, const Frame& frame, int passed_fd = -1, int flags = 0) {
  return SendFrame(fd, frame.bytes.data(), frame.size, passed_fd, flags);
}
// The same with up to kMaxPassed descriptors attached (the negative ones
// left out), in their order.
constexpr size_t kMaxPassed = 3;
bool SendFrameWith(int fd, const Frame& frame, const int* passed, size_t count, int flags = 0);
// Sends one frame gathered from `count` parts; the bytes sent, or -1.
ssize_t SendGathered(int fd, const iovec* parts, size_t count, int flags);

enum class Received {
  kFrame,      // a frame: its type and payload size are set
  kNothing,    // a receive that does not wait found nothing
  kEnded,      // the other end has closed the connection
  kFailed,     // the receive failed (errno says why)
  kMalformed,  // shorter than a frame head, cut short, or an unwanted descriptor
};

// Receives one frame into `buffer` (the head, then the payload).  With
// accept_descriptor false a frame that carries a descriptor is kMalformed;
// with it true the descriptors that come go, in their order, to
// passed[0 .. passed_count) where those hold none yet, and every other is
// closed.
Received ReceiveFrame(int fd, std::array<uint8_t, kMaxFrame>& buffer, uint16_t& type,
                      size_t& payload_size, int flags, bool accept_descriptor,
                      FileDescriptor* passed = nullptr, size_t passed_count = 1);

}  // namespace tq::tqnet

#endif  // TQ_PLATFORM_DEVICE_SOCKET_H_
