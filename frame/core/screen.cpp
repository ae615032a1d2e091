#include "frame/core/screen.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/console.h"

namespace tq {
namespace {

// Formatted texts of the program stay well below this; a longer one is cut,
// never written past the buffer.
constexpr size_t kFormatBufferSize = 1024;

void WriteFormatted(bool direct, const char* format, va_list args) {
  char buffer[kFormatBufferSize];
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (length < 0) return;
  size_t count = static_cast<size_t>(length) < sizeof buffer ? static_cast<size_t>(length) : sizeof buffer - 1;
  if (direct) {
    TheConsole().WriteDirect(buffer, count);
  } else {
    TheConsole().WriteStdout(buffer, count);
  }
}

}  // namespace

void ClearScreen() { ConsoleText("\x1b[2J"); }

void MoveCursor(int16_t row, int16_t column) { ConsolePrintf("\x1b[%d;%dH", row, column); }

void SetWhiteText() { ConsoleText("\x1b[37m"); }

void ConsoleText(const char* text) { TheConsole().WriteDirect(text, std::strlen(text)); }

void ConsolePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(true, format, args);
  va_end(args);
}

void StdoutLine(const char* text) {
  TheConsole().WriteStdout(text, std::strlen(text));
  TheConsole().WriteStdout("\n", 1);
}

void StdoutText(const char* text) { TheConsole().WriteStdout(text, std::strlen(text)); }

void StdoutPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(false, format, args);
  va_end(args);
}

uint8_t WaitForKey() { return TheConsole().ReadKey(); }

}  // namespace tq
