#include "platform/posix_lan_device.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/device_owner.h"
#include "platform/device_socket.h"
#include "platform/far_address.h"
#include "platform/host_clocks.h"
#include "platform/posix_lan_device_state.h"
#include "platform/resident_pool.h"
#include "wire/device_frames.h"

namespace tq {

using namespace tqnet;

bool PosixLanDevice::State::EnsureSession(PosixLanDevice* device) { return attached || Attach(device); }

// Hello, the session socket and the pages, the command connection, the
// resident slot (the first time), the registrations the program holds and
// the wait set: everything a session needs, or nothing.
bool PosixLanDevice::State::Attach(PosixLanDevice* device) {
  EndSession();
  const std::string path = DevicePath(configured_path);
  std::array<uint8_t, kMaxFrame> buffer;
  HelloDescriptors passed;
  StatusInfo info;
  ssize_t n = daemon.Hello(path, buffer, info, passed);
  // A daemon of another station on the device path (replaced under an open
  // program) would have the program send under that station's name while
  // its mails say the first one's machine number: not this program's LAN.
  bool ok = n >= 0 && (slot < 0 || info.station == station);
  if (ok && passed.udp.ok()) {
    ok = session_socket.Start(buffer.data() + kFrameHeadSize, static_cast<size_t>(n), std::move(passed.sequence),
                      std::move(passed.udp), info.station);
  }
  // The key came in this buffer.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  ok = ok && daemon.Attach(path);
  const uint64_t now = MonotonicMicroseconds();
  if (ok && slot < 0) {
    slot = AcquireResidentSlot(device, info.station);
    ok = slot >= 0;
    if (ok) station = info.station;
    if (ok) ticks.Start(reinterpret_cast<uint16_t*>(ResidentBlock(slot) + kBlockTickOffset), info.tick_ms, now);
  } else if (ok) {
    ticks.Count(now);
    ticks.SetPeriod(info.tick_ms, now);
  }
  if (!ok) {
    daemon.Close();
    session_socket.End();
    return false;
  }
  attached = true;
  // A routine the program bound before is bound again for this session; a
  // name the daemon now gives another session is not the program's any
  // more.
  std::array<std::string, SessionBindings::kMaxBindings> names;
  const size_t bound = bindings.Names(names);
  for (size_t i = 0; i < bound; ++i) {
    DecodedCommand again;
    again.kind = kRegister;
    again.socket = names[i];
    if (daemon.Command(again, daemon.session()) != kAccepted) bindings.Unbind(names[i]);
  }
  // Without the set the wait polls, as it may.
  if (!MakeWaitSet()) wait_set.reset();
  return true;
}

void PosixLanDevice::State::EndSession() {
  attached = false;
  daemon.Close();
  session_socket.End();
  wait_set.reset();
  watched_key = -1;
}

int16_t PosixLanDevice::State::CommandOnce(const DecodedCommand& command) {
  int16_t result = kUnreachable;
  if (session_socket.Send(command, result)) return result;
  // The command connection is not the session itself: registrations name it.
  const uint32_t session = command.kind == kRegister || command.kind == kRemove ? daemon.session() : 0;
  return daemon.Command(command, session);
}

int16_t PosixLanDevice::State::SessionCommand(PosixLanDevice* device, const DecodedCommand& command) {
  if (!EnsureSession(device)) return kUnreachable;
  int16_t result = CommandOnce(command);
  if (result != kUnreachable) return result;
  // The daemon went away since the last command (or restarted): once more
  // on a session of the daemon that answers now, if one does.
  if (!Attach(device)) return kUnreachable;
  return CommandOnce(command);
}

// ---------------------------------------------------------------------------

PosixLanDevice::PosixLanDevice(std::string device_path)
    : state_(std::make_unique<State>(std::move(device_path))) {}

PosixLanDevice::~PosixLanDevice() {
  state_->EndSession();
  if (state_->slot >= 0) ReleaseResidentSlot(state_->slot);
}

namespace {

template <size_t N>
bool ValidHandle(int16_t handle, const std::array<FileDescriptor, N>& handles) {
  return handle >= 0 && static_cast<size_t>(handle) < N && handles[static_cast<size_t>(handle)].ok();
}

}  // namespace

int16_t PosixLanDevice::Open(const char* device_name) {
  if (device_name == nullptr || std::strcmp(device_name, kDeviceName) != 0) return -1;
  for (size_t i = 0; i < State::kMaxHandles; ++i) {
    if (state_->handles[i].ok()) continue;
    const std::string path = DevicePath(state_->configured_path);
    FileDescriptor fd = OpenDeviceConnection(path);
    if (!fd.ok()) {
      const long owner = OtherUserOfDevice(path);
      if (owner >= 0) SayDeviceOfAnotherUser(owner);
      return -1;
    }
    state_->handles[i] = std::move(fd);
    return static_cast<int16_t>(i);
  }
  return -1;
}

int16_t PosixLanDevice::Close(int16_t handle) {
  if (!ValidHandle(handle, state_->handles)) return -1;
  return state_->handles[static_cast<size_t>(handle)].Close() ? 0 : -1;
}

int16_t PosixLanDevice::IoctlRead(int16_t handle, void* buffer, uint16_t count) {
  if (!ValidHandle(handle, state_->handles) || buffer == nullptr) return -1;
  int fd = state_->handles[static_cast<size_t>(handle)].get();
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
  if (!ValidHandle(handle, state_->handles)) return -1;
  DecodedCommand command;
  if (ResolveCommand(static_cast<const uint8_t*>(buffer), count, command) != kAccepted) return -1;
  // A registration outlives this connection: it belongs to the session,
  // in whose waits the routine is called.
  uint32_t session = 0;
  if (command.kind == kRegister) {
    if (!state_->EnsureSession(this)) return -1;
    if (!state_->bindings.Bind(command.socket, command.routine)) return -1;
  }
  if (command.kind == kRemove) state_->bindings.Unbind(command.socket);
  if (command.kind == kRegister || command.kind == kRemove) session = state_->daemon.session();
  Frame frame(kCommand);
  if (!BuildCommandFrame(command, session, frame)) return -1;
  int16_t result = ExchangeCommand(state_->handles[static_cast<size_t>(handle)].get(), frame);
  if (result != kAccepted) {
    if (command.kind == kRegister) state_->bindings.Unbind(command.socket);
    return -1;
  }
  return static_cast<int16_t>(count);
}

int16_t PosixLanDevice::PerformResident(const uint8_t* bytes, uint16_t count) {
  state_->ticks.Count(MonotonicMicroseconds());
  DecodedCommand command;
  int16_t decoded = ResolveCommand(bytes, count, command);
  if (decoded != kAccepted) return decoded;
  if (command.kind == kRegister) {
    state_->DeliverWaiting();
    if (!state_->bindings.Bind(command.socket, command.routine)) return kRefused;
  }
  int16_t result = state_->SessionCommand(this, command);
  if (command.kind == kRegister && result != kAccepted) state_->bindings.Unbind(command.socket);
  if (command.kind == kRemove) {
    // The daemon sends nothing more for the name now.
    state_->DeliverWaiting();
    state_->bindings.Unbind(command.socket);
  }
  return result;
}

bool PosixLanDevice::SessionSealed() const { return state_->session_socket.active(); }

uint64_t PosixLanDevice::SessionDrops(tqnet::DropKind why) const { return state_->session_socket.Drops(why); }

}  // namespace tq
