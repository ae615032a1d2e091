#include "platform/screen_replay.h"

#include <cstring>

namespace tq {
namespace {
constexpr char kClear[] = "\x1b[2J";
constexpr size_t kClearLength = sizeof kClear - 1;
}  // namespace

void ScreenReplay::Record(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char c = bytes[i];
    if (c == kClear[matched_]) {
      ++matched_;
    } else {
      matched_ = (c == kClear[0]) ? 1 : 0;
    }
    if (size_ == bytes_.size()) MakeRoom();
    if (resync_) {
      // After bytes were given up in the middle of a text: from the next
      // line (after its line feed) or escape on.
      if (c == '\n') resync_ = false;
      if (c != '\x1b') continue;
      resync_ = false;
    }
    bytes_[size_++] = c;
    if (matched_ == kClearLength) {
      // The screen is empty again: nothing before this (the clear included)
      // is needed to draw it.
      size_ = 0;
      matched_ = 0;
      overflowed_ = false;
      resync_ = false;
    }
  }
}

// Keeps the newest bytes, from the first line end (just after it) or escape
// (at it) among them.  With neither there, nothing is kept, and recording
// starts again at the next line end or escape.
void ScreenReplay::MakeRoom() {
  size_t cut = size_ - kKeptOnOverflow;
  while (cut < size_ && bytes_[cut] != '\n' && bytes_[cut] != '\x1b') ++cut;
  if (cut < size_ && bytes_[cut] == '\n') ++cut;
  if (cut == size_) resync_ = true;
  std::memmove(bytes_.data(), bytes_.data() + cut, size_ - cut);
  size_ -= cut;
  overflowed_ = true;
}

}  // namespace tq
