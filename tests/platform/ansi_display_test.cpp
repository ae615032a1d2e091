/*
 * Checks that the adapter adds a cursor-home escape behind each clear-screen escape and passes
 * other bytes unchanged, remembering a partly received escape between writes.
 */
#include "platform/ansi_display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tq {
namespace {

// Feeds the pieces one write each and returns what reaches the terminal.
std::string Feed(const std::vector<std::string>& writes) {
  AnsiDisplay display;
  std::string out;
  for (const std::string& w : writes) display.Adapt(w.data(), w.size(), out);
  return out;
}

TEST(AnsiDisplay, HomesTheCursorAfterEveryClear) {
  EXPECT_EQ(Feed({"\x1b[2J"}), "\x1b[2J\x1b[H");
  EXPECT_EQ(Feed({"a\x1b[2Jb\x1b[2J"}), "a\x1b[2J\x1b[Hb\x1b[2J\x1b[H");
}

TEST(AnsiDisplay, AClearSplitBetweenWritesIsStillFollowedByHome) {
  EXPECT_EQ(Feed({"\x1b[", "2", "J", "x"}), "\x1b[2J\x1b[Hx");
}

TEST(AnsiDisplay, OtherEscapesPassUnchanged) {
  EXPECT_EQ(Feed({"\x1b[24;55H\x1b[37m\x1b[2K"}), "\x1b[24;55H\x1b[37m\x1b[2K");
  // The second ESC starts a new sequence, so the clear behind it is still recognised.
  EXPECT_EQ(Feed({"\x1b\x1b[2J"}), "\x1b\x1b[2J\x1b[H");
}

}  // namespace
}  // namespace tq
