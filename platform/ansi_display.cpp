/*
 * Passes output bytes through unchanged while a small matcher watches for the clear-screen escape.
 */
#include "platform/ansi_display.h"

namespace tq {
namespace {
constexpr char kClear[] = "\x1b[2J";
constexpr size_t kClearLength = sizeof kClear - 1;
}  // namespace

void AnsiDisplay::Adapt(const char* bytes, size_t count, std::string& out) {
  for (size_t i = 0; i < count; ++i) {
    char c = bytes[i];
    out.push_back(c);
    if (c == kClear[matched_]) {
      ++matched_;
    } else {
      // ESC occurs only at the start of the escape, so a mismatch can at most begin a new match.
      matched_ = (c == kClear[0]) ? 1 : 0;
    }
    if (matched_ == kClearLength) {
      out.append("\x1b[H");
      matched_ = 0;
    }
  }
}

}  // namespace tq
