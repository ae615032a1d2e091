#include "lan/tick_counter.h"

#include <atomic>
#include <cstring>

namespace tq {

FarAddress TickCounterAddress{};

namespace {

bool Aligned(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % std::atomic_ref<uint16_t>::required_alignment == 0;
}

}  // namespace

// No counter (start-up has not run, or the driver gave 0:0) reads as 0, so
// that a wait on it ends instead of hanging.
uint16_t LoadTickCounter() {
  void* p = ResolveFar(TickCounterAddress);
  if (p == nullptr) return 0;
  if (Aligned(p)) return std::atomic_ref<uint16_t>(*static_cast<uint16_t*>(p)).load();
  uint16_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

void StoreTickCounter(uint16_t value) {
  void* p = ResolveFar(TickCounterAddress);
  if (p == nullptr) return;
  if (Aligned(p)) {
    std::atomic_ref<uint16_t>(*static_cast<uint16_t*>(p)).store(value);
    return;
  }
  std::memcpy(p, &value, sizeof value);
}

}  // namespace tq
