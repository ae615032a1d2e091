/*
 * Feeds terminal output to a ScreenModel and checks the text, positions and cursor it reports,
 * along with the converters between Shift-JIS and UTF-8. Each screen test starts from a fresh
 * model, writes to it through Feed, with Move building the cursor sequences, and reads the result
 * back. A model carries its state from one Feed to the next, so in tests that feed in stages each
 * step rests on the screen left by the step before. Rows and columns count from 1. Expected row
 * text is Shift-JIS whatever the input encoding, except where the UTF-8 readers are checked.
 */
#include "tests/harness/screen_model.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tq::harness {
namespace {

using namespace std::string_view_literals;

// Texts of the main menu, Shift-JIS.
// "★☆★　ＴＱ－ＮＥＴシステム　メールユーティリティ　ＭＳ－ＤＯＳ汎用版　☆★☆"
constexpr std::string_view kMenuTitle =
    "\x81\x9a\x81\x99\x81\x9a\x81\x40\x82\x73\x82\x70\x81\x7c\x82\x6d\x82\x64\x82\x73\x83\x56\x83\x58\x83\x65"
    "\x83\x80\x81\x40\x83\x81\x81\x5b\x83\x8b\x83\x86\x81\x5b\x83\x65\x83\x42\x83\x8a\x83\x65\x83\x42\x81\x40"
    "\x82\x6c\x82\x72\x81\x7c\x82\x63\x82\x6e\x82\x72\x94\xc4\x97\x70\x94\xc5\x81\x40\x81\x99\x81\x9a\x81\x99";
constexpr std::string_view kEntrySend = "\x82\x50\x81\x44\x83\x81\x81\x5b\x83\x8b\x82\xcc\x91\x97\x90\x4d";  // "１．メールの送信"
constexpr std::string_view kEntryUnread =
    "\x82\x51\x81\x44\x96\xa2\x93\xc7\x83\x81\x81\x5b\x83\x8b\x82\xf0\x93\xc7\x82\xde";  // "２．未読メールを読む"
constexpr std::string_view kEntrySaved =
    "\x82\x52\x81\x44\x95\xdb\x91\xb6\x83\x81\x81\x5b\x83\x8b\x82\xf0\x93\xc7\x82\xde";  // "３．保存メールを読む"
constexpr std::string_view kEntryEnd = "\x82\x4f\x81\x44\x8f\x49\x97\xb9";                  // "０．終了"
// "番号を指定しリターンキーを押して下さい。"
constexpr std::string_view kMenuPrompt =
    "\x94\xd4\x8d\x86\x82\xf0\x8e\x77\x92\xe8\x82\xb5\x83\x8a\x83\x5e\x81\x5b\x83\x93\x83\x4c\x81\x5b\x82\xf0"
    "\x89\x9f\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81\x42";
// 22 one-column characters: written at column 58 it ends at column 79, one short of the right
// edge, so it causes no wrap.
constexpr std::string_view kNewMail = "You have new mail(s) !";

constexpr std::string_view kKan = "\x8a\xbf";  // "漢"
constexpr std::string_view kJi = "\x8e\x9a";   // "字"

// Row and column are 1-based and go out unchecked, so a test can also aim outside the window on
// purpose.
std::string Move(int row, int column) { return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H"; }

// The bytes the program writes for its main menu: the direct console
// writes and the lines of standard output (whose "\n" the terminal turns
// into "\r\n"), in order, ending with the blanked choice field.
std::string MainMenuBytes(const std::vector<std::string>& titles) {
  std::string out = "\x1b[2J";
  // Exactly 13 line ends go out however many titles there are: missing ones become empty lines and
  // those past the 13th are dropped. After the clear has homed the cursor, this leaves it at the
  // start of row 14, where the menu title goes.
  for (int row = 0; row < 13; ++row) out += (row < static_cast<int>(titles.size()) ? titles[row] : "") + "\r\n";
  out += Move(14, 1) + std::string(kMenuTitle) + "\r\n";
  out += Move(16, 25) + std::string(kEntrySend) + "\r\n";
  out += Move(18, 25) + std::string(kEntryUnread) + "\r\n";
  out += Move(20, 25) + std::string(kEntrySaved) + "\r\n";
  out += Move(22, 25) + std::string(kEntryEnd) + "\r\n";
  // No line end follows the prompt, unlike the entries above it, because the cursor is next moved
  // by absolute position.
  out += Move(24, 15) + std::string(kMenuPrompt);
  out += Move(1, 58) + std::string(kNewMail);
  // The blank erases the one-column choice field and steps the cursor to column 56; the second
  // move brings it back to 55, where the user's answer will be typed.
  out += Move(24, 55) + " " + Move(24, 55);
  return out;
}

TEST(ScreenModel, MainMenuLandsWhereTheLayoutPutsIt) {
  ScreenModel screen;
  screen.Feed(MainMenuBytes({}));

  EXPECT_EQ(screen.RowText(14), kMenuTitle);
  EXPECT_TRUE(screen.HasTextAt(16, 25, kEntrySend));
  EXPECT_TRUE(screen.HasTextAt(18, 25, kEntryUnread));
  EXPECT_TRUE(screen.HasTextAt(20, 25, kEntrySaved));
  EXPECT_TRUE(screen.HasTextAt(22, 25, kEntryEnd));
  // RowText keeps leading blanks and drops trailing ones: an entry at column 25 comes back behind
  // 24 spaces, with nothing after it.
  EXPECT_EQ(screen.RowText(16), std::string(24, ' ') + std::string(kEntrySend));
  EXPECT_EQ(screen.RowTextUtf8(16), std::string(24, ' ') + "\xef\xbc\x91\xef\xbc\x8e\xe3\x83\xa1\xe3\x83\xbc"
                                                           "\xe3\x83\xab\xe3\x81\xae\xe9\x80\x81\xe4\xbf\xa1");
  // The prompt is 40 columns wide and ends just before the field.
  EXPECT_EQ(screen.TextAt(24, 15, 40), kMenuPrompt);
  EXPECT_EQ(screen.TextAt(24, 55, 1), " ");
  EXPECT_EQ(screen.Find(kMenuPrompt), (ScreenPosition{24, 15}));
  EXPECT_EQ(screen.Cursor(), (ScreenPosition{24, 55}));
  EXPECT_EQ(screen.RowText(1), std::string(57, ' ') + std::string(kNewMail));
  // Rows 2 and 13 received empty title lines, and rows 15, 17 and 23 had the cursor pass through
  // after a line end. Neither may leave text behind, and an empty row reads as an empty string.
  for (int row : {2, 13, 15, 17, 23, 25}) EXPECT_EQ(screen.RowText(row), "") << "row " << row;
}

TEST(ScreenModel, NewMailNoticeOverwritesTheFirstTitleRow) {
  ScreenModel screen;
  screen.Feed(MainMenuBytes({std::string(78, '-'), "second"}));

  // The 78 dashes fill columns 1-78. The notice replaces those from column 58 on and runs one
  // column past them, so 57 dashes remain in front of it.
  EXPECT_EQ(screen.RowText(1), std::string(57, '-') + std::string(kNewMail));
  EXPECT_EQ(screen.RowText(2), "second");
  EXPECT_EQ(screen.RowText(14), kMenuTitle);
}

// One input and the screen it must give. Only the rows listed are compared, so a case that must
// leave a row empty has to list it with an empty text.
struct FeedCase {
  const char* name;
  std::string_view input;
  std::vector<std::pair<int, std::string>> rows;  // row, expected text
  ScreenPosition cursor;
};

class ScreenFeed : public ::testing::TestWithParam<FeedCase> {};

// Every case is fed whole and then one byte at a time: sequences and
// characters split between writes must come out the same.
TEST_P(ScreenFeed, ShowsTheExpectedRowsAndCursor) {
  const FeedCase& c = GetParam();
  ScreenModel whole;
  whole.Feed(c.input);
  ScreenModel bytewise;
  // The view covers a single byte that is gone after this iteration, so the model has to keep any
  // unfinished sequence or character itself between calls.
  for (char byte : c.input) bytewise.Feed(std::string_view(&byte, 1));
  for (const ScreenModel* screen : {&whole, &bytewise}) {
    SCOPED_TRACE(screen == &whole ? "fed whole" : "fed byte by byte");
    for (const auto& [row, text] : c.rows) EXPECT_EQ(screen->RowText(row), text) << "row " << row << "\n" << screen->Dump();
    EXPECT_EQ(screen->Cursor(), c.cursor) << screen->Dump();
  }
}

// The cursor is where the next character would go: in "Tab", "a" is at column 1, the tab moves to
// 9, "b" lands there and the cursor ends at 10. In "LeadByteCutByControl" the pending lead byte
// becomes "?" at column 2 when the carriage return arrives, then "b" replaces "a". A literal is
// split after a hex escape when the next letter is a hex digit, which the escape would otherwise
// swallow. An input with a NUL inside needs the sv suffix, or it ends there.
const FeedCase kFeedCases[] = {
    {"Move", "\x1b[5;10HX", {{5, "         X"}, {1, ""}}, {5, 11}},
    {"MoveDefaultsHome", "abc\x1b[HX", {{1, "Xbc"}}, {1, 2}},
    {"MoveZerosCountAsOne", "\x1b[3;4H\x1b[0;0HX", {{1, "X"}, {3, ""}}, {1, 2}},
    {"MoveRowOnly", "\x1b[3HX", {{3, "X"}}, {3, 2}},
    {"MoveHeldAtTheEdges", "\x1b[99;200HX", {{25, std::string(79, ' ') + "X"}}, {25, 80}},
    {"MoveWithF", "\x1b[2;3fX", {{2, "  X"}}, {2, 4}},
    {"CarriageReturn", "abc\rX", {{1, "Xbc"}}, {1, 2}},
    {"LineFeedKeepsTheColumn", "ab\nc", {{1, "ab"}, {2, "  c"}}, {2, 4}},
    {"CarriageReturnLineFeed", "ab\r\ncd", {{1, "ab"}, {2, "cd"}}, {2, 3}},
    {"Backspace", "abc\b\bX", {{1, "aXc"}}, {1, 3}},
    {"BackspaceAtColumnOne", "\bX", {{1, "X"}}, {1, 2}},
    {"Tab", "a\tb", {{1, "a       b"}}, {1, 10}},
    {"ColoursIgnored", "\x1b[37mA\x1b[0;1;37mB\x1b[m", {{1, "AB"}}, {1, 3}},
    {"ClearHomes", "abc\x1b[5;5Hd\x1b[2JX", {{1, "X"}, {5, ""}}, {1, 2}},
    {"UnknownCsiIgnored", "A\x1b[?25lB\x1b[2KC\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18zD\x1b[1J",
     {{1, "ABCD"}}, {1, 5}},
    {"StringsIgnored", "A\x1b]0;title\x07" "B\x1b]2;x\x1b\\C\x1bPdata\x1b\\D", {{1, "ABCD"}}, {1, 5}},
    {"ShortEscapesIgnored", "A\x1b=B\x1b(BC\x1b#8D\x1b" "7E", {{1, "ABCDE"}}, {1, 6}},
    {"OtherControlsIgnored", "a\x07\x00\x7f" "b"sv, {{1, "ab"}}, {1, 3}},
    {"DoubleByteTakesTwoColumns", "\x82\xa0x", {{1, "\x82\xa0x"}}, {1, 4}},
    {"HalfWidthKatakanaTakesOne", "\xb1\xb1x", {{1, "\xb1\xb1x"}}, {1, 4}},
    {"LeadByteCutByControl", "a\x82\rb", {{1, "b?"}}, {1, 2}},
    {"LeadByteWithoutTrail", "\x82 x", {{1, "? x"}}, {1, 4}},
    {"ScrollAtTheBottom", "top\x1b[25;1Hbottom\n", {{1, ""}, {24, "bottom"}, {25, ""}}, {25, 7}},
};

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ScreenFeed, ::testing::ValuesIn(kFeedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenModel, WrapsAfterTheLastColumnWithoutABlankLine) {
  ScreenModel screen;
  screen.Feed(std::string(80, 'a'));
  // The 80th character does not move the cursor on: the wrap waits until another character is
  // printed.
  EXPECT_EQ(screen.Cursor(), (ScreenPosition{1, 80}));
  screen.Feed("b");
  EXPECT_EQ(screen.RowText(1), std::string(80, 'a'));
  EXPECT_EQ(screen.RowText(2), "b");

  ScreenModel line_end;
  // The carriage return cancels the waiting wrap, so the line feed leads to row 2. Wrapping at
  // once would put "b" on row 3 with a blank row between.
  line_end.Feed(std::string(80, 'a') + "\r\nb");
  EXPECT_EQ(line_end.RowText(2), "b") << line_end.Dump();
  EXPECT_EQ(line_end.Cursor(), (ScreenPosition{2, 2}));
}

// A window of 40 x 10 wraps at column 40, scrolls at row 10 and holds the
// cursor inside; grown to 80 x 25 it keeps what it showed and has room.
TEST(ScreenModel, ASmallWindowWrapsAndScrollsAtItsOwnEdges) {
  ScreenModel screen;
  // The arguments are rows, then columns.
  screen.Resize(10, 40);
  screen.Feed(std::string(45, 'a'));
  EXPECT_EQ(screen.RowText(1), std::string(40, 'a'));
  EXPECT_EQ(screen.RowText(2), std::string(5, 'a'));
  screen.Feed(Move(24, 70) + "z");
  // The move to 24,70 is held at the corner 10,40. The "z" fills that cell and leaves a wrap
  // waiting, so the cursor still reads column 40.
  EXPECT_EQ(screen.Cursor(), (ScreenPosition{10, 40})) << screen.Dump();
  EXPECT_EQ(screen.RowText(10), std::string(39, ' ') + "z");
  screen.Feed("\r\nlast");
  // The line feed on row 10 scrolls the window, so the five characters that had wrapped to row 2
  // are now row 1.
  EXPECT_EQ(screen.RowText(1), std::string(5, 'a')) << "scrolled by one row";
  EXPECT_EQ(screen.RowText(10), "last");
  EXPECT_EQ(screen.RowText(11), "") << "nothing below the window";

  screen.Resize(25, 80);
  EXPECT_EQ(screen.RowText(10), "last");
  screen.Feed(Move(24, 70) + "y");
  EXPECT_TRUE(screen.HasTextAt(24, 70, "y")) << screen.Dump();
}

TEST(ScreenModel, ShrinkingCutsWhatLiesOutsideAndAWideCharacterAcrossTheEdge) {
  ScreenModel screen;
  // The wide character takes columns 40 and 41. A width of 40 cuts off its right half, and the
  // left half must then be blanked too, since half a character cannot be shown.
  screen.Feed(Move(1, 40) + std::string(kKan) + "b" + Move(20, 1) + "gone");
  screen.Resize(10, 40);
  EXPECT_EQ(screen.RowText(1), "") << screen.Dump();
  screen.Resize(25, 80);
  EXPECT_EQ(screen.RowText(1), "") << "what was cut does not come back";
  EXPECT_EQ(screen.RowText(20), "");
}

// The input bytes differ by encoding, but both cases are checked against the same Shift-JIS text.
struct WideCase {
  ScreenEncoding encoding;
  std::string_view wide;  // "漢" in that encoding
};

class WideWrap : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideWrap, WideCharacterAtColumn79FitsAndTheNextWraps) {
  ScreenModel screen(GetParam().encoding);
  // The character fills columns 79 and 80 and leaves a wrap waiting, which "x" then carries out.
  screen.Feed(Move(1, 79) + std::string(GetParam().wide) + "x");
  EXPECT_TRUE(screen.HasTextAt(1, 79, kKan)) << screen.Dump();
  EXPECT_EQ(screen.RowText(2), "x");
  EXPECT_EQ(screen.Cursor(), (ScreenPosition{2, 2}));
}

TEST_P(WideWrap, WideCharacterAtColumn80GoesToTheNextRow) {
  ScreenModel screen(GetParam().encoding);
  // One column is too few for the character, so column 80 stays blank and both halves go to
  // columns 1 and 2 of the next row, with "x" at 3.
  screen.Feed(Move(1, 80) + std::string(GetParam().wide) + "x");
  EXPECT_EQ(screen.RowText(1), "") << screen.Dump();
  EXPECT_EQ(screen.RowText(2), std::string(kKan) + "x");
  EXPECT_EQ(screen.Cursor(), (ScreenPosition{2, 4}));
}

INSTANTIATE_TEST_SUITE_P(Encodings, WideWrap,
                         ::testing::Values(WideCase{ScreenEncoding::kShiftJis, "\x8a\xbf"},
                                           WideCase{ScreenEncoding::kUtf8, "\xe6\xbc\xa2"}),
                         [](const auto& info) {
                           return std::string(info.param.encoding == ScreenEncoding::kUtf8 ? "Utf8" : "ShiftJis");
                         });

TEST(ScreenModel, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  ScreenModel screen;
  screen.Feed(std::string(kKan) + std::string(kJi));  // columns 1-2 and 3-4
  // Columns 2 to 4 are read. A right half whose left half lies outside the range comes back as one
  // blank.
  EXPECT_EQ(screen.TextAt(1, 2, 3), " " + std::string(kJi));  // the range starts on a right half

  screen.Feed(Move(1, 2) + "x");  // right half of the first
  EXPECT_EQ(screen.RowText(1), " x" + std::string(kJi));
  screen.Feed(Move(1, 3) + "y");  // left half of the second
  EXPECT_EQ(screen.RowText(1), " xy");
  // Columns 2 and 3 held "x" and "y", and both give way to the two halves.
  screen.Feed(Move(1, 2) + std::string(kKan));  // a wide one across both
  EXPECT_EQ(screen.RowText(1), " " + std::string(kKan));
}

TEST(ScreenModel, ScrollsAtTheBottomRow) {
  ScreenModel screen;
  for (int row = 1; row <= 25; ++row) screen.Feed(Move(row, 1) + "r" + std::to_string(row));
  screen.Feed("\r\n");
  EXPECT_EQ(screen.RowText(1), "r2");
  EXPECT_EQ(screen.RowText(24), "r25");
  EXPECT_EQ(screen.RowText(25), "");
  EXPECT_EQ(screen.Cursor(), (ScreenPosition{25, 1}));

  // A wrap from the bottom right corner scrolls as well.
  screen.Feed(Move(25, 80) + "XY");
  // The earlier line feed had put "r25" on row 24. Printing "Y" after the filled corner scrolls
  // once more, taking it to row 23 and the "X" row to 24.
  EXPECT_EQ(screen.RowText(23), "r25");
  EXPECT_EQ(screen.RowText(24), std::string(79, ' ') + "X");
  EXPECT_EQ(screen.RowText(25), "Y");
}

TEST(ScreenModel, Utf8InputGivesBothEncodings) {
  // "あa★ｱ漢", then a malformed byte, then "é" (not in code page 932).
  const std::string utf8 = "\xe3\x81\x82" "a\xe2\x98\x85\xef\xbd\xb1\xe6\xbc\xa2\xff" "b\xc3\xa9";
  ScreenModel whole(ScreenEncoding::kUtf8);
  whole.Feed(utf8);
  ScreenModel bytewise(ScreenEncoding::kUtf8);
  for (char byte : utf8) bytewise.Feed(std::string_view(&byte, 1));
  for (const ScreenModel* screen : {&whole, &bytewise}) {
    // あ and 漢 take two columns; a, ★ (ambiguous), ｱ, the bad byte, b and é one.
    EXPECT_EQ(screen->Cursor(), (ScreenPosition{1, 11}));
    // Byte length and column count differ here: ★ is one column but two Shift-JIS bytes. The
    // malformed byte and é both turn into "?", while the UTF-8 text below keeps é and shows U+FFFD
    // for the bad byte.
    EXPECT_EQ(screen->RowText(1), "\x82\xa0" "a\x81\x9a\xb1\x8a\xbf?b?");
    EXPECT_EQ(screen->RowTextUtf8(1), "\xe3\x81\x82" "a\xe2\x98\x85\xef\xbd\xb1\xe6\xbc\xa2\xef\xbf\xbd" "b\xc3\xa9");
    EXPECT_EQ(screen->TextAt(1, 6, 2), kKan);
    EXPECT_EQ(screen->Find(kKan), (ScreenPosition{1, 6}));
  }
}

TEST(ScreenModel, FindMatchesWholeCharactersOnly) {
  ScreenModel screen;
  // "メ[" is 83 81 5b: the trail byte and "[" look like "ー" (81 5b).
  // "ソ" is 83 5c: its trail byte looks like "\".
  screen.Feed(Move(3, 1) + "\x83\x81[" + Move(4, 1) + "\x83\x5c" + Move(5, 1) + std::string(kKan) + std::string(kJi) +
              "abc");
  // A plain byte search would find this pair at the second byte of row 3, across the border
  // between two characters.
  EXPECT_EQ(screen.Find("\x81\x5b"), std::nullopt);
  EXPECT_EQ(screen.Find("["), (ScreenPosition{3, 3}));
  EXPECT_EQ(screen.Find("\\"), std::nullopt);
  EXPECT_FALSE(screen.HasTextAt(4, 1, "\x83"));  // half a character
  EXPECT_EQ(screen.Find("abc"), (ScreenPosition{5, 5}));
  EXPECT_EQ(screen.Find(kJi), (ScreenPosition{5, 3}));
  EXPECT_FALSE(screen.HasTextAt(5, 4, kJi));  // it starts at column 3

  screen.Feed(Move(2, 9) + "abc");  // an earlier row wins
  EXPECT_EQ(screen.Find("abc"), (ScreenPosition{2, 9}));
}

TEST(ScreenModel, DumpShowsEveryRowAsUtf8WithItsNumber) {
  ScreenModel screen;
  screen.Feed(Move(2, 3) + "\x82\xa0");
  std::string dump = screen.Dump();
  EXPECT_NE(dump.find("cursor at row 2, column 5"), std::string::npos) << dump;
  // Row numbers are padded to two places, and trailing blanks are dropped as in RowText. The two
  // leading spaces are columns 1 and 2.
  EXPECT_NE(dump.find("\n 2|  \xe3\x81\x82\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\n25|\n"), std::string::npos) << dump;
}

TEST(TextConversion, UnconvertibleBytesBecomeQuestionMarks) {
  const std::pair<std::string_view, std::string_view> kToUtf8[] = {
      {"a\x82\xa0" "b", "a\xe3\x81\x82" "b"},
      {"a\x85\x40" "b", "a?b"},  // an unassigned double-byte code
      {"a\x82", "a?"},            // cut after a lead byte
  };
  // A bad sequence gives one "?" for the whole of it, not one per byte, and conversion goes on
  // with the next character: 85 40 followed by "b" becomes "?b".
  for (const auto& [sjis, utf8] : kToUtf8) EXPECT_EQ(ShiftJisToUtf8(sjis), utf8);
  const std::pair<std::string_view, std::string_view> kToSjis[] = {
      {"\xe3\x81\x82", "\x82\xa0"},
      {"x\xc3\xa9y", "x?y"},      // é
      {"x\xe3\x81", "x?"},        // cut
      {"\xf0\x9f\x98\x80z", "?z"},  // an emoji: one "?" for four bytes
  };
  for (const auto& [utf8, sjis] : kToSjis) EXPECT_EQ(Utf8ToShiftJis(utf8), sjis);
}

}  // namespace
}  // namespace tq::harness
