// A budget of so many uses in each second of a clock: answers a station
// gives one peer (echoes, epoch replies and notices), directory re-reads
// the file service makes for one station or for all.  What is over the
// budget is not done; the caller counts it.  A plain value: no allocation,
// nothing looked up.
#ifndef TQ_WIRE_PER_SECOND_BUDGET_H_
#define TQ_WIRE_PER_SECOND_BUDGET_H_

#include <cstdint>

namespace tq::tqnet {

struct PerSecondBudget {
  int64_t second = 0;  // the second the uses were counted in
  uint32_t used = 0;
  // One use in the clock's second `now` (whole seconds); false, and not
  // counted, when `limit` were used in that second already.
  bool Take(int64_t now, uint32_t limit) {
    if (second != now) {
      second = now;
      used = 0;
    }
    if (used >= limit) return false;
    ++used;
    return true;
  }
};

}  // namespace tq::tqnet

#endif  // TQ_WIRE_PER_SECOND_BUDGET_H_
