// The POSIX LAN device: the client side of the station daemon tqnetd.
//
// Open connects to the daemon's device socket (one connection per handle),
// IoctlWrite hands one command over that connection and waits for its
// result, Close ends the connection: the MS-DOS path.  IoctlRead of the
// status record asks the daemon for its status and makes the driver
// resident in the process: a session with the daemon (a kept connection on
// which packets arrive, and a second one, attached to the session, on
// which the resident commands go and their results come back to the
// caller) and a 64 KiB resident block with the entry routines at 0x48 and
// 0x55, the result word at 0x53 and the TickCounter, which the device
// counts down itself at the daemon's pace (platform/tick_pace.h).
//
// The device starts no thread: the program's own thread sleeps in
// WaitForEvent on the session's connection, its socket and the terminal at
// once, and hands a packet that arrives to its routine there, as the
// driver would.  When the daemon goes away the session ends; the next
// command attaches a new one (hello, session socket, sequence page and the
// program's registrations), or finds the driver unreachable.
//
// The resident block is laid out in platform/resident_pool.h.
#ifndef TQ_PLATFORM_POSIX_LAN_DEVICE_H_
#define TQ_PLATFORM_POSIX_LAN_DEVICE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/lan_device.h"
#include "platform/resident_pool.h"
#include "platform/session_receive.h"

namespace tq {

class PosixLanDevice : public LanDevice, public ResidentDriver {
 public:
  // An empty path: TQNET_DEVICE, else DefaultDevicePath(), looked up at
  // every connection.
  explicit PosixLanDevice(std::string device_path = "");
  ~PosixLanDevice() override;
  PosixLanDevice(const PosixLanDevice&) = delete;
  PosixLanDevice& operator=(const PosixLanDevice&) = delete;

  int16_t Open(const char* device_name) override;
  int16_t IoctlRead(int16_t handle, void* buffer, uint16_t count) override;
  int16_t IoctlWrite(int16_t handle, const void* buffer, uint16_t count) override;
  int16_t Close(int16_t handle) override;
  void WaitForEvent() override;

  // The resident interrupt routine's work: one command, as LanCall built
  // it, over the session; its result.
  int16_t PerformResident(const uint8_t* command, uint16_t count) override;

  // With a LAN key the session sends and takes its packets for the peers
  // itself, on the session socket that the daemon handed it; whether
  // the session now has one.
  bool SessionSealed() const;
  // What the session socket dropped, by kind, since the device was made.
  uint64_t SessionDrops(tqnet::DropKind why) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tq

#endif  // TQ_PLATFORM_POSIX_LAN_DEVICE_H_
