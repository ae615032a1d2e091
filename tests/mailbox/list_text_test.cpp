#include "mailbox/list_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace tq {
namespace {

// "テ" 0x83 0x65, "亜" 0x88 0x9F (its second byte looks like a first one),
// "ｱ" 0xB1 (half-width katakana: one byte).
const std::string kTe = "\x83\x65";
const std::string kA = "\x88\x9f";

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ListTextTest, ALastCharacterOfWhichOnlyTheFirstByteWasReadIsLeftOut) {
  struct Case {
    const char* what;
    std::string read;   // the first line as read, at most 30 bytes
    std::string shown;  // what is left to show
  };
  const std::vector<Case> cases = {
      {"straddling the last byte", std::string(29, 'x') + kTe[0], std::string(29, 'x')},
      {"ending exactly at the last byte", std::string(28, 'x') + kTe, std::string(28, 'x') + kTe},
      {"whole double-byte text", Repeat(kTe, 15), Repeat(kTe, 15)},
      {"second bytes that look like first ones", Repeat(kA, 15), Repeat(kA, 15)},
      {"after such a pair, odd", "x" + Repeat(kA, 14) + kA[0], "x" + Repeat(kA, 14)},
      {"half-width katakana", std::string(30, '\xb1'), std::string(30, '\xb1')},
      {"half-width katakana, then a first byte", std::string(29, '\xb1') + kTe[0], std::string(29, '\xb1')},
      {"ASCII", std::string(30, 'a'), std::string(30, 'a')},
      {"a short line with its line end", "\x83\x65\x83\x58\x83\x67\r\n", "\x83\x65\x83\x58\x83\x67\r\n"},
      {"a first byte before a line end stays", "x\x83\r\n", "x\x83\r\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<char, 80> buffer{};
    ASSERT_LT(c.read.size(), buffer.size());
    std::memcpy(buffer.data(), c.read.data(), c.read.size());
    EndBeforeSplitCharacter(buffer.data());
    EXPECT_EQ(std::string(buffer.data()), c.shown);
  }
}

}  // namespace
}  // namespace tq
