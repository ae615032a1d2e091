/*
 * Gives flat pointers and routines 16-bit segment:offset addresses and turns those back into
 * pointers or calls. The index in one append-only table is the segment number, and nothing is ever
 * removed, so an address stays valid for the life of the process. Writers take the registration
 * mutex; lookups read the table up to the published count without it. Data windows are made on
 * demand by FarAddressOf, while resident blocks are registered first and then given their entries.
 */
#include "platform/far_address.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tq {
namespace {

// A segment is a window of up to 64 KiB of data, a routine, or a resident
// block with entry routines.  Segment 0 is never used, so 0:0 stays null.
enum class SegmentKind : uint8_t { kData, kRoutine, kResident };

constexpr size_t kMaxSegments = 4096;
constexpr size_t kWindowSize = 0x10000;
constexpr size_t kMaxEntries = 4;

// entry_offsets and entries are parallel: the offset at an index belongs to the routine at the
// same index, and a null entry marks the place as free.
struct Segment {
  SegmentKind kind = SegmentKind::kData;
  uintptr_t base = 0;
  size_t size = 0;
  FarRoutine routine = nullptr;
  std::array<uint16_t, kMaxEntries> entry_offsets{};
  std::array<std::atomic<FarEntry>, kMaxEntries> entries{};
};

// Entries below `published` are complete and never change their base, kind
// or size again, so readers need no lock.
std::array<Segment, kMaxSegments> segments;
// Starts at 1, which reserves segment 0 for the null address.
std::atomic<size_t> published{1};
std::mutex registration;

[[noreturn]] void RegistryFull() {
  std::fputs("far address registry full\n", stderr);
  std::abort();
}

// The caller must hold registration, since two writers would otherwise take the same index. That
// lock is also why the relaxed load is enough.
uint16_t Publish(SegmentKind kind, uintptr_t base, size_t size, FarRoutine routine) {
  size_t index = published.load(std::memory_order_relaxed);
  if (index >= kMaxSegments) RegistryFull();
  Segment& s = segments[index];
  s.kind = kind;
  s.base = base;
  s.size = size;
  s.routine = routine;
  // The release store comes after the fields are filled; a reader that acquires the new count then
  // sees the whole segment.
  published.store(index + 1, std::memory_order_release);
  return static_cast<uint16_t>(index);
}

}  // namespace

// Windows can overlap, and the lowest matching segment wins, so repeated calls for one pointer
// give the same address.
FarAddress FarAddressOf(const void* object) {
  if (object == nullptr) return {};
  uintptr_t p = reinterpret_cast<uintptr_t>(object);
  auto find = [p]() -> FarAddress {
    size_t count = published.load(std::memory_order_acquire);
    for (size_t i = 1; i < count; ++i) {
      const Segment& s = segments[i];
      if (s.kind == SegmentKind::kRoutine) continue;
      // The first test keeps the unsigned subtraction from wrapping. With a base of 0x1000,
      // pointer 0x10800 has offset 0xF800, while 0x11000 is 0x10000 away and needs another window.
      if (p >= s.base && p - s.base < s.size) {
        return FarAddress{static_cast<uint16_t>(p - s.base), static_cast<uint16_t>(i)};
      }
    }
    return {};
  };
  FarAddress found = find();
  if (!found.IsNull()) return found;
  std::lock_guard<std::mutex> lock(registration);
  // Searched again under the lock, because another thread may have published a fitting window
  // since the first search.
  found = find();
  if (!found.IsNull()) return found;
  return FarAddress{0, Publish(SegmentKind::kData, p, kWindowSize, nullptr)};
}

void* ResolveFar(FarAddress address) {
  if (address.IsNull()) return nullptr;
  size_t count = published.load(std::memory_order_acquire);
  if (address.segment >= count) return nullptr;
  const Segment& s = segments[address.segment];
  // Routine segments have no data to point to, and an offset past a resident block's end gives
  // null as well.
  if (s.kind == SegmentKind::kRoutine || address.offset >= s.size) return nullptr;
  return reinterpret_cast<void*>(s.base + address.offset);
}

FarAddress FarAddressOfRoutine(FarRoutine routine) {
  if (routine == nullptr) return {};
  // Held over both search and publishing, so one routine never gets two segments.
  std::lock_guard<std::mutex> lock(registration);
  size_t count = published.load(std::memory_order_acquire);
  for (size_t i = 1; i < count; ++i) {
    if (segments[i].kind == SegmentKind::kRoutine && segments[i].routine == routine) {
      return FarAddress{0, static_cast<uint16_t>(i)};
    }
  }
  return FarAddress{0, Publish(SegmentKind::kRoutine, 0, 0, routine)};
}

void CallFarRoutine(FarAddress routine, FarAddress first, FarAddress second) {
  size_t count = published.load(std::memory_order_acquire);
  // Routine addresses are issued with offset 0; anything else is ignored without a report.
  if (routine.segment == 0 || routine.segment >= count || routine.offset != 0) return;
  const Segment& s = segments[routine.segment];
  if (s.kind != SegmentKind::kRoutine || s.routine == nullptr) return;
  // Called without the lock, so the routine may itself ask for new far addresses.
  s.routine(first, second);
}

// Each call makes a new segment, even for the same base. A block already covered by an earlier
// window keeps that window's segment in FarAddressOf.
uint16_t RegisterResidentSegment(void* base, size_t size) {
  std::lock_guard<std::mutex> lock(registration);
  if (size > kWindowSize) size = kWindowSize;
  return Publish(SegmentKind::kResident, reinterpret_cast<uintptr_t>(base), size, nullptr);
}

void SetResidentEntry(uint16_t segment, uint16_t offset, FarEntry entry) {
  std::lock_guard<std::mutex> lock(registration);
  if (segment == 0 || segment >= published.load(std::memory_order_acquire)) return;
  Segment& s = segments[segment];
  if (s.kind != SegmentKind::kResident) return;
  for (size_t i = 0; i < kMaxEntries; ++i) {
    FarEntry current = s.entries[i].load(std::memory_order_acquire);
    // Takes the first place that is free or already has this offset, so setting an offset again
    // replaces its routine. When four other offsets fill the places, nothing is stored.
    if (current == nullptr || s.entry_offsets[i] == offset) {
      // The offset goes in before the entry is released, because CallFarEntry reads the offset
      // once it has seen a non-null entry.
      s.entry_offsets[i] = offset;
      s.entries[i].store(entry, std::memory_order_release);
      return;
    }
  }
}

// The offset must equal a registered one exactly; false tells the caller that nothing was called.
bool CallFarEntry(FarAddress entry, FarAddress es_bx) {
  size_t count = published.load(std::memory_order_acquire);
  if (entry.segment == 0 || entry.segment >= count) return false;
  const Segment& s = segments[entry.segment];
  if (s.kind != SegmentKind::kResident) return false;
  for (size_t i = 0; i < kMaxEntries; ++i) {
    FarEntry e = s.entries[i].load(std::memory_order_acquire);
    if (e != nullptr && s.entry_offsets[i] == entry.offset) {
      e(es_bx);
      return true;
    }
  }
  return false;
}

}  // namespace tq
