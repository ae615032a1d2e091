/*
 * Checks how KeyDecoder turns a terminal's byte stream into the keys a PC program expects. Bytes
 * go in one at a time through Feed, and Timeout stands for the pause that settles whether an Esc
 * was typed alone. The decoder keeps its state between calls, so a result may depend on bytes fed
 * earlier.
 */
#include "platform/key_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace tq {
namespace {

// Feeds the bytes; a '|' in the input stands for the wait after an Esc
// passing without a byte ('|' itself is never typed in these cases).
std::string Decode(const std::string& input) {
  KeyDecoder decoder;
  std::string keys;
  // One call may yield no key byte, as inside a sequence, or more than one, so the count decides
  // how many are taken.
  auto take = [&keys](const KeyBytes& k) {
    for (size_t i = 0; i < k.count; ++i) keys.push_back(static_cast<char>(k.bytes[i]));
  };
  for (char c : input) {
    take(c == '|' ? decoder.Timeout() : decoder.Feed(static_cast<uint8_t>(c)));
  }
  return keys;
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct KeyCase {
  const char* name;
  std::string typed;
  std::string keys;
};

class KeyDecoderTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyDecoderTest, GivesKeysAsAPcKeyboard) {
  EXPECT_EQ(Decode(GetParam().typed), GetParam().keys);
}

// An ASCII byte after Esc is dropped together with it (AltKey), but Enter and the lead byte of a
// double-byte character are kept along with the Esc. A sequence cut off by the wait is dropped,
// and what follows is ordinary typing: "[" is gone and "5" is a key.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyDecoderTest,
    ::testing::Values(
        KeyCase{"Enter", "1\r", "1\r"},
        KeyCase{"LoneLineFeed", "1\n", "1\r"},
        KeyCase{"CrLfIsOneEnter", "1\r\n2", "1\r2"},
        KeyCase{"TwoLineFeeds", "\n\n", "\r\r"},
        KeyCase{"BackspaceKey", "ab\x7f", "ab\x08"},
        KeyCase{"CtrlH", "\x08", "\x08"},
        KeyCase{"LoneEsc", "\x1b|", "\x1b"},
        KeyCase{"EscTwice", "\x1b\x1b|", "\x1b\x1b"},
        KeyCase{"EscThenEnter", "\x1b\r", "\x1b\r"},
        KeyCase{"ArrowUp", "\x1b[A", ""},
        KeyCase{"ArrowThenKey", "\x1b[Dx", "x"},
        KeyCase{"CtrlRight", "\x1b[1;5C", ""},
        KeyCase{"Insert", "\x1b[2~", ""},
        KeyCase{"Delete", "\x1b[3~y", "y"},
        KeyCase{"F5", "\x1b[15~", ""},
        KeyCase{"F12", "\x1b[24~N", "N"},
        KeyCase{"Ss3F1", "\x1bOPq", "q"},
        KeyCase{"Ss3Home", "\x1bOH", ""},
        KeyCase{"LinuxConsoleF1", "\x1b[[Az", "z"},
        KeyCase{"AltKey", "\x1bxY", "Y"},
        KeyCase{"SequenceCutShort", "\x1b[|5", "5"},
        KeyCase{"ControlByteEndsSequence", "\x1b[1\r", "\r"},
        KeyCase{"EscEndsSequence", "\x1b[1\x1b|", "\x1b"},
        KeyCase{"DoubleByteAfterEsc", "\x1b\x82\xa0", "\x1b\x82\xa0"},
        KeyCase{"ShiftJisPassesUnchanged", "\x83\x65\x83\x4c", "\x83\x65\x83\x4c"},
        KeyCase{"BytesAroundSequences", "1\x1b[A2\x1bOB3", "123"}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(KeyDecoderStateTest, PendingOnlyInsideAnEscape) {
  KeyDecoder decoder;
  EXPECT_FALSE(decoder.Pending());
  decoder.Feed(0x1b);
  EXPECT_TRUE(decoder.Pending());
  decoder.Feed('[');
  EXPECT_TRUE(decoder.Pending());
  decoder.Feed('A');
  EXPECT_FALSE(decoder.Pending());
  EXPECT_EQ(decoder.Timeout().count, 0u);  // nothing left to give
}

}  // namespace
}  // namespace tq
