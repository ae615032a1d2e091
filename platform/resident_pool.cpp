/*
 * Keeps a fixed set of 64 KiB blocks through which a program calls its LAN driver by far address.
 * A call comes in two steps: the strategy routine stores the request's address in the slot, then
 * the interrupt routine resolves it, passes the command to the slot's driver and leaves the result
 * in the block. The mutex covers taking and releasing slots; the entry routines do without it and
 * read the slot's atomics.
 */
#include "platform/resident_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/far_address.h"
#include "wire/device_frames.h"
#include "wire/lan_command.h"

namespace tq {
namespace {

using namespace tqnet;

constexpr size_t kBlockSize = 0x10000;
constexpr size_t kSlotCount = 8;

struct ResidentSlot {
  uint8_t* block = nullptr;
  uint16_t segment = 0;
  bool in_use = false;  // under pool_mutex
  std::atomic<ResidentDriver*> device{nullptr};
  std::atomic<uint32_t> request{0};  // ES:BX given to the strategy routine
};

std::array<ResidentSlot, kSlotCount> slots;
std::mutex pool_mutex;

void Interrupt(ResidentSlot& slot) {
  uint32_t packed = slot.request.load(std::memory_order_acquire);
  FarAddress request_address{static_cast<uint16_t>(packed), static_cast<uint16_t>(packed >> 16)};
  const uint8_t* request = static_cast<const uint8_t*>(ResolveFar(request_address));
  // This result stands when the request is not an IOCTL output request.
  int16_t result = kNotUnderstood;
  FarAddress command_address;
  uint16_t count = 0;
  ResidentDriver* device = slot.device.load(std::memory_order_acquire);
  // A released block can still be called through far addresses the program kept; such a call ends
  // here.
  if (device == nullptr) {
    result = kUnreachable;
  } else if (ReadIoctlOutputRequest(request, command_address, count)) {
    result = device->PerformResident(static_cast<const uint8_t*>(ResolveFar(command_address)), count);
  }
  PutWord(slot.block + kBlockResultOffset, static_cast<uint16_t>(result));
}

template <size_t N>
void StrategyAt(FarAddress es_bx) {
  // Both halves go into one atomic word, so the interrupt routine never pairs an old segment with
  // a new offset: 1234:0010 is stored as 0x12340010.
  slots[N].request.store(uint32_t(es_bx.offset) | (uint32_t(es_bx.segment) << 16),
                         std::memory_order_release);
}

template <size_t N>
void InterruptAt(FarAddress) {
  Interrupt(slots[N]);
}

// A far entry gets no slot argument, so each slot has its own instantiation with the index
// compiled in; element i of the table belongs to slots[i].
template <size_t... N>
constexpr std::array<std::pair<FarEntry, FarEntry>, sizeof...(N)> MakeEntries(
    std::index_sequence<N...>) {
  return {std::pair<FarEntry, FarEntry>{&StrategyAt<N>, &InterruptAt<N>}...};
}

constexpr auto kEntries = MakeEntries(std::make_index_sequence<kSlotCount>{});

void WriteDeviceHeader(uint8_t* block) {
  PutWord(block + 0, 0xFFFF);  // no next device
  PutWord(block + 2, 0xFFFF);
  PutWord(block + 4, 0xC000);  // character device, IOCTL
  PutWord(block + 6, kStrategyOffset);
  PutWord(block + 8, kInterruptOffset);
  std::memcpy(block + 10, kDeviceName, sizeof kDeviceName - 1);
}

}  // namespace

int AcquireResidentSlot(ResidentDriver* device, const std::string& station) {
  std::lock_guard<std::mutex> lock(pool_mutex);
  for (size_t i = 0; i < kSlotCount; ++i) {
    ResidentSlot& slot = slots[i];
    if (slot.in_use) continue;
    if (slot.block == nullptr) {
      void* p = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      // The slot is still unmarked here, so a later call can try it again.
      if (p == MAP_FAILED) return -1;
      slot.block = static_cast<uint8_t*>(p);
      slot.segment = RegisterResidentSegment(slot.block, kBlockSize);
      SetResidentEntry(slot.segment, kStrategyOffset, kEntries[i].first);
      SetResidentEntry(slot.segment, kInterruptOffset, kEntries[i].second);
    }
    WriteDeviceHeader(slot.block);
    PutWord(slot.block + kBlockTickOffset, 0);
    // Clearing first removes the rest of a longer earlier name, and copying at most
    // kStationNameSize - 1 bytes keeps a NUL at the end.
    std::memset(slot.block + kBlockStationOffset, 0, kStationNameSize);
    std::memcpy(slot.block + kBlockStationOffset, station.data(),
                std::min(station.size(), kStationNameSize - 1));
    slot.in_use = true;
    // Stored after the block is filled, so an interrupt that sees the driver also sees the
    // finished block.
    slot.device.store(device, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void ReleaseResidentSlot(int index) {
  std::lock_guard<std::mutex> lock(pool_mutex);
  ResidentSlot& slot = slots[index];
  slot.device.store(nullptr, std::memory_order_release);
  PutWord(slot.block + kBlockTickOffset, 0);
  // The message starts 64 bytes after the header copy. With a 44-byte header and 2260 message
  // bytes this clears 2368 bytes, beyond the message's end at 64 + 2260 = 2324.
  std::memset(slot.block + kBlockHeaderCopyOffset, 0, kPacketHeaderSize + kMaxMessage + 64);
  slot.in_use = false;
}

// Null until the slot is first taken; after that neither block nor segment changes, even on
// release.
uint8_t* ResidentBlock(int index) { return slots[index].block; }
uint16_t ResidentSegment(int index) { return slots[index].segment; }

}  // namespace tq
