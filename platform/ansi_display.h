// The program drives its screen with the escapes of the PC's ANSI display,
// where "\x1b[2J" clears the screen and also puts the cursor at row 1,
// column 1.  Today's terminals clear without moving the cursor, so the
// console adds the cursor home after every clear, also when the escape is
// split between two writes.
#ifndef TQ_PLATFORM_ANSI_DISPLAY_H_
#define TQ_PLATFORM_ANSI_DISPLAY_H_

#include <cstddef>
#include <string>

namespace tq {

class AnsiDisplay {
 public:
  // Appends bytes to out, with "\x1b[H" after each complete "\x1b[2J".
  void Adapt(const char* bytes, size_t count, std::string& out);

 private:
  size_t matched_ = 0;  // bytes of "\x1b[2J" seen so far
};

}  // namespace tq

#endif  // TQ_PLATFORM_ANSI_DISPLAY_H_
