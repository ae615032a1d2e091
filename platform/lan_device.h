// The LAN device: the character device "$TQ-NET " through which the program
// reaches the station daemon (tqnetd), as MS-DOS reaches a resident driver.
//
// Open, IOCTL read and IOCTL write and close are the MS-DOS path of the
// command channel.  A successful IOCTL read of the 20-byte status record
// also makes the driver resident in this process: its entry routines are
// then callable at the segment the record reports (strategy 0x0048,
// interrupt 0x0055, result word 0x0053; see far_address.h and
// wire/driver_status.h), which is the direct path.  The driver calls the receiving routine of a registered
// socket at any moment; the POSIX device calls it while the program waits
// in WaitForEvent.
//
// The POSIX device connects to the daemon's Unix-domain socket at the path
// in TQNET_DEVICE, else at DefaultDevicePath().
#ifndef TQ_PLATFORM_LAN_DEVICE_H_
#define TQ_PLATFORM_LAN_DEVICE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/driver_status.h"  // kDeviceName, the status record, the entry offsets

namespace tq {

class LanDevice {
 public:
  virtual ~LanDevice() = default;
  // MS-DOS open with access code 0: a handle of 0 or more, -1 on failure.
  virtual int16_t Open(const char* device_name) = 0;
  // IOCTL read into buffer: bytes read, -1 on failure.
  virtual int16_t IoctlRead(int16_t handle, void* buffer, uint16_t count) = 0;
  // IOCTL write of a command: bytes taken, -1 on failure.
  virtual int16_t IoctlWrite(int16_t handle, const void* buffer, uint16_t count) = 0;
  // 0 on success, -1 on failure.
  virtual int16_t Close(int16_t handle) = 0;

  // Waits, without using the processor, until a key may be waiting, a packet
  // has been handed to a receiving routine, or the tick counter has run
  // out (when it stands at 0 already: until its next tick).  It may return
  // early; the caller checks again in any case.
  virtual void WaitForEvent() = 0;
};

LanDevice& TheLanDevice();
// Installs a device (nullptr puts the POSIX one back).  Not owned.
void InstallLanDevice(LanDevice* device);

// The device socket path when TQNET_DEVICE is unset.
std::string DefaultDevicePath();

}  // namespace tq

#endif  // TQ_PLATFORM_LAN_DEVICE_H_
