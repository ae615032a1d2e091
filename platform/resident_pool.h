// The resident driver blocks of the POSIX LAN device.  The registry of far
// addresses keeps a segment for the whole process, so blocks are mapped
// and registered once and handed from session to session; each of the
// eight slots has entry routines of its own, which find their
// driver through the slot.
//
// Resident block layout:
//   0x0000  an MS-DOS character device header ("$TQ-NET ")
//   0x0048  strategy routine (remembers ES:BX)
//   0x0053  result word of the last command
//   0x0055  interrupt routine (performs the request header's command)
//   0x0060  TickCounter (counted by the device, platform/tick_pace.h)
//   0x0070  station name, NUL-terminated
//   0x1000  PacketHeader of the packet being delivered (44 bytes)
//   0x1040  its message (at most 2260 bytes)
#ifndef TQ_PLATFORM_RESIDENT_POOL_H_
#define TQ_PLATFORM_RESIDENT_POOL_H_

#include <cstdint>
#include <string>

#include "wire/driver_status.h"

namespace tq {

constexpr uint16_t kBlockResultOffset = kResultWordOffset;
constexpr uint16_t kBlockTickOffset = 0x0060;
constexpr uint16_t kBlockStationOffset = 0x0070;
constexpr uint16_t kBlockHeaderCopyOffset = 0x1000;
constexpr uint16_t kBlockMessageOffset = 0x1040;

// What a slot's interrupt routine hands an IOCTL output request's command
// to; its result goes to the block's result word.
class ResidentDriver {
 public:
  virtual ~ResidentDriver() = default;
  virtual int16_t PerformResident(const uint8_t* command, uint16_t count) = 0;
};

// Takes a free slot for `driver` and writes the device header and the
// station name into its block; the slot, or -1 when none is free or the
// block cannot be mapped.  A device keeps its slot for as long as it
// lives, through every session with a daemon: the far addresses the
// program holds (the entry routines, the station name, the TickCounter)
// stay valid for the whole run.
int AcquireResidentSlot(ResidentDriver* driver, const std::string& station);
// The block stays mapped and registered (its far addresses may still be
// held); its TickCounter reads 0 and its packet area is cleared.
void ReleaseResidentSlot(int index);

uint8_t* ResidentBlock(int index);
uint16_t ResidentSegment(int index);

}  // namespace tq

#endif  // TQ_PLATFORM_RESIDENT_POOL_H_
