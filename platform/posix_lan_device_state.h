// What the POSIX LAN device keeps (platform/posix_lan_device.h): the MS-DOS
// path's handles, the session with its daemon connection, its session socket
// and its bindings, the resident slot, the TickCounter's pace and the one
// set the program's thread waits on.  Shared by the device's files:
// posix_lan_device.cpp (the commands, the session's start and end) and
// lan_device_wait.cpp (the waiting).
//
// The program has one thread: the device never starts one of its own.  A
// packet reaches its routine while the program waits in WaitForEvent, on
// the program's thread, as the driver would call it.
#ifndef TQ_PLATFORM_POSIX_LAN_DEVICE_STATE_H_
#define TQ_PLATFORM_POSIX_LAN_DEVICE_STATE_H_

#include <array>
#include <cstdint>
#include <string>

#include "platform/daemon_connection.h"
#include "platform/file_descriptor.h"
#include "platform/posix_lan_device.h"
#include "platform/resident_command.h"
#include "platform/session_socket.h"
#include "platform/session_receive.h"
#include "platform/tick_pace.h"
#include "platform/wait_spin.h"

namespace tq {

struct PosixLanDevice::State {
  static constexpr size_t kMaxHandles = 8;

  explicit State(std::string path) : configured_path(std::move(path)) {}

  std::string configured_path;
  std::array<FileDescriptor, kMaxHandles> handles;

  // The session (the resident driver): open while `attached`.  A session
  // whose daemon went away is ended where the device sees it go, and a new
  // one is made at the next command.
  DaemonConnection daemon;
  bool attached = false;
  // Taken at the first session and kept for the device's life, with the
  // station it was taken for: the program found its machine by that name,
  // so a later session must be of the same station.
  int slot = -1;
  std::string station;
  // The program's registrations, kept across sessions: a new session makes
  // them again.
  SessionBindings bindings;
  // The session socket (the station has a LAN key); inactive otherwise, and
  // everything goes through the daemon.
  SessionSocket session_socket;
  TickPace ticks;
  // What the program's thread waits on: the session connection, the
  // session socket, the faults' timer of delayed datagrams and the key.
  FileDescriptor wait_set;
  int watched_key = -1;
  // Whether a wait looks for its event a little while before it sleeps.
  WaitSpin spin;

  // A session when there is none; false when no daemon answers.
  bool EnsureSession(PosixLanDevice* device);
  bool Attach(PosixLanDevice* device);
  void EndSession();
  // One command over the session (sealed and sent, or to the daemon); when
  // the daemon no longer answers, the session is made anew once and the
  // command given again.
  int16_t SessionCommand(PosixLanDevice* device, const DecodedCommand& command);
  int16_t CommandOnce(const DecodedCommand& command);

  bool MakeWaitSet();
  bool WatchKey(int key);
  void TakePacket();
  // True when a datagram was taken (handed over, or dropped and counted).
  bool TakeDatagram();
  // Hands every packet that waits already to the routines bound now.
  void DeliverWaiting();
  bool Deliver(size_t length);
};

}  // namespace tq

#endif  // TQ_PLATFORM_POSIX_LAN_DEVICE_STATE_H_
