#include "platform/posix_lan_device.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/console.h"
#include "platform/device_socket.h"
#include "platform/far_address.h"
#include "platform/resident_pool.h"
#include "wire/device_frames.h"
#include "wire/lan_command.h"

namespace tq {
namespace {

using namespace tqnet;

constexpr size_t kMaxHandles = 8;
constexpr size_t kMaxBindings = 16;
// How long the program's thread tries for a packet that the receiving
// thread is delivering before it waits its turn asleep.
constexpr int kDeliverySpins = 200;

// ---------------------------------------------------------------------------
// Commands as LanCall builds them (wire/lan_command.h), with their far
// addresses resolved to what they point at.

struct DecodedCommand {
  CommandKind kind = kStartCard;
  std::string socket;        // kRegister, kRemove
  FarAddress routine;        // kRegister
  const uint8_t* header = nullptr;   // kSend: 44 bytes
  const uint8_t* message = nullptr;  // kSend: header's length of bytes
  uint16_t length = 0;
};

// A socket name behind a far address: up to its NUL, at most 8 bytes.
bool ReadSocketName(FarAddress address, std::string& name) {
  const uint8_t* p = static_cast<const uint8_t*>(ResolveFar(address));
  if (p == nullptr) return false;
  name = FieldText(p, kSocketNameSize);
  return !name.empty();
}

// A command whose addresses lead nowhere, or whose packet is longer than
// any station carries, is not understood.
int16_t Resolve(const uint8_t* bytes, size_t count, DecodedCommand& out) {
  DecodedLanCommand decoded;
  if (!DecodeLanCommand(bytes, count, decoded)) return kNotUnderstood;
  out.kind = decoded.layout->kind;
  switch (out.kind) {
    case kRegister:
      if (!ReadSocketName(decoded.p1, out.socket)) return kNotUnderstood;
      out.routine = decoded.p2;
      if (out.routine.IsNull()) return kNotUnderstood;
      return kAccepted;
    case kRemove:
      return ReadSocketName(decoded.p1, out.socket) ? kAccepted : kNotUnderstood;
    case kSend: {
      out.header = static_cast<const uint8_t*>(ResolveFar(decoded.p1));
      if (out.header == nullptr) return kNotUnderstood;
      out.length = GetWord(out.header + kHeaderLengthOffset);
      if (out.length > kMaxMessage) return kNotUnderstood;
      if (out.length > 0) {
        out.message = static_cast<const uint8_t*>(ResolveFar(decoded.p2));
        if (out.message == nullptr) return kNotUnderstood;
      }
      return kAccepted;
    }
    default:
      return kAccepted;
  }
}

bool BuildCommandFrame(const DecodedCommand& c, uint32_t session, Frame& frame) {
  PutCommandHead(frame.bytes.data(), session, c.kind);
  frame.size = kCommandHeadSize;
  bool ok = true;
  if (c.kind == kRegister || c.kind == kRemove) {
    std::array<uint8_t, kSocketNameSize> name{};
    std::memcpy(name.data(), c.socket.data(), c.socket.size());
    ok = ok && frame.Append(name.data(), name.size());
  } else if (c.kind == kSend) {
    ok = ok && frame.Append(c.header, kPacketHeaderSize) && frame.Append(c.message, c.length);
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Talking to the daemon.

// "TQ-NET に接続しているプログラムが多すぎるため、接続できません。"
constexpr char kTooManySessionsText[] =
    "\x54\x51\x2d\x4e\x45\x54\x20\x82\xc9\x90\xda\x91\xb1\x82\xb5\x82\xc4\x82\xa2\x82\xe9\x83\x76"
    "\x83\x8d\x83\x4f\x83\x89\x83\x80\x82\xaa\x91\xbd\x82\xb7\x82\xac\x82\xe9\x82\xbd\x82\xdf\x81\x41"
    "\x90\xda\x91\xb1\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x81\x42\n";
// "応答がないため、TQ-NET から接続を切られました。"
constexpr char kLetGoText[] =
    "\x89\x9e\x93\x9a\x82\xaa\x82\xc8\x82\xa2\x82\xbd\x82\xdf\x81\x41\x54\x51\x2d\x4e\x45\x54\x20"
    "\x82\xa9\x82\xe7\x90\xda\x91\xb1\x82\xf0\x90\xd8\x82\xe7\x82\xea\x82\xdc\x82\xb5\x82\xbd\x81\x42\n";

// The daemon ends the connection and says why: the user is told on
// standard error, before whatever the program makes of the failure.
void SayRefused(const uint8_t* payload, ssize_t size) {
  if (size < 2) return;
  const char* text = nullptr;
  switch (GetWord(payload)) {
    case kTooManySessions: text = kTooManySessionsText; break;
    case kLetGo: text = kLetGoText; break;
    default: return;
  }
  [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
}

// Receives one frame; with memfd != nullptr also a descriptor passed along.
// The frame's payload size, or -1.  A refusal is told to the user.
ssize_t ReceiveAnswer(int fd, std::array<uint8_t, kMaxFrame>& buffer, uint16_t& type, int* memfd = nullptr) {
  size_t size = 0;
  if (ReceiveFrame(fd, buffer, type, size, 0, true, memfd) != Received::kFrame) return -1;
  if (type == kRefusal) SayRefused(buffer.data() + kFrameHeadSize, static_cast<ssize_t>(size));
  return static_cast<ssize_t>(size);
}

// One request and its answer on a connection of its own.
int16_t ExchangeCommand(int fd, const Frame& frame) {
  if (!SendFrame(fd, frame)) return kUnreachable;
  std::array<uint8_t, kMaxFrame> buffer;
  uint16_t type = 0;
  ssize_t n = ReceiveAnswer(fd, buffer, type);
  if (n < 2 || type != kResult) return kUnreachable;
  return static_cast<int16_t>(GetWord(buffer.data() + kFrameHeadSize));
}

}  // namespace

// ---------------------------------------------------------------------------

struct PosixLanDevice::State {
  explicit State(std::string path) : configured_path(std::move(path)) { handles.fill(-1); }

  std::string configured_path;

  std::mutex mutex;  // handles and the session's setting up and ending
  std::array<int, kMaxHandles> handles;

  // The session (the resident driver).
  int session_fd = -1;
  uint32_t session_id = 0;
  std::atomic<uint16_t> tick_ms{kDefaultTickMs};
  int slot = -1;
  std::thread receiver;

  // The resident commands travel on a connection of their own, on which the
  // calling thread waits for each result itself.
  int command_fd = -1;
  std::mutex command_mutex;  // one resident command at a time
  std::atomic<bool> session_ended{false};

  // Packets are taken from the session's connection by the receiving
  // thread, or by the program's own thread while it waits for an event;
  // one at a time, each taken and handed to its routine before the next.
  std::mutex deliver_mutex;

  struct Binding {
    std::string socket;
    FarAddress routine;
  };
  std::mutex bindings_mutex;
  std::array<Binding, kMaxBindings> bindings;

  int event_fd = -1;  // signalled after a receiving routine returns

  bool EnsureSession(PosixLanDevice* device);
  void EndSession();
  void Receive();
  enum class Taken { kPacket, kNothing, kEnd };
  Taken TakePacket(bool program_thread);
  void Deliver(size_t length);
  int16_t SessionCommand(const DecodedCommand& command, uint32_t session);

  bool Bind(const std::string& socket, FarAddress routine);
  void Unbind(const std::string& socket);
  FarAddress RoutineFor(const std::string& socket);
};

bool PosixLanDevice::State::EnsureSession(PosixLanDevice* device) {
  if (session_fd >= 0 && !session_ended.load(std::memory_order_acquire)) return true;
  // The daemon has gone away (or never was): start over.
  EndSession();
  int fd = ConnectDevice(DevicePath(configured_path));
  if (fd < 0) return false;
  Frame hello(kHello);
  std::array<uint8_t, kMaxFrame> buffer;
  uint16_t type = 0;
  int memfd = -1;
  StatusInfo info;
  ssize_t n = SendFrame(fd, hello) ? ReceiveAnswer(fd, buffer, type, &memfd) : -1;
  struct stat st {};
  bool ok = n >= 0 && type == kHelloReply &&
            ParseStatusInfo(buffer.data() + kFrameHeadSize, static_cast<size_t>(n), info) && memfd >= 0 &&
            fstat(memfd, &st) == 0 && st.st_size >= static_cast<off_t>(kSharedPageSize);
  // The resident commands' connection says whose they are, so that the
  // daemon keeps it as long as the session.
  int commands = ok ? ConnectDevice(DevicePath(configured_path)) : -1;
  if (commands >= 0) {
    Frame attach(kAttach);
    attach.Append32(info.session);
    if (ExchangeCommand(commands, attach) != kAccepted) {
      close(commands);
      commands = -1;
    }
  }
  int index = commands >= 0 ? AcquireResidentSlot(device, memfd, info.station) : -1;
  if (memfd >= 0) close(memfd);
  if (index < 0) {
    if (commands >= 0) close(commands);
    close(fd);
    return false;
  }
  // The receiving thread waits as long as the session lasts.
  timeval forever{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
  session_fd = fd;
  command_fd = commands;
  session_id = info.session;
  tick_ms = info.tick_ms;
  slot = index;
  session_ended.store(false, std::memory_order_release);
  // The receiving thread takes no signals: the break key and the like stay
  // with the program's own thread, as in a program without threads.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  receiver = std::thread([this] { Receive(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return true;
}

void PosixLanDevice::State::EndSession() {
  if (session_fd < 0) return;
  shutdown(session_fd, SHUT_RDWR);
  if (receiver.joinable()) receiver.join();
  close(session_fd);
  session_fd = -1;
  close(command_fd);
  command_fd = -1;
  ReleaseResidentSlot(slot);
  slot = -1;
}

void PosixLanDevice::State::Receive() {
  for (;;) {
    pollfd ready{session_fd, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (TakePacket(false) == Taken::kEnd) break;
  }
  session_ended.store(true, std::memory_order_release);
}

// Takes one frame from the session's connection without waiting and hands
// a packet to its routine.  Both threads are woken by a packet; the one
// that loses is done as soon as the other has delivered it.  The program's
// thread waits for that by spinning, as a delivery takes microseconds and
// falling asleep would cost it a wake-up just when its reply is there.
PosixLanDevice::State::Taken PosixLanDevice::State::TakePacket(bool program_thread) {
  std::unique_lock<std::mutex> lock(deliver_mutex, std::defer_lock);
  if (program_thread) {
    for (int spins = 0; spins < kDeliverySpins && !lock.try_lock(); ++spins) {
      std::this_thread::yield();
    }
  }
  if (!lock.owns_lock()) lock.lock();
  // A packet is received straight into the resident block, where its
  // routine is shown it: the header copy, then the message.
  uint8_t* block = ResidentBlock(slot);
  std::array<uint8_t, kFrameHeadSize> head{};
  std::array<iovec, 3> parts{{{head.data(), head.size()},
                              {block + kBlockHeaderCopyOffset, kPacketHeaderSize},
                              {block + kBlockMessageOffset, kMaxMessage}}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  ssize_t n;
  do {
    n = recvmsg(session_fd, &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Taken::kNothing : Taken::kEnd;
  if (n == 0) return Taken::kEnd;
  if ((message.msg_flags & MSG_TRUNC) == 0 && GetWord(head.data()) == kPacket &&
      n >= static_cast<ssize_t>(kFrameHeadSize + kPacketHeaderSize)) {
    Deliver(static_cast<size_t>(n) - kFrameHeadSize - kPacketHeaderSize);
  }
  return Taken::kPacket;
}

// Hands the packet that lies in the resident block to its socket's routine.
void PosixLanDevice::State::Deliver(size_t length) {
  uint8_t* block = ResidentBlock(slot);
  const uint8_t* header = block + kBlockHeaderCopyOffset;
  if (GetWord(header + kHeaderLengthOffset) != length) return;
  FarAddress routine = RoutineFor(FieldText(header + kHeaderDestSocketOffset, kSocketNameSize));
  if (routine.IsNull()) return;
  uint16_t segment = ResidentSegment(slot);
  CallFarRoutine(routine, FarAddress{kBlockHeaderCopyOffset, segment},
                 FarAddress{kBlockMessageOffset, segment});
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = write(event_fd, &one, sizeof one);
}

// One command and its result on the command connection.  The command goes
// out gathered from where LanCall's arguments point: a packet's header and
// message are not copied on the way.
int16_t PosixLanDevice::State::SessionCommand(const DecodedCommand& command, uint32_t session) {
  // A receiving routine that calls the driver would wait for itself.
  if (std::this_thread::get_id() == receiver.get_id()) return kUnreachable;
  std::lock_guard<std::mutex> one_at_a_time(command_mutex);
  if (session_ended.load(std::memory_order_acquire)) return kUnreachable;
  std::array<uint8_t, kCommandHeadSize + kSocketNameSize> head{};
  PutCommandHead(head.data(), session, command.kind);
  size_t head_size = kCommandHeadSize;
  std::array<iovec, 3> parts{};
  size_t count = 1;
  if (command.kind == kRegister || command.kind == kRemove) {
    std::memcpy(head.data() + head_size, command.socket.data(), command.socket.size());
    head_size += kSocketNameSize;
  } else if (command.kind == kSend) {
    parts[count++] = iovec{const_cast<uint8_t*>(command.header), kPacketHeaderSize};
    if (command.length > 0) parts[count++] = iovec{const_cast<uint8_t*>(command.message), command.length};
  }
  parts[0] = iovec{head.data(), head_size};
  if (SendGathered(command_fd, parts.data(), count, 0) < 0) return kUnreachable;
  std::array<uint8_t, kMaxFrame> answer;
  uint16_t type = 0;
  ssize_t n = ReceiveAnswer(command_fd, answer, type);
  if (n < 2 || type != kResult) return kUnreachable;
  return static_cast<int16_t>(GetWord(answer.data() + kFrameHeadSize));
}

// The binding is made before the daemon hears of it, so that a packet that
// follows the daemon's acceptance at once finds its routine.
bool PosixLanDevice::State::Bind(const std::string& socket, FarAddress routine) {
  std::lock_guard<std::mutex> lock(bindings_mutex);
  Binding* free_slot = nullptr;
  for (Binding& b : bindings) {
    if (b.socket == socket) {
      b.routine = routine;
      return true;
    }
    if (b.socket.empty() && free_slot == nullptr) free_slot = &b;
  }
  if (free_slot == nullptr) return false;
  free_slot->socket = socket;
  free_slot->routine = routine;
  return true;
}

void PosixLanDevice::State::Unbind(const std::string& socket) {
  std::lock_guard<std::mutex> lock(bindings_mutex);
  for (Binding& b : bindings) {
    if (b.socket == socket) b = Binding{};
  }
}

FarAddress PosixLanDevice::State::RoutineFor(const std::string& socket) {
  std::lock_guard<std::mutex> lock(bindings_mutex);
  for (const Binding& b : bindings) {
    if (!b.socket.empty() && b.socket == socket) return b.routine;
  }
  return {};
}

// ---------------------------------------------------------------------------

PosixLanDevice::PosixLanDevice(std::string device_path)
    : state_(std::make_unique<State>(std::move(device_path))) {
  state_->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

PosixLanDevice::~PosixLanDevice() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->EndSession();
  for (int& fd : state_->handles) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (state_->event_fd >= 0) close(state_->event_fd);
}

int16_t PosixLanDevice::Open(const char* device_name) {
  if (device_name == nullptr || std::strcmp(device_name, kDeviceName) != 0) return -1;
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (size_t i = 0; i < kMaxHandles; ++i) {
    if (state_->handles[i] >= 0) continue;
    int fd = ConnectDevice(DevicePath(state_->configured_path));
    if (fd < 0) return -1;
    state_->handles[i] = fd;
    return static_cast<int16_t>(i);
  }
  return -1;
}

int16_t PosixLanDevice::Close(int16_t handle) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (handle < 0 || static_cast<size_t>(handle) >= kMaxHandles || state_->handles[handle] < 0) {
    return -1;
  }
  int fd = state_->handles[handle];
  state_->handles[handle] = -1;
  return close(fd) == 0 ? 0 : -1;
}

int16_t PosixLanDevice::IoctlRead(int16_t handle, void* buffer, uint16_t count) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (handle < 0 || static_cast<size_t>(handle) >= kMaxHandles || state_->handles[handle] < 0 ||
      buffer == nullptr) {
    return -1;
  }
  int fd = state_->handles[handle];
  std::array<uint8_t, kMaxFrame> reply;
  uint16_t type = 0;
  StatusInfo info;
  ssize_t n = SendFrame(fd, Frame(kStatus)) ? ReceiveAnswer(fd, reply, type) : -1;
  if (n < 0 || type != kStatusReply || !ParseStatusInfo(reply.data() + kFrameHeadSize, static_cast<size_t>(n), info)) {
    return -1;
  }
  if (!state_->EnsureSession(this)) return -1;

  DriverStatus record{};
  uint16_t segment = ResidentSegment(state_->slot);
  PutWord(&record[kStatusSegmentOffset], segment);
  StoreFarAddress(&record[kStatusStationNameOffset], FarAddress{kBlockStationOffset, segment});
  PutWord(&record[kStatusStateOffset], info.state);
  StoreFarAddress(&record[kStatusTickCounterOffset], FarAddress{kBlockTickOffset, segment});
  size_t n_copy = std::min<size_t>(count, record.size());
  std::memcpy(buffer, record.data(), n_copy);
  return static_cast<int16_t>(n_copy);
}

int16_t PosixLanDevice::IoctlWrite(int16_t handle, const void* buffer, uint16_t count) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (handle < 0 || static_cast<size_t>(handle) >= kMaxHandles || state_->handles[handle] < 0) {
    return -1;
  }
  DecodedCommand command;
  if (Resolve(static_cast<const uint8_t*>(buffer), count, command) != kAccepted) return -1;
  // A registration outlives this connection: it belongs to the session,
  // whose thread calls the routine.
  uint32_t session = 0;
  if (command.kind == kRegister) {
    if (!state_->EnsureSession(this)) return -1;
    if (!state_->Bind(command.socket, command.routine)) return -1;
  }
  if (command.kind == kRemove) state_->Unbind(command.socket);
  if (command.kind == kRegister || command.kind == kRemove) session = state_->session_id;
  Frame frame(kCommand);
  if (!BuildCommandFrame(command, session, frame)) return -1;
  int16_t result = ExchangeCommand(state_->handles[handle], frame);
  if (result != kAccepted) {
    if (command.kind == kRegister) state_->Unbind(command.socket);
    return -1;
  }
  return static_cast<int16_t>(count);
}

int16_t PosixLanDevice::PerformResident(const uint8_t* bytes, uint16_t count) {
  DecodedCommand command;
  int16_t decoded = Resolve(bytes, count, command);
  if (decoded != kAccepted) return decoded;
  // The command connection is not the session itself: registrations name it.
  uint32_t session = command.kind == kRegister || command.kind == kRemove ? state_->session_id : 0;
  if (command.kind == kRegister && !state_->Bind(command.socket, command.routine)) return kRefused;
  if (command.kind == kRemove) state_->Unbind(command.socket);
  int16_t result = state_->SessionCommand(command, session);
  if (command.kind == kRegister && result != kAccepted) state_->Unbind(command.socket);
  return result;
}

void PosixLanDevice::WaitForEvent() {
  // The program's thread waits on the session's connection too and takes a
  // packet that arrives meanwhile itself: the reply it waits for wakes it
  // directly, not through the receiving thread.
  enum { kEvent, kSession, kKey };
  std::array<pollfd, 3> fds{};
  fds[kEvent] = pollfd{state_->event_fd, POLLIN, 0};
  int session = state_->session_ended.load(std::memory_order_acquire) ? -1 : state_->session_fd;
  fds[kSession] = pollfd{session, POLLIN, 0};  // a negative descriptor is left out
  int key = TheConsole().InputDescriptor();
  fds[kKey] = pollfd{key, POLLIN, 0};
  int timeout = state_->tick_ms.load(std::memory_order_relaxed);
  // A signal cuts the wait short, which the caller allows for.
  int ready = poll(fds.data(), fds.size(), timeout);
  if (ready <= 0) return;
  bool took = (fds[kSession].revents & POLLIN) != 0 &&
              state_->TakePacket(true) == State::Taken::kPacket;
  // The announcement of a packet this wait has seen delivered, by either
  // thread, is used up: it would only end the next wait at once.
  if (took || (fds[kEvent].revents & POLLIN) != 0) {
    uint64_t drained;
    [[maybe_unused]] ssize_t ignored = read(state_->event_fd, &drained, sizeof drained);
  }
}

}  // namespace tq
