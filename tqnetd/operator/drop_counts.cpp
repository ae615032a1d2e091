/*
 * Keeps one counter per drop kind and turns the counters into text. Add counts a drop and tells
 * the caller whether to log it, while Summary joins the total with the list DropList makes. The
 * kind's numeric value is the index into the counts, so the kinds must run from 0 to kDropKinds -
 * 1.
 */
#include "tqnetd/operator/drop_counts.h"

namespace tq::station {
namespace {

constexpr uint64_t kLoggedOneByOne = 10;

}  // namespace

const char* DropWords(DropKind kind) {
  switch (kind) {
    case DropKind::kNotAPeer: return "not a peer";
    case DropKind::kMalformed: return "malformed";
    case DropKind::kUnsealed: return "unsealed";
    case DropKind::kBadSeal: return "bad seal";
    case DropKind::kWrongPort: return "wrong port";
    case DropKind::kWrongName: return "wrong name";
    case DropKind::kStale: return "stale";
    case DropKind::kReplayed: return "replayed";
    case DropKind::kOtherStation: return "other station";
    case DropKind::kUndelivered: return "undelivered";
    case DropKind::kUnasked: return "unasked";
    case DropKind::kOverBudget: return "over budget";
  }
  // Reached only by a value that is none of the kinds above.
  return "?";
}

std::string DropList(const std::array<uint64_t, kDropKinds>& counts) {
  std::string text;
  for (size_t i = 0; i < kDropKinds; ++i) {
    if (counts[i] == 0) continue;
    text += (text.empty() ? "" : ", ") + std::to_string(counts[i]) + " " + DropWords(static_cast<DropKind>(i));
  }
  return text;
}

bool DropCounts::Add(DropKind kind) {
  // Counted before the comparison, so the tenth drop of a kind still gives true and the eleventh
  // false, while the count goes on growing.
  uint64_t count = ++counts_[static_cast<size_t>(kind)];
  return count <= kLoggedOneByOne;
}

uint64_t DropCounts::Total() const {
  uint64_t total = 0;
  for (uint64_t c : counts_) total += c;
  return total;
}

std::string DropCounts::Summary() const {
  const std::string kinds = DropList(counts_);
  return std::to_string(Total()) + " dropped" + (kinds.empty() ? "" : ": " + kinds);
}

}  // namespace tq::station
