#include "platform/posix_lan_device.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/device_owner.h"
#include "platform/device_socket.h"
#include "platform/far_address.h"
#include "platform/posix_lan_device_state.h"
#include "platform/resident_pool.h"
#include "wire/device_frames.h"

namespace tq {

using namespace tqnet;

bool PosixLanDevice::State::EnsureSession(PosixLanDevice* device) {
  if (daemon.session_fd() >= 0 && !session_ended.load(std::memory_order_acquire)) return true;
  // The daemon has gone away (or never was): start over.
  EndSession();
  const std::string path = DevicePath(configured_path);
  std::array<uint8_t, kMaxFrame> buffer;
  HelloDescriptors passed;
  StatusInfo info;
  ssize_t n = daemon.Hello(path, buffer, info, passed);
  struct stat st {};
  bool ok = n >= 0 && passed.page.ok() && fstat(passed.page.get(), &st) == 0 &&
            st.st_size >= static_cast<off_t>(kSharedPageSize);
  // The shared page; with a LAN key the sequence page and the session's
  // socket too.
  if (ok && passed.udp.ok()) {
    ok = sealed.Start(buffer.data() + kFrameHeadSize, static_cast<size_t>(n), std::move(passed.sequence),
                      std::move(passed.udp), info.station);
  }
  // The key came in this buffer.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  int index = ok && daemon.Attach(path) ? AcquireResidentSlot(device, passed.page.get(), info.station) : -1;
  passed.page.reset();
  if (index < 0) {
    daemon.Close();
    sealed.End();
    return false;
  }
  tick_ms = info.tick_ms;
  slot = index;
  session_ended.store(false, std::memory_order_release);
  if (!MakeWaitSets()) {
    // Without them both threads poll, as they may.
    wait_epoll.reset();
    receive_epoll.reset();
  }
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
  if (daemon.session_fd() < 0) return;
  daemon.Shutdown();
  sealed.Shutdown();
  if (receiver.joinable()) receiver.join();
  daemon.Close();
  wait_epoll.reset();
  receive_epoll.reset();
  wait_key = -1;
  sealed.End();
  ReleaseResidentSlot(slot);
  slot = -1;
}

// One command and its result: a packet for a peer sealed and sent from the
// session socket, anything else on the command connection.
int16_t PosixLanDevice::State::SessionCommand(const DecodedCommand& command, uint32_t session) {
  // A receiving routine that calls the driver would wait for itself.
  if (std::this_thread::get_id() == receiver.get_id()) return kUnreachable;
  std::lock_guard<std::mutex> one_at_a_time(command_mutex);
  if (session_ended.load(std::memory_order_acquire)) return kUnreachable;
  int16_t result = kUnreachable;
  if (sealed.Send(command, result)) return result;
  return daemon.Command(command, session);
}

// ---------------------------------------------------------------------------

PosixLanDevice::PosixLanDevice(std::string device_path)
    : state_(std::make_unique<State>(std::move(device_path))) {
  state_->event.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

PosixLanDevice::~PosixLanDevice() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->EndSession();
  for (FileDescriptor& fd : state_->handles) fd.reset();
}

namespace {

template <size_t N>
bool ValidHandle(int16_t handle, const std::array<FileDescriptor, N>& handles) {
  return handle >= 0 && static_cast<size_t>(handle) < N && handles[static_cast<size_t>(handle)].ok();
}

}  // namespace

int16_t PosixLanDevice::Open(const char* device_name) {
  if (device_name == nullptr || std::strcmp(device_name, kDeviceName) != 0) return -1;
  std::lock_guard<std::mutex> lock(state_->mutex);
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
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!ValidHandle(handle, state_->handles)) return -1;
  return state_->handles[static_cast<size_t>(handle)].Close() ? 0 : -1;
}

int16_t PosixLanDevice::IoctlRead(int16_t handle, void* buffer, uint16_t count) {
  std::lock_guard<std::mutex> lock(state_->mutex);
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
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!ValidHandle(handle, state_->handles)) return -1;
  DecodedCommand command;
  if (ResolveCommand(static_cast<const uint8_t*>(buffer), count, command) != kAccepted) return -1;
  // A registration outlives this connection: it belongs to the session,
  // whose thread calls the routine.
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
  DecodedCommand command;
  int16_t decoded = ResolveCommand(bytes, count, command);
  if (decoded != kAccepted) return decoded;
  // The command connection is not the session itself: registrations name it.
  uint32_t session = command.kind == kRegister || command.kind == kRemove ? state_->daemon.session() : 0;
  if (command.kind == kRegister && !state_->bindings.Bind(command.socket, command.routine)) return kRefused;
  if (command.kind == kRemove) state_->bindings.Unbind(command.socket);
  int16_t result = state_->SessionCommand(command, session);
  if (command.kind == kRegister && result != kAccepted) state_->bindings.Unbind(command.socket);
  return result;
}

bool PosixLanDevice::SessionSealed() const { return state_->sealed.active(); }

uint64_t PosixLanDevice::SessionDrops(tqnet::DropKind why) const { return state_->sealed.Drops(why); }

}  // namespace tq
