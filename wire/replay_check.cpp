#include "wire/replay_check.h"

namespace tq::tqnet {

ReplayCheck::Freshness ReplayCheck::Check(const std::string& sender, uint64_t counter) {
  auto highest = highest_.find(sender);
  if (highest == highest_.end()) {
    if (start_ > kFirstCounterSlack && counter < start_ - kFirstCounterSlack) {
      return Freshness::kBeforeStart;
    }
    highest_.emplace(sender, counter);
    return Freshness::kFresh;
  }
  if (counter <= highest->second) return Freshness::kReplayed;
  highest->second = counter;
  return Freshness::kFresh;
}

}  // namespace tq::tqnet
