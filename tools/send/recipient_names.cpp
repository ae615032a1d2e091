#include "tools/send/recipient_names.h"

#include <string>

#include "config/machine_table.h"
#include "tools/reading/machine_names.h"

namespace tq {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

int16_t FindRecipient(std::string_view recipient) {
  // An entry may be defined with an empty name, which no recipient means.
  if (recipient.empty()) return -1;
  if (AllDigits(recipient)) {
    // More digits than a machine number has name no machine (and cannot
    // overflow into one).
    if (recipient.size() > 2) return -1;
    int16_t number = 0;
    for (char c : recipient) number = static_cast<int16_t>(number * 10 + (c - '0'));
    return MachineDefined(number) ? number : -1;
  }
  int16_t folded = -1;
  int folded_count = 0;
  for (int16_t m = 0; m < static_cast<int16_t>(kMachineCount); ++m) {
    if (!MachineDefined(m)) continue;
    const std::string name = MachineNameOf(m);
    if (name == recipient) return m;
    if (SameIgnoringCase(name, recipient)) {
      folded = m;
      ++folded_count;
    }
  }
  return folded_count == 1 ? folded : -1;
}

}  // namespace tq
