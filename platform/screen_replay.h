// What the screen shows, kept as the bytes written to the terminal since the
// last clear ("\x1b[2J"), so that the console can draw the screen again after
// the process was stopped (Ctrl-Z) and continued: clear, cursor home, then
// these bytes, which leave the cursor where it was.
//
// The room is fixed.  Once more has been written since the last clear than
// fits, the oldest bytes are given up: what is kept is the newest part,
// starting at a line end or at an escape sequence, so that the replay never
// begins inside an escape sequence or inside a character (neither a line
// feed nor ESC is ever part of a Shift-JIS or UTF-8 character).  The screen's
// lower rows, which such long output has scrolled through, then come back
// as they were; text placed earlier at rows that nothing wrote over since
// may be missing.
//
// Contents() may be read by a signal handler that interrupted Record(): the
// console makes sure it is not (see PosixConsole).
#ifndef TQ_PLATFORM_SCREEN_REPLAY_H_
#define TQ_PLATFORM_SCREEN_REPLAY_H_

#include <array>
#include <cstddef>

namespace tq {

class ScreenReplay {
 public:
  static constexpr size_t kCapacity = 64 * 1024;
  // What is kept when the room is full: the newest three quarters at most.
  static constexpr size_t kKeptOnOverflow = kCapacity / 4 * 3;

  // Bytes as they go to the terminal.
  void Record(const char* bytes, size_t count);
  // The bytes since the last clear (the clear itself not among them).
  const char* Contents() const { return bytes_.data(); }
  size_t Size() const { return size_; }
  // True when bytes since the last clear were given up for room.
  bool Overflowed() const { return overflowed_; }

 private:
  void MakeRoom();

  std::array<char, kCapacity> bytes_{};
  size_t size_ = 0;
  size_t matched_ = 0;  // bytes of "\x1b[2J" seen so far
  bool overflowed_ = false;
  bool resync_ = false;  // waiting for a line end or escape to start from
};

}  // namespace tq

#endif  // TQ_PLATFORM_SCREEN_REPLAY_H_
