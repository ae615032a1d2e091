/*
 * Exchanges command frames with the daemon and takes arriving packets off a second, non-blocking
 * path. Hello has to succeed first, because Attach sends the session number it stored, and Command
 * uses the connection Attach opened. TakePacket reads only the session connection, so packets do
 * not mix with command results. A missing, short or wrongly typed answer to a command becomes
 * kUnreachable.
 */
#include "platform/daemon_connection.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/device_socket.h"
#include "platform/resident_pool.h"
#include "platform/text_converter.h"
#include "wire/byte_order.h"

namespace tq {
namespace {

using namespace tqnet;

// "TQ-NET に接続しているプログラムが多すぎるため、接続できません。"
constexpr char kTooManySessionsText[] =
    "\x54\x51\x2d\x4e\x45\x54\x20\x82\xc9\x90\xda\x91\xb1\x82\xb5\x82\xc4\x82\xa2\x82\xe9\x83\x76"
    "\x83\x8d\x83\x4f\x83\x89\x83\x80\x82\xaa\x91\xbd\x82\xb7\x82\xac\x82\xe9\x82\xbd\x82\xdf\x81\x41"
    "\x90\xda\x91\xb1\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x81\x42\n";
// "応答がないため、TQ-NET から接続を切られました。"
constexpr char kLetGoText[] =
    "\x89\x9e\x93\x9a\x82\xaa\x82\xc8\x82\xa2\x82\xbd\x82\xdf\x81\x41\x54\x51\x2d\x4e\x45\x54\x20"
    "\x82\xa9\x82\xe7\x90\xda\x91\xb1\x82\xf0\x90\xd8\x82\xe7\x82\xea\x82\xdc\x82\xb5\x82\xbd\x81\x42\n";

void SayRefused(const uint8_t* payload, ssize_t size) {
  // Also covers a negative size; the reason word needs two bytes.
  if (size < 2) return;
  const char* text = nullptr;
  switch (GetWord(payload)) {
    case kTooManySessions: text = kTooManySessionsText; break;
    case kLetGo: text = kLetGoText; break;
    default: return;
  }
  // In the terminal's character set, as the console writes.
  WriteTerminalText(STDERR_FILENO, text, std::strlen(text));
}

}  // namespace

ssize_t ReceiveAnswer(int fd, std::array<uint8_t, kMaxFrame>& buffer, uint16_t& type, FileDescriptor* passed,
                      size_t count) {
  size_t size = 0;
  if (ReceiveFrame(fd, buffer, type, size, 0, passed != nullptr, passed, count) != Received::kFrame) return -1;
  // The refusal still goes back as an ordinary answer, so callers have to check type as well as
  // the size.
  if (type == kRefusal) SayRefused(buffer.data() + kFrameHeadSize, static_cast<ssize_t>(size));
  return static_cast<ssize_t>(size);
}

int16_t ExchangeCommand(int fd, const Frame& frame) {
  if (!SendFrame(fd, frame)) return kUnreachable;
  std::array<uint8_t, kMaxFrame> buffer;
  uint16_t type = 0;
  ssize_t n = ReceiveAnswer(fd, buffer, type);
  if (n < 2 || type != kResult) return kUnreachable;
  // The unsigned word is taken as signed: 0xFFFF on the wire is -1 here. The descriptor stays open
  // and remains the caller's.
  return static_cast<int16_t>(GetWord(buffer.data() + kFrameHeadSize));
}

ssize_t DaemonConnection::Hello(const std::string& path, std::array<uint8_t, kMaxFrame>& buffer, StatusInfo& info,
                                HelloDescriptors& passed) {
  // Both old connections go first, so a Hello that fails leaves the object without any.
  Close();
  FileDescriptor fd = OpenDeviceConnection(path);
  if (!fd.ok()) return -1;
  Frame hello(kHello);
  uint16_t type = 0;
  std::array<FileDescriptor, 2> fds;
  ssize_t n = SendFrame(fd.get(), hello) ? ReceiveAnswer(fd.get(), buffer, type, fds.data(), fds.size()) : -1;
  // Handed over before the reply is judged, so passed may hold descriptors even when -1 is
  // returned, and either may be empty when none came along.
  passed.sequence = std::move(fds[0]);
  passed.udp = std::move(fds[1]);
  if (n < 0 || type != kHelloReply || !ParseStatusInfo(buffer.data() + kFrameHeadSize, static_cast<size_t>(n), info)) {
    return -1;
  }
  // Until here the connection is only a local, and every earlier return leaves session_ empty.
  session_ = std::move(fd);
  info_ = info;
  return n;
}

bool DaemonConnection::Attach(const std::string& path) {
  FileDescriptor commands = OpenDeviceConnection(path);
  if (!commands.ok()) return false;
  Frame attach(kAttach);
  attach.Append32(info_.session);
  // commands_ is set only after the daemon accepts; on any other result it keeps what it held.
  if (ExchangeCommand(commands.get(), attach) != kAccepted) return false;
  commands_ = std::move(commands);
  return true;
}

void DaemonConnection::Close() {
  session_.reset();
  commands_.reset();
}

int16_t DaemonConnection::Command(const DecodedCommand& command, uint32_t session) {
  std::array<uint8_t, kCommandHeadSize + kSocketNameSize> head{};
  PutCommandHead(head.data(), session, command.kind);
  size_t head_size = kCommandHeadSize;
  std::array<iovec, 3> parts{};
  // Slot 0 is reserved for the head and filled last, once head_size is final; the count therefore
  // starts at 1.
  size_t count = 1;
  if (command.kind == kRegister || command.kind == kRemove) {
    std::memcpy(head.data() + head_size, command.socket.data(), command.socket.size());
    head_size += kSocketNameSize;
  } else if (command.kind == kSend) {
    parts[count++] = iovec{const_cast<uint8_t*>(command.header), kPacketHeaderSize};
    // An empty message adds no part, so a send goes out in two parts or three.
    if (command.length > 0) parts[count++] = iovec{const_cast<uint8_t*>(command.message), command.length};
  }
  parts[0] = iovec{head.data(), head_size};
  // The parts point into the caller's memory, which has to stay unchanged until this returns. The
  // answer is then read from the same connection, so commands must take turns: nothing here
  // matches an answer to its request.
  if (SendGathered(commands_.get(), parts.data(), count, 0) < 0) return kUnreachable;
  std::array<uint8_t, kMaxFrame> answer;
  uint16_t type = 0;
  ssize_t n = ReceiveAnswer(commands_.get(), answer, type);
  if (n < 2 || type != kResult) return kUnreachable;
  return static_cast<int16_t>(GetWord(answer.data() + kFrameHeadSize));
}

DaemonConnection::Taken DaemonConnection::TakePacket(uint8_t* block, size_t& length) {
  std::array<uint8_t, kFrameHeadSize> head{};
  // The frame head lands in a local buffer while header and message go straight to their places in
  // the block. The block must have room for kMaxMessage bytes there, whatever the packet's real
  // length.
  std::array<iovec, 3> parts{{{head.data(), head.size()},
                              {block + kBlockHeaderCopyOffset, kPacketHeaderSize},
                              {block + kBlockMessageOffset, kMaxMessage}}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  ssize_t n;
  do {
    n = recvmsg(session_.get(), &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Only an empty queue counts as nothing; any other error ends the session just as a close by the
  // peer does.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Taken::kNothing : Taken::kEnd;
  if (n == 0) return Taken::kEnd;
  if ((message.msg_flags & MSG_TRUNC) == 0 && GetWord(head.data()) == kPacket &&
      n >= static_cast<ssize_t>(kFrameHeadSize + kPacketHeaderSize)) {
    // What remains after both heads is the message; a frame of exactly the two heads gives length
    // 0.
    length = static_cast<size_t>(n) - kFrameHeadSize - kPacketHeaderSize;
    return Taken::kPacket;
  }
  // length is left unset, and the frame's bytes may already have overwritten the header and
  // message areas of the block.
  return Taken::kOther;
}

}  // namespace tq
