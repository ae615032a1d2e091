/*
 * Checks conversion between Shift-JIS and UTF-8 in both directions, and how the character set of
 * the user's locale is detected. The table tests push whole inputs through a new converter and
 * flush it, while the split test keeps one converter over several calls to show that an incomplete
 * character waits inside it. The locale tests change LC_ALL for the whole process, so their
 * fixture saves the value beforehand and puts it back.
 */
#include "platform/text_converter.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace tq {
namespace {

using Direction = TextConverter::Direction;

// テキスト in Shift-JIS and in UTF-8.
const std::string kTextSjis = "\x83\x65\x83\x4c\x83\x58\x83\x67";
const std::string kTextUtf8 = "\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88";

// The flush matters for input that ends inside a character: a lone lead byte such as 0x82 is held
// by Convert and comes out as "?" when flushed. A new converter per call keeps such leftovers out
// of the next case.
std::string ConvertAll(Direction direction, const std::string& input) {
  TextConverter converter(direction);
  EXPECT_TRUE(converter.Ready());
  std::string out;
  converter.Convert(input.data(), input.size(), out);
  converter.Flush(out);
  return out;
}

struct ConversionCase {
  std::string input;
  std::string output;
};

TEST(TextConverterTest, ShiftJisToUtf8) {
  const ConversionCase cases[] = {
      {kTextSjis, kTextUtf8},
      {"\x1b[2J\x1b[1;58H  You\\~\r\n", "\x1b[2J\x1b[1;58H  You\\~\r\n"},  // ASCII stays ASCII
      {"\xc3\xbd\xc4", "\xef\xbe\x83\xef\xbd\xbd\xef\xbe\x84"},           // half-width ﾃｽﾄ
      {"a\xff" "b", "a?b"},                                              // no such byte
      {"\x85\x40z", "?z"},                                               // unassigned pair: one "?"
      {"\x82", "?"},                                                     // lead byte left alone at the end
  };
  for (const ConversionCase& c : cases) EXPECT_EQ(ConvertAll(Direction::kCp932ToUtf8, c.input), c.output);
}

TEST(TextConverterTest, Utf8ToShiftJis) {
  const ConversionCase cases[] = {
      {kTextUtf8, kTextSjis},
      {"1\r\x1b", "1\r\x1b"},
      {"\xe3\x81\x82", "\x82\xa0"},                 // あ
      {"x\xf0\x9f\x98\x80y", "x?y"},                // an emoji has no Shift-JIS form
      {"\xff", "?"},                                // not UTF-8
  };
  for (const ConversionCase& c : cases) EXPECT_EQ(ConvertAll(Direction::kUtf8ToCp932, c.input), c.output);
}

TEST(TextConverterTest, CharacterSplitBetweenWritesConvertsWhole) {
  TextConverter converter(Direction::kCp932ToUtf8);
  std::string out;
  converter.Convert(kTextSjis.data(), 3, out);  // テ and the lead byte of キ
  EXPECT_EQ(out, "\xe3\x83\x86");
  EXPECT_TRUE(converter.HasPending());
  // Output is appended, so out still begins with the three bytes of the first call and can be
  // compared with the whole text.
  converter.Convert(kTextSjis.data() + 3, kTextSjis.size() - 3, out);
  EXPECT_EQ(out, kTextUtf8);
  EXPECT_FALSE(converter.HasPending());

  TextConverter typed(Direction::kUtf8ToCp932);
  std::string keys;
  for (char c : kTextUtf8) typed.Convert(&c, 1, keys);  // one byte at a time, as keys come
  EXPECT_EQ(keys, kTextSjis);
}

TEST(TextConverterTest, Utf8CodesetNames) {
  for (const char* yes : {"UTF-8", "utf8", "UTF8", "utf-8"}) EXPECT_TRUE(IsUtf8Codeset(yes)) << yes;
  // The element type is spelled out because a braced list mixing string literals with nullptr has
  // no single type to deduce.
  for (const char* no : std::initializer_list<const char*>{"ANSI_X3.4-1968", "EUC-JP", "SHIFT_JIS", "", nullptr}) EXPECT_FALSE(IsUtf8Codeset(no));
}

}  // namespace
}  // namespace tq

namespace tq {
namespace {

class LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* value = getenv("LC_ALL");
    // Unset and empty are kept apart, so that TearDown removes a variable that was not there and
    // does not set it to "".
    had_value_ = value != nullptr;
    // Copied, because the pointer from getenv may not outlive the setenv calls in the tests.
    if (had_value_) saved_ = value;
  }
  void TearDown() override {
    if (had_value_) {
      setenv("LC_ALL", saved_.c_str(), 1);
    } else {
      unsetenv("LC_ALL");
    }
  }
  bool had_value_ = false;
  std::string saved_;
};

TEST_F(LocaleTest, UserLocaleDecidesAndTheProgramLocaleStays) {
  // A null locale asks for the current setting without changing it. The answer is copied since
  // later setlocale calls may overwrite it.
  std::string before = std::setlocale(LC_CTYPE, nullptr);
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_TRUE(LocaleUsesUtf8());
  setenv("LC_ALL", "C", 1);
  EXPECT_FALSE(LocaleUsesUtf8());
  EXPECT_EQ(std::string(std::setlocale(LC_CTYPE, nullptr)), before);
}

TEST_F(LocaleTest, ALocaleTheSystemDoesNotHaveIsToldApart) {
  struct Case {
    const char* value;
    bool installed;
    bool utf8;
  };
  // The first name ends in UTF-8 but is not installed, so utf8 must be false there: the name alone
  // does not decide.
  for (const Case& c : {Case{"xx_YY.UTF-8", false, false}, Case{"C.UTF-8", true, true}, Case{"C", true, false}}) {
    SCOPED_TRACE(c.value);
    setenv("LC_ALL", c.value, 1);
    UserLocale locale = ProbeUserLocale();
    EXPECT_EQ(locale.installed, c.installed);
    EXPECT_EQ(locale.utf8, c.utf8);
    EXPECT_EQ(std::string(RequestedLocaleName()), c.value);
  }
}

}  // namespace
}  // namespace tq
