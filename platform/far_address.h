// Far addresses: the 4-byte segment:offset pointers that LAN driver commands
// and the driver's status record carry.
//
// A 64-bit host has no segments, so the platform keeps a small registry: a
// segment number stands for a 64 KiB window of real memory (or, for code, for
// a routine).  The bytes that travel in a command are exactly the 16-bit
// offset followed by the 16-bit segment, both little-endian; only this
// registry knows what memory they stand for.
//
// Lookups are lock-free (a driver may resolve addresses on a thread of its
// own while the main flow registers new ones); registration is serialised
// inside the registry.
#ifndef TQ_PLATFORM_FAR_ADDRESS_H_
#define TQ_PLATFORM_FAR_ADDRESS_H_

#include <cstddef>
#include <cstdint>

#include "wire/far_pointer.h"  // FarAddress and its 4-byte form

namespace tq {

// The routine a driver calls far for every packet of a registered socket:
// the address of the packet's PacketHeader, then the address of its message.
using FarRoutine = void (*)(FarAddress header, FarAddress message);

// A driver entry routine (strategy or interrupt), called with ES:BX.
using FarEntry = void (*)(FarAddress es_bx);

// The far address of a data object.  Registers a new window starting at the
// object when no window registered so far covers it.  nullptr gives 0:0.
FarAddress FarAddressOf(const void* object);

// The memory a data address stands for; nullptr for 0:0, for an unknown
// segment and for a code segment.
void* ResolveFar(FarAddress address);

// Code addresses.
FarAddress FarAddressOfRoutine(FarRoutine routine);
// Calls the routine behind a code address; does nothing for anything else.
void CallFarRoutine(FarAddress routine, FarAddress first, FarAddress second);

// A resident block with entry routines at fixed offsets (a driver image):
// data offsets resolve into the block, and the given offsets are callable.
uint16_t RegisterResidentSegment(void* base, size_t size);
void SetResidentEntry(uint16_t segment, uint16_t offset, FarEntry entry);
// Calls the entry at segment:offset; returns false when there is none.
bool CallFarEntry(FarAddress entry, FarAddress es_bx);

}  // namespace tq

#endif  // TQ_PLATFORM_FAR_ADDRESS_H_
