/*
 * Counts a shared 16-bit counter down by elapsed time, not by a timer: Count compares the ticks
 * since origin_us_ with those already counted and takes off the difference. Start must come first,
 * and times must not run backwards from the origin.
 */
#include "platform/tick_pace.h"

#include <atomic>

namespace tq {

uint16_t TickPace::Load() const { return std::atomic_ref<uint16_t>(*counter_).load(std::memory_order_relaxed); }

void TickPace::Start(uint16_t* counter, uint32_t period_ms, uint64_t now_us) {
  counter_ = counter;
  SetPeriod(period_ms, now_us);
}

void TickPace::SetPeriod(uint32_t period_ms, uint64_t now_us) {
  period_us_ = uint64_t{period_ms == 0 ? 1u : period_ms} * 1000;
  origin_us_ = now_us;
  counted_ = 0;
  if (counter_ != nullptr) left_ = Load();
}

void TickPace::Count(uint64_t now_us) {
  if (counter_ == nullptr) return;
  const uint64_t ticks = TicksAt(now_us);
  std::atomic_ref<uint16_t> value(*counter_);
  const uint16_t current = value.load(std::memory_order_relaxed);
  // With 5 left, 3 new ticks store 2 and 9 store 0. A changed value is only noted, and its
  // countdown starts at the next tick.
  if (current == left_ && ticks > counted_) {
    const uint64_t passed = ticks - counted_;
    left_ = passed >= current ? 0 : static_cast<uint16_t>(current - passed);
    value.store(left_, std::memory_order_relaxed);
  } else {
    left_ = current;
  }
  counted_ = ticks;
}

namespace {

int MsRoundedUp(uint64_t us) { return static_cast<int>((us + 999) / 1000); }

}  // namespace

int TickPace::MsUntilDue(uint64_t now_us) const {
  if (counter_ == nullptr) return MsRoundedUp(period_us_);
  // A counter at 0 still waits one tick.
  const uint64_t ticks = left_ == 0 ? 1 : left_;
  const uint64_t due_us = origin_us_ + (counted_ + ticks) * period_us_;
  return due_us <= now_us ? 0 : MsRoundedUp(due_us - now_us);
}

}  // namespace tq
