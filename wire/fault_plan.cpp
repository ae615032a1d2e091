/*
 * Draws each datagram's fate from one seeded generator, in whole billionths, so a run can be
 * repeated.
 */
#include "wire/fault_plan.h"

namespace tq::tqnet {

uint32_t Billionths(double chance) {
  // Written as a negation so that NaN gives 0 too.
  if (!(chance > 0)) return 0;
  if (chance >= 1) return 1000000000u;
  return static_cast<uint32_t>(chance * 1e9 + 0.5);
}

void FaultDraws::Configure(const FaultChances& chances, uint64_t seed) {
  chances_ = chances;
  random_.seed(seed);
}

bool FaultDraws::Chance(uint32_t ppb) {
  // 1000000000 always holds, 0 never does.
  return random_() % 1000000000u < ppb;
}

uint32_t FaultDraws::Delay() {
  uint32_t delay = chances_.delay_ms;
  // The 1 includes jitter_ms itself; in 64 bits the largest jitter cannot wrap to a zero divisor.
  if (chances_.jitter_ms > 0) delay += uint32_t(random_() % (uint64_t(chances_.jitter_ms) + 1));
  return delay;
}

FaultDraw FaultDraws::Next() {
  FaultDraw draw;
  draw.drop = Chance(chances_.drop_ppb);
  draw.twice = Chance(chances_.duplicate_ppb);
  draw.delay_ms[0] = Delay();
  draw.delay_ms[1] = Delay();
  return draw;
}

}  // namespace tq::tqnet
