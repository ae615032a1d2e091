// Shift-JIS text as a terminal may be given it: in the terminal's character
// set (UTF-8 when the locale's is, else the bytes as they are, for a
// Shift-JIS terminal) and with no control character left to act on it.
//
// Control characters other than tab and line feed come out in caret
// notation, as tqpage shows them (ESC as "^[", BEL as "^G", DEL as "^?"),
// so that a mail cannot send escape sequences to the terminal.  A CR that
// ends a line (before its LF) is dropped; any other CR is "^M".  In UTF-8 a
// byte or pair that code page 932 has no character for comes out as "?".
// No character of Shift-JIS or UTF-8 holds a byte below 0x20 or 0x7F inside
// it, and code page 932 has no C1 controls, so the text around a control
// character is left whole.
#ifndef TQ_TOOLS_READING_TERMINAL_TEXT_H_
#define TQ_TOOLS_READING_TERMINAL_TEXT_H_

#include <string>
#include <string_view>

namespace tq {

std::string TextForTerminal(std::string_view sjis, bool utf8);

// The caret notation alone, for text already in the terminal's character
// set (a name from the command line).
std::string CaretControls(std::string_view text);

}  // namespace tq

#endif  // TQ_TOOLS_READING_TERMINAL_TEXT_H_
