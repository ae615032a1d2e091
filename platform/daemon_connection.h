// The program's connections to its station daemon (tqnetd): the session,
// a kept connection on which the daemon sends the packets that arrive for
// the session's sockets, and the command connection attached to it, on
// which the resident commands go and their results come back to the
// caller.  The frames are those of wire/device_frames.h.
#ifndef TQ_PLATFORM_DAEMON_CONNECTION_H_
#define TQ_PLATFORM_DAEMON_CONNECTION_H_

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_descriptor.h"
#include "platform/resident_command.h"
#include "wire/device_frames.h"

namespace tq {

// Receives one answer frame; with `passed` also up to `count` descriptors
// sent along.  The frame's payload size, or -1.  A refusal (the daemon
// ends the connection and says why) is told to the user on standard error,
// before whatever the program makes of the failure.
ssize_t ReceiveAnswer(int fd, std::array<uint8_t, tqnet::kMaxFrame>& buffer, uint16_t& type,
                      FileDescriptor* passed = nullptr, size_t count = 1);

// One request and its answer on a connection of its own (the MS-DOS path):
// the answer's result, kUnreachable when none came.
int16_t ExchangeCommand(int fd, const tqnet::Frame& frame);

// The descriptors a hello reply brings with a LAN key: the station's
// sequence page and the session socket.
struct HelloDescriptors {
  FileDescriptor sequence, udp;
};

class DaemonConnection {
 public:
  // Connects to the device at `path` and says hello: the reply's payload
  // lies in `buffer` from kFrameHeadSize on; its size, or -1 when no
  // daemon answers (or it refused).
  ssize_t Hello(const std::string& path, std::array<uint8_t, tqnet::kMaxFrame>& buffer, tqnet::StatusInfo& info,
                HelloDescriptors& passed);
  // A second connection that says whose commands it carries, so that the
  // daemon keeps it as long as the session; false when it cannot be had.
  bool Attach(const std::string& path);
  void Close();

  int session_fd() const { return session_.get(); }
  int command_fd() const { return commands_.get(); }
  uint32_t session() const { return info_.session; }

  // One command and its result on the command connection.  The command goes
  // out gathered from where LanCall's arguments point: a packet's header
  // and message are not copied on the way.
  int16_t Command(const DecodedCommand& command, uint32_t session);

  // Takes one frame from the session connection without waiting.  A packet
  // is received straight into the resident block, where its routine is
  // shown it (its header copy at kBlockHeaderCopyOffset, its message at
  // kBlockMessageOffset): kPacket with its message's length.
  enum class Taken { kPacket, kOther, kNothing, kEnd };
  Taken TakePacket(uint8_t* block, size_t& length);

 private:
  FileDescriptor session_, commands_;
  tqnet::StatusInfo info_;
};

}  // namespace tq

#endif  // TQ_PLATFORM_DAEMON_CONNECTION_H_
