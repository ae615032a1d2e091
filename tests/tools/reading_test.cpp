// What the tools read of a mail: its stamp as a date, and its text made fit
// for a terminal.
#include <string>

#include <gtest/gtest.h>

#include "tools/reading/stamp_text.h"
#include "tools/reading/terminal_text.h"
#include "wire/mail_header.h"

namespace tq {
namespace {

// Takes the seconds as the stamp stores them, in steps of two: 28 is 56 seconds, and 30 would be a
// 60th second, which the field can hold but a clock cannot.
PackedStamp Stamp(int year, int month, int day, int hour, int minute, int second_halves) {
  PackedStamp stamp;
  stamp.date = static_cast<uint16_t>((year - 1980) * 512 + month * 32 + day);
  stamp.time = static_cast<uint16_t>(hour * 2048 + minute * 32 + second_halves);
  return stamp;
}

TEST(StampText, NamesTheMomentOrSaysThereIsNone) {
  // 2107 is the last year that 7 bits from 1980 can reach. The impossible values still fit their
  // bit fields, so they arrive unchanged and must be found by range. The text then shows the raw
  // words: 29 February 2023 is 43 * 512 + 2 * 32 + 29 = 0x565D.
  const struct {
    PackedStamp stamp;
    std::string text;
  } cases[] = {
      {Stamp(2024, 5, 1, 12, 34, 28), "2024-05-01 12:34:56"},
      {Stamp(1980, 1, 1, 0, 0, 0), "1980-01-01 00:00:00"},
      {Stamp(2107, 12, 31, 23, 59, 29), "2107-12-31 23:59:58"},
      {Stamp(2024, 2, 29, 8, 0, 0), "2024-02-29 08:00:00"},
      {Stamp(2023, 2, 29, 8, 0, 0), "no date (time word 0x4000, date word 0x565D)"},
      {Stamp(2000, 2, 29, 8, 0, 0), "2000-02-29 08:00:00"},  // a leap year by its 400
      {Stamp(2100, 2, 29, 8, 0, 0), "no date (time word 0x4000, date word 0xF05D)"},
      {Stamp(2024, 4, 31, 8, 0, 0), "no date (time word 0x4000, date word 0x589F)"},
      {Stamp(2024, 0, 1, 8, 0, 0), "no date (time word 0x4000, date word 0x5801)"},
      {Stamp(2024, 13, 1, 8, 0, 0), "no date (time word 0x4000, date word 0x59A1)"},
      {Stamp(2024, 5, 0, 8, 0, 0), "no date (time word 0x4000, date word 0x58A0)"},
      {Stamp(2024, 5, 1, 24, 0, 0), "no date (time word 0xC000, date word 0x58A1)"},
      {Stamp(2024, 5, 1, 8, 60, 0), "no date (time word 0x4780, date word 0x58A1)"},
      {Stamp(2024, 5, 1, 8, 0, 30), "no date (time word 0x401E, date word 0x58A1)"},
      {PackedStamp{}, "no date (time word 0x0000, date word 0x0000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(StampText(c.stamp), c.text);
}

TEST(TerminalText, ShowsControlCharactersHarmlessly) {
  // A control is shown as "^" and the character 0x40 away from it: ESC 0x1B gives "[", and DEL
  // 0x7F gives "?". Tab and LF stay. A CR vanishes directly before an LF and is shown as ^M
  // elsewhere, so "\r\r\n" keeps one ^M.
  const struct {
    std::string sjis, shown;
  } cases[] = {
      {"a\x1b[2Jb\r\n", "a^[[2Jb\n"},
      {"bell\x07 del\x7f nul", std::string("bell^G del^? nul")},
      {std::string("\x00\x01\x1f", 3), "^@^A^_"},
      {"tab\tstays\n", "tab\tstays\n"},
      {"cr\ralone\r", "cr^Malone^M"},
      {"two\r\r\n", "two^M\n"},
      {"\x0b\x0c\x0e", "^K^L^N"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextForTerminal(c.sjis, false), c.shown);
    // These texts are plain ASCII, so the terminal's encoding must make no difference.
    EXPECT_EQ(TextForTerminal(c.sjis, true), c.shown);
  }
}

TEST(TerminalText, ConvertsForAUtf8TerminalAndKeepsShiftJisForAnother) {
  // ソフト表示 with ESC between: trail bytes 0x5C stay inside their characters.
  const std::string sjis = "\x83\x5c\x83\x74\x83\x67\x1b\x95\x5c\x8e\xa6\r\n";
  EXPECT_EQ(TextForTerminal(sjis, true), "\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88^[\xe8\xa1\xa8\xe7\xa4\xba\n");
  // ソ and 表 both end in byte 0x5C. The ESC between the words is still replaced here, while the
  // bytes of the characters around it stay as they were.
  EXPECT_EQ(TextForTerminal(sjis, false), "\x83\x5c\x83\x74\x83\x67^[\x95\x5c\x8e\xa6\n");
  // What code page 932 has no character for is one "?" each.
  EXPECT_EQ(TextForTerminal("a\x80" "b\x85\x40" "c\x82", true), "a?b?c?");
}

TEST(TerminalText, CaretControlsLeavesOtherBytesAlone) {
  // Works on text that is already UTF-8 and converts nothing: bytes from 0x80 up pass through,
  // while ESC and BEL become ^[ and ^G.
  EXPECT_EQ(CaretControls("/tmp/\xe6\x97\xa5\x1b]0;x\x07.txt"), "/tmp/\xe6\x97\xa5^[]0;x^G.txt");
}

}  // namespace
}  // namespace tq
