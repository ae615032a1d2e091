// Screen control and the two output paths, for every part of the program.
//
// Direct console output carries every escape sequence and the texts placed
// at a row and column (with their own "\r\n" where they end a line).
// Standard output carries whole lines (a line end is added), fatal messages,
// progress lines and the echo of typed keys.  Rows and columns count from 1.
#ifndef TQ_FRAME_CORE_SCREEN_H_
#define TQ_FRAME_CORE_SCREEN_H_

#include <cstdint>

namespace tq {

// "\x1b[2J": clears the screen; the cursor is then at row 1, column 1.
void ClearScreen();
// "\x1b[%d;%dH", the row first.
void MoveCursor(int16_t row, int16_t column);
// "\x1b[37m": white text.
void SetWhiteText();

// Direct console output of a NUL-terminated text, and printf-style.
void ConsoleText(const char* text);
void ConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Standard output: a text with one line end added (as puts does), a text as
// it stands, and printf-style.
void StdoutLine(const char* text);
void StdoutText(const char* text);
void StdoutPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Waits for one key, read without echo, and returns it.
uint8_t WaitForKey();

}  // namespace tq

#endif  // TQ_FRAME_CORE_SCREEN_H_
