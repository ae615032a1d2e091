// LineInput: the one routine through which the program reads what the user
// types, a fixed-width field at a screen position that takes single-byte and
// Shift-JIS double-byte characters, handles backspace, and ends on a key from
// a caller-given set.
#ifndef TQ_FRAME_CORE_LINE_INPUT_H_
#define TQ_FRAME_CORE_LINE_INPUT_H_

#include <cstdint>

namespace tq {

// A list of bytes ended by 0xFF (0xFF itself is never a member).
using TerminatorSet = const uint8_t*;

// Reads into buffer, which holds length + 1 bytes.  keep_display 0 blanks the
// field on the screen first.  Returns the key code of the key that ended the
// input (a double-byte key: lead byte high, trail byte low); the buffer then
// holds the typed bytes and a NUL.
uint16_t LineInput(int16_t column, int16_t row, int16_t length, TerminatorSet terminators,
                   char* buffer, int16_t keep_display);

// A look at something that may change while the user does not type (the
// menu's look for new mail): called when kLookIntervalMs have passed
// without a key; true when it wrote on the screen, and the cursor then goes
// back to the field.  It takes no key.
using KeyWaitLook = bool (*)();
constexpr int kLookIntervalMs = 500;
// LineInput that looks while it waits for each key.
uint16_t LineInput(int16_t column, int16_t row, int16_t length, TerminatorSet terminators,
                   char* buffer, int16_t keep_display, KeyWaitLook look);

}  // namespace tq

#endif  // TQ_FRAME_CORE_LINE_INPUT_H_
