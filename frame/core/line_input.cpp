#include "frame/core/line_input.h"

#include "frame/core/screen.h"
#include "platform/console.h"

namespace tq {
namespace {

constexpr uint8_t kBackspace = 0x08;
constexpr uint8_t kSetEnd = 0xFF;

bool IsLeadByte(uint16_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool IsTrailByte(uint16_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
bool IsDisplayableSingle(uint16_t code) {
  return (code >= 0x20 && code <= 0x7E) || (code >= 0xA1 && code <= 0xDF);
}
bool IsDoubleByteKey(uint16_t code) { return IsLeadByte(code >> 8) && IsTrailByte(code & 0xFF); }

bool IsTerminator(TerminatorSet terminators, uint8_t low) {
  for (const uint8_t* t = terminators; *t != kSetEnd; ++t) {
    if (*t == low) return true;
  }
  return false;
}

// Where the last character of the field text starts.  The text only ever
// grows by whole characters, and a stored single byte is never a lead byte,
// so walking from the start finds the boundaries exactly.  Looking only at
// the last two bytes would not: the trail byte of a double-byte character
// may itself be a lead byte (0x88 0x9F), and with a letter after it the
// pair (0x9F, letter) looks like one character, so backspace would take the
// letter and half of the character before it.
int16_t LastCharacterStart(const char* text, int16_t count) {
  int16_t start = 0;
  for (int16_t i = 0; i < count;) {
    start = i;
    bool pair = i + 1 < count && IsLeadByte(static_cast<uint8_t>(text[i])) &&
                IsTrailByte(static_cast<uint8_t>(text[i + 1]));
    i = static_cast<int16_t>(i + (pair ? 2 : 1));
  }
  return start;
}

// Waits for the next key, looking every interval of no key; the cursor
// goes back to the field after a look that wrote on the screen.
void AwaitKey(KeyWaitLook look, int16_t row, int16_t column) {
  if (look == nullptr) return;
  while (!TheConsole().KeyWithin(kLookIntervalMs)) {
    if (look()) MoveCursor(row, column);
  }
}

uint16_t ReadKeyCode() {
  uint8_t first = TheConsole().ReadKey();
  if (IsLeadByte(first)) {
    uint8_t second = TheConsole().ReadKey();
    return static_cast<uint16_t>((first << 8) | second);
  }
  return first;
}

}  // namespace

uint16_t LineInput(int16_t column, int16_t row, int16_t length, TerminatorSet terminators,
                   char* buffer, int16_t keep_display) {
  return LineInput(column, row, length, terminators, buffer, keep_display, nullptr);
}

uint16_t LineInput(int16_t column, int16_t row, int16_t length, TerminatorSet terminators,
                   char* buffer, int16_t keep_display, KeyWaitLook look) {
  for (int16_t i = 0; i < length; ++i) buffer[i] = ' ';
  if (keep_display == 0) {
    buffer[length] = '\0';
    MoveCursor(row, column);
    ConsoleText(buffer);
  }
  int16_t count = 0;
  for (;;) {
    MoveCursor(row, static_cast<int16_t>(column + count));
    AwaitKey(look, row, static_cast<int16_t>(column + count));
    uint16_t key = ReadKeyCode();
    uint8_t low = static_cast<uint8_t>(key & 0xFF);

    if (IsTerminator(terminators, low)) {
      buffer[count] = '\0';
      return key;
    }
    if (IsDisplayableSingle(key)) {
      if (count < length) {
        buffer[count] = static_cast<char>(key);
        TheConsole().WriteStdout(&buffer[count], 1);
        ++count;
      }
    } else if (IsDoubleByteKey(key)) {
      if (count < length - 1) {
        buffer[count] = static_cast<char>(key >> 8);
        buffer[count + 1] = static_cast<char>(low);
        TheConsole().WriteStdout(&buffer[count], 2);
        count = static_cast<int16_t>(count + 2);
      }
    } else if (low == kBackspace) {
      count = LastCharacterStart(buffer, count);
      buffer[count] = '\0';
      MoveCursor(row, static_cast<int16_t>(column + count));
      ConsoleText(" ");
    }
  }
}

}  // namespace tq
