/*
 * Feeds scripted keys to LineInput through a FakeConsole and compares what comes back with literal
 * expectations. One table checks the returned key, the text left in the buffer and the standard
 * output echo. A second table compares the complete screen output, cursor moves included. A last
 * test looks at the raw buffer bytes when the display is kept. The keys are queued before the
 * call, and every script ends in a key from the terminator list in use, which is what lets
 * LineInput return.
 */
#include "frame/core/line_input.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

#include "tests/support/fake_console.h"

namespace tq {
namespace {

using testing::FakeConsole;

// LineInput gets no count for these lists, so 0xFF closes each of them and cannot itself serve as
// a terminator.
constexpr uint8_t kEnterOnly[] = {0x0D, 0xFF};
constexpr uint8_t kEscOrEnter[] = {0x1B, 0x0D, 0xFF};
constexpr uint8_t kMailListKeys[] = {'Q', 'q', 'N', 'n', 'B', 'b', 0x0D, 0xFF};

struct InputCase {
  const char* label;
  int16_t length;
  const uint8_t* terminators;
  std::string keys;
  uint16_t result;
  std::string text;  // the buffer up to its NUL
  // Differs from text after a backspace: "A\b\r" leaves an empty buffer, yet the echo still holds
  // the "A" that was written before.
  std::string echo;  // what reached standard output
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.label; }


class LineInputTest : public ::testing::TestWithParam<InputCase> {
 protected:
  FakeConsole console_;
};

TEST_P(LineInputTest, KeysGiveTextAndResult) {
  const InputCase& c = GetParam();
  console_.Type(c.keys);
  std::array<char, 64> buffer;
  // With every byte preset to '#', a field that was not closed with a NUL would show up as extra
  // characters in the text comparison.
  buffer.fill('#');
  EXPECT_EQ(LineInput(10, 5, c.length, c.terminators, buffer.data(), 0), c.result);
  EXPECT_EQ(std::string(buffer.data()), c.text);
  EXPECT_EQ(console_.StdoutOutput(), c.echo);
  // Ignored keys must be consumed too; a key left queued would mean that LineInput stopped early.
  EXPECT_EQ(console_.KeysLeft(), 0u);
}

// The length counts bytes, not characters. With length 3, "A" and one double-byte character fill
// the field, so the second pair is dropped whole. Some literals are split, as in "\x9f" "A",
// because a hex escape would otherwise take the following A as one more digit.
INSTANTIATE_TEST_SUITE_P(
    Keys, LineInputTest,
    ::testing::Values(
        InputCase{"TerminatorFirst", 3, kEnterOnly, "\r", 0x0D, "", ""},
        InputCase{"Text", 5, kEnterOnly, "Ab1 ~\r", 0x0D, "Ab1 ~", "Ab1 ~"},
        InputCase{"HalfWidthKatakana", 3, kEnterOnly, "\xb1\xdf\xa1\r", 0x0D, "\xb1\xdf\xa1", "\xb1\xdf\xa1"},
        InputCase{"LengthOneRefusesDoubleByte", 1, kEnterOnly, "\x88\x9f\r", 0x0D, "", ""},
        InputCase{"DoubleByteNeedsTwoFreeBytes", 3, kEnterOnly, "A\x88\x9f\x88\x9f\r", 0x0D, "A\x88\x9f",
                  "A\x88\x9f"},
        InputCase{"PrintableTerminator", 3, kMailListKeys, "1Q", 'Q', "1", "1"},
        InputCase{"LowerCaseTerminator", 3, kMailListKeys, "2n", 'n', "2", "2"},
        // Full-width 2 is 0x82 0x51, and 0x51 is Q.
        InputCase{"DoubleByteWithTerminatorTrail", 3, kMailListKeys, "\x82\x51", 0x8251, "", ""},
        InputCase{"Escape", 60, kEscOrEnter, "12\x1b", 0x1B, "12", "12"},
        InputCase{"BackspaceOnEmptyField", 3, kEnterOnly, "\b\r", 0x0D, "", ""},
        InputCase{"BackspaceRemovesTheOneByte", 3, kEnterOnly, "A\b\r", 0x0D, "", "A"},
        InputCase{"BackspaceRemovesADoubleByteCharacter", 5, kEnterOnly, "A\x88\x9f\b\r", 0x0D, "A",
                  "A\x88\x9f"},
        // The trail byte 0x9F is also a lead byte: the letter after it goes
        // alone, the character before it stays whole.
        InputCase{"BackspaceAfterLetterBehindDoubleByte", 5, kEnterOnly, "\x88\x9f" "A\b\r", 0x0D, "\x88\x9f",
                  "\x88\x9f" "A"},
        InputCase{"BackspaceTwice", 5, kEnterOnly, "\x88\x9f\x88\x9f\b\b\r", 0x0D, "", "\x88\x9f\x88\x9f"},
        InputCase{"TypingAfterBackspace", 3, kEnterOnly, "AB\bC\r", 0x0D, "AC", "ABC"},
        InputCase{"KeysAfterFullIgnored", 2, kEnterOnly, "ABCD\r", 0x0D, "AB", "AB"},
        InputCase{"ControlAndUnusedBytesIgnored", 3, kEnterOnly, "\x01\x7f\x80\xa0\xfd" "A\r", 0x0D, "A", "A"},
        InputCase{"LeadByteWithBadTrailIgnored", 3, kEnterOnly, "\x81\x20" "A\r", 0x0D, "A", "A"},
        // The key's low byte decides: a lead byte before 0x08 is a backspace.
        InputCase{"LeadByteBeforeBackspaceByte", 3, kEnterOnly, "AB\x81\x08\r", 0x0D, "A", "AB"}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return std::string(info.param.label); });

// What reaches the screen: the blanked field, the cursor before every key,
// the echo, and one space where a backspace removed a character.
struct ScreenCase {
  const char* label;
  int16_t length;
  int16_t keep_display;
  std::string keys;
  std::string output;  // both paths, in order
};
void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.label; }


class LineInputScreenTest : public ::testing::TestWithParam<ScreenCase> {
 protected:
  FakeConsole console_;
};

TEST_P(LineInputScreenTest, WritesExactly) {
  const ScreenCase& c = GetParam();
  console_.Type(c.keys);
  std::array<char, 64> buffer;
  buffer.fill('#');
  LineInput(10, 5, c.length, kEnterOnly, buffer.data(), c.keep_display);
  EXPECT_EQ(console_.Output(), c.output);
}

// Positions are row;column, while LineInput takes column 10 before row 5. In
// BackspaceAfterDoubleByte the "A" moves the cursor from 10 to 11 and the pair moves it to 13. The
// backspace then returns to 11, writes a single space although two columns were used, and goes
// back to 11.
INSTANTIATE_TEST_SUITE_P(
    Screens, LineInputScreenTest,
    ::testing::Values(
        ScreenCase{"BlanksTheField", 3, 0, "\r", "\x1b[5;10H   \x1b[5;10H"},
        ScreenCase{"KeepDisplayLeavesTheField", 1, 1, "\r", "\x1b[5;10H"},
        ScreenCase{"BackspaceOnEmptyWritesASpaceAtTheFirstColumn", 3, 0, "\b\r",
                   "\x1b[5;10H   \x1b[5;10H\x1b[5;10H \x1b[5;10H"},
        ScreenCase{"BackspaceAfterDoubleByte", 5, 0, "A\x88\x9f\b\r",
                   "\x1b[5;10H     \x1b[5;10H" "A\x1b[5;11H\x88\x9f\x1b[5;13H\x1b[5;11H \x1b[5;11H"},
        ScreenCase{"CursorStaysAfterTheLastByteWhenFull", 2, 0, "ABC\r",
                   "\x1b[5;10H  \x1b[5;10H" "A\x1b[5;11H" "B\x1b[5;12H\x1b[5;12H"},
        ScreenCase{"KeepDisplayThenTyping", 1, 1, "N\r", "\x1b[5;10HN\x1b[5;11H"}),
    [](const ::testing::TestParamInfo<ScreenCase>& info) { return std::string(info.param.label); });

TEST(LineInputBufferTest, KeepDisplayStillResetsTheBuffer) {
  FakeConsole console;
  std::array<char, 4> buffer = {'Y', 'E', 'S', '\0'};
  console.Type("\r");
  LineInput(47, 24, 3, kEnterOnly, buffer.data(), 1);
  // Keeping the display concerns the screen alone: the old "YES" is gone, with a NUL in front and
  // blanks in the two bytes behind it.
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(std::string(buffer.data() + 1, 2), "  ");
}

}  // namespace
}  // namespace tq
