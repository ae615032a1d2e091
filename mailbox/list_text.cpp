#include "mailbox/list_text.h"

#include <cstddef>
#include <cstdint>

namespace tq {
namespace {

bool IsLeadByte(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool IsTrailByte(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

}  // namespace

void EndBeforeSplitCharacter(char* text) {
  size_t i = 0;
  while (text[i] != '\0') {
    auto byte = static_cast<uint8_t>(text[i]);
    if (!IsLeadByte(byte)) {
      ++i;  // ASCII, half-width katakana, a control byte
    } else if (text[i + 1] == '\0') {
      text[i] = '\0';  // the first byte alone
      return;
    } else {
      // A pair; a first byte before a byte that cannot be a second one
      // stands alone, as the terminal's conversion takes it.
      i += IsTrailByte(static_cast<uint8_t>(text[i + 1])) ? 2 : 1;
    }
  }
}

}  // namespace tq
