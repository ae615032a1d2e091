// What the POSIX LAN device keeps (platform/posix_lan_device.h): the MS-DOS
// path's handles, the session with its daemon connection, its sealed path,
// its bindings and resident slot, and what its two threads wait on.  Shared
// by the device's files: posix_lan_device.cpp (the commands and the
// session's start and end) and lan_device_wait.cpp (the waiting).
#ifndef TQ_PLATFORM_POSIX_LAN_DEVICE_STATE_H_
#define TQ_PLATFORM_POSIX_LAN_DEVICE_STATE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/daemon_connection.h"
#include "platform/file_descriptor.h"
#include "platform/posix_lan_device.h"
#include "platform/resident_command.h"
#include "platform/sealed_session.h"
#include "platform/session_receive.h"

namespace tq {

struct PosixLanDevice::State {
  static constexpr size_t kMaxHandles = 8;

  explicit State(std::string path) : configured_path(std::move(path)) {}

  std::string configured_path;

  std::mutex mutex;  // handles and the session's setting up and ending
  std::array<FileDescriptor, kMaxHandles> handles;

  // The session (the resident driver).
  DaemonConnection daemon;
  std::atomic<uint16_t> tick_ms{tqnet::kDefaultTickMs};
  int slot = -1;
  std::thread receiver;
  bool open = false;

  std::mutex command_mutex;  // one resident command at a time
  std::atomic<bool> session_ended{false};
  // How many packets the receiving thread has handed over: a waiting
  // program that expects its reply looks for it a moment before it sleeps.
  std::atomic<uint32_t> delivered_by_receiver{0};
  bool AwaitReplyBriefly();

  // Packets are taken from the session's connection by the receiving
  // thread, or by the program's own thread while it waits for an event;
  // one at a time, each taken and handed to its routine before the next.
  std::mutex deliver_mutex;

  SessionBindings bindings;

  FileDescriptor event;  // signalled after the receiving thread's routine returns

  // Both threads wait for the session's connection and socket, each on an
  // epoll set of its own, in which both are exclusive: a packet wakes one
  // waiter, the program's thread when it waits in WaitForEvent (its set was
  // made first, so the kernel tries it first), the receiving thread only
  // otherwise.  A packet costs the program one wake-up, not two.
  FileDescriptor wait_epoll;     // the program's thread's; with the event and the key
  FileDescriptor receive_epoll;  // the receiving thread's; with the delayed datagrams
  int wait_key = -1;             // the key's descriptor in wait_epoll
  bool MakeWaitSets();
  bool WatchKey(int key);

  // The sealed path (the station has a LAN key); inactive otherwise, and
  // everything goes through the daemon.
  SealedSession sealed;

  bool EnsureSession(PosixLanDevice* device);
  void EndSession();
  void Receive();
  enum class Taken { kPacket, kNothing, kEnd };
  Taken TakePacket(bool program_thread);
  Taken TakeDatagram(bool program_thread);
  // The delivery lock; the program's thread spins for it a moment first.
  std::unique_lock<std::mutex> LockDelivery(bool program_thread);
  bool Deliver(size_t length, bool program_thread);
  int16_t SessionCommand(const DecodedCommand& command, uint32_t session);
};

}  // namespace tq

#endif  // TQ_PLATFORM_POSIX_LAN_DEVICE_STATE_H_
