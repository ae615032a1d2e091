#include "platform/screen_replay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tq {
namespace {

std::string Kept(const ScreenReplay& replay) { return std::string(replay.Contents(), replay.Size()); }

TEST(ScreenReplayTest, KeepsWhatWasWrittenSinceTheLastClear) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"nothing cleared yet", {"banner\r\n", "\x1b[5;1Hmenu"}, "banner\r\n\x1b[5;1Hmenu"},
      {"after one clear", {"old", "\x1b[2J\x1b[H", "new"}, "\x1b[Hnew"},
      {"the last of several clears", {"\x1b[2Ja\x1b[2Jb", "\x1b[2Jc"}, "c"},
      {"a clear split between writes", {"old\x1b[", "2", "Jnew"}, "new"},
      {"an escape that only starts like a clear", {"\x1b[2;3Hx", "\x1b[2"}, "\x1b[2;3Hx\x1b[2"},
      {"ESC ESC [2J is still a clear", {"a\x1b\x1b[2Jb"}, "b"},
      // Shift-JIS "ア" is 0x83 0x41: no byte of a character looks like ESC.
      {"double-byte text", {"\x1b[2J\x83\x41\x83\x41"}, "\x83\x41\x83\x41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenReplay replay;
    for (const std::string& w : c.writes) replay.Record(w.data(), w.size());
    EXPECT_EQ(Kept(replay), c.kept);
    EXPECT_FALSE(replay.Overflowed());
  }
}

// Lines of 80 bytes, numbered, as a long progress output writes them.
std::string NumberedLines(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    std::string line = "line " + std::to_string(i);
    line.resize(78, '.');
    out += line + "\r\n";
  }
  return out;
}

TEST(ScreenReplayTest, AnOverflowKeepsTheNewestWholeLines) {
  ScreenReplay replay;
  std::string all = "\x1b[2J" + NumberedLines(0, 2000);  // 160000 bytes after the clear
  // In uneven pieces, as the writes come.
  for (size_t at = 0; at < all.size(); at += 777) replay.Record(all.data() + at, std::min<size_t>(777, all.size() - at));
  ASSERT_TRUE(replay.Overflowed());
  std::string kept = Kept(replay);
  EXPECT_LE(kept.size(), ScreenReplay::kCapacity);
  EXPECT_GE(kept.size(), ScreenReplay::kKeptOnOverflow / 2) << "more than a few screens stay";
  ASSERT_EQ(kept.compare(0, 5, "line "), 0) << "the tail starts at a line's start: " << kept.substr(0, 90);
  ASSERT_EQ(all.compare(all.size() - kept.size(), kept.size(), kept), 0) << "the tail is the newest bytes, whole";

  // The next clear empties it again.
  replay.Record("\x1b[2Jnew", 7);
  EXPECT_EQ(Kept(replay), "new");
  EXPECT_FALSE(replay.Overflowed());
}

TEST(ScreenReplayTest, AnOverflowWithoutLineEndsStartsAtAnEscapeNeverInsideACharacter) {
  ScreenReplay replay;
  // Double-byte text with cursor movements, no line feed at all.
  std::string piece = "\x1b[3;1H";
  for (int i = 0; i < 20; ++i) piece += "\x83\x41";  // アアア...
  std::string all;
  while (all.size() < 3 * ScreenReplay::kCapacity) all += piece;
  replay.Record(all.data(), all.size());
  ASSERT_TRUE(replay.Overflowed());
  std::string kept = Kept(replay);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.compare(0, 6, "\x1b[3;1H"), 0);
  EXPECT_EQ(all.compare(all.size() - kept.size(), kept.size(), kept), 0);

  // With neither a line end nor an escape in the room: nothing of the text
  // is kept until one comes.
  ScreenReplay plain;
  std::string text;
  for (size_t i = 0; i < ScreenReplay::kCapacity; ++i) text += "\x83\x41";
  plain.Record(text.data(), text.size());
  EXPECT_EQ(Kept(plain), "");
  plain.Record("\x83\x41\r\nnext", 8);
  EXPECT_EQ(Kept(plain), "next");
  plain.Record("\x83", 1);
  plain.Record("\x41\x1b[1;1H", 7);
  EXPECT_EQ(Kept(plain), "next\x83\x41\x1b[1;1H");
}

}  // namespace
}  // namespace tq
