/*
 * Keeps one running count per kind of drop, in an array indexed by the kind's number, and builds
 * the log text from it.
 */
#include "tqnetd/drop_counts.h"

namespace tq::station {
namespace {

constexpr uint64_t kLoggedOneByOne = 10;

// In the order of DropKind: Summary pairs each name with the count at the same index.
constexpr const char* kNames[kDropKinds] = {"not from a peer", "failed authentication", "replayed",
                                            "malformed", "undelivered"};

}  // namespace

bool DropCounts::Add(DropKind kind) {
  uint64_t count = ++counts_[static_cast<size_t>(kind)];
  return count <= kLoggedOneByOne;
}

uint64_t DropCounts::Total() const {
  uint64_t total = 0;
  for (uint64_t c : counts_) total += c;
  return total;
}

std::string DropCounts::Summary() const {
  std::string text = std::to_string(Total()) + " dropped:";
  for (size_t i = 0; i < kDropKinds; ++i) {
    text += (i == 0 ? " " : ", ") + std::to_string(counts_[i]) + " " + kNames[i];
  }
  return text;
}

}  // namespace tq::station
