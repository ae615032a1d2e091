// The text tqsend sends: the terminal's text made into code page 932 with
// CR LF, or refused whole and named.
#include "tools/send/mail_text.h"

#include <string>

#include <gtest/gtest.h>

namespace tq {
namespace {

struct Converted {
  const char* name;
  std::string input;
  bool utf8;
  std::string text;
};

class ImportedText : public ::testing::TestWithParam<Converted> {};

TEST_P(ImportedText, BecomesTheMailText) {
  std::string text = "left over";
  TextProblem problem;
  ASSERT_TRUE(ImportMailText(GetParam().input, GetParam().utf8, text, problem)) << problem.what;
  EXPECT_EQ(text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ImportedText,
    ::testing::Values(
        // 件名：デモ / 明日 ("ソ" carries the trail byte 0x5C)
        Converted{"JapaneseLines", "\xe4\xbb\xb6\xe5\x90\x8d\xef\xbc\x9a\xe3\x83\x87\xe3\x83\xa2\n\xe3\x82\xbd\n", true,
                  "\x8c\x8f\x96\xbc\x81\x46\x83\x66\x83\x82\r\n\x83\x5c\r\n"},
        Converted{"CrLfStaysOne", "a\r\nb\n", true, "a\r\nb\r\n"},
        Converted{"NoLineEndAtTheEnd", "a\nb", true, "a\r\nb"},
        Converted{"BlankLinesAndALoneCr", "\n\na\rb\n", true, "\r\n\r\na\rb\r\n"},
        Converted{"ControlsPassAsTheyAre", "\x1b[1m\tx\n", true, "\x1b[1m\tx\r\n"},
        // Outside UTF-8 the bytes are the terminal's Shift-JIS already.
        Converted{"ShiftJisAsItStands", "\x83\x5c\x95\x5c\n\x82\xa0", false, "\x83\x5c\x95\x5c\r\n\x82\xa0"},
        Converted{"Empty", "", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refused {
  const char* name;
  std::string input;
  size_t line, column, offset;
  std::string what;
};

class RefusedText : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedText, IsNamedAndNothingIsKept) {
  std::string text;
  TextProblem problem;
  EXPECT_FALSE(ImportMailText(GetParam().input, true, text, problem));
  EXPECT_EQ(text, "");
  EXPECT_EQ(problem.line, GetParam().line);
  EXPECT_EQ(problem.column, GetParam().column);
  EXPECT_EQ(problem.offset, GetParam().offset);
  EXPECT_EQ(problem.what, GetParam().what);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RefusedText,
    ::testing::Values(
        // "日本" then a tab, then a character code page 932 lacks: column 4
        // counts characters, not bytes.
        Refused{"AnEmojiOnTheSecondLine", "ok\n\xe6\x97\xa5\xe6\x9c\xac\t\xf0\x9f\x98\x80!", 2, 4, 10,
                "the character '\xf0\x9f\x98\x80' (U+1F600) cannot be written in code page 932"},
        Refused{"AnInvalidByte", "ab\xff", 1, 3, 2, "the byte 0xFF is not UTF-8 text"},
        Refused{"ACharacterCutShortAtTheEnd", "x\n\xe3\x81", 2, 1, 2, "the byte 0xE3 is not UTF-8 text"},
        Refused{"AnOverlongForm", "\xc0\xaf", 1, 1, 0, "the byte 0xC0 is not UTF-8 text"},
        // A control character of Latin-1 has no place in code page 932 and
        // would not show between quotes.
        Refused{"AnInvisibleCharacter", "a\xc2\x85", 1, 2, 1, "the character (U+0085) cannot be written in code page 932"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DescribedProblem, SaysLineColumnAndByte) {
  TextProblem problem{3, 7, 40, "the byte 0xFF is not UTF-8 text"};
  EXPECT_EQ(DescribeProblem(problem), "line 3, column 7 (byte 40): the byte 0xFF is not UTF-8 text");
}

}  // namespace
}  // namespace tq
