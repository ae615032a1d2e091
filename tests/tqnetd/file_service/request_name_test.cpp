// Mail file names: what a write and a listing accept, and their numbers.

#include <gtest/gtest.h>

#include <string>

#include "tests/tqnetd/file_service/file_service_fixture.h"
#include "platform/dos_names.h"
#include "tqnetd/file_service/request_name.h"

namespace tq::station {
namespace {

// Checks the mail name rules by calling the name functions directly, without a running service.
// Fixed tables pin what a write accepts, what a listing matches and which number a name stands
// for. Between them, a generated set of names holds the listing's matcher to the same answers as
// the general DOS pattern matcher.
TEST(MailNameTest, WhatAWriteAndAListingAccept) {
  struct Case {
    const char* name;
    bool writable;  // IsMailFileName
    bool matched;   // MatchesMailPattern
  };
  // A write needs one to three hex digits after the dot. A listing is wider: xyz and a name with
  // no dot match too, while four characters, a second dot or a space fail both.
  const Case cases[] = {
      {"MLBOXFIL.00a", true, true},  {"MLBOXFIL.FFF", true, true}, {"mlboxfil.7", true, true},
      {"MLBOXFIL.1234", false, false}, {"MLBOXFIL.xyz", false, true}, {"MLBOXFIL.", false, false},
      {"MLBOXFIL", false, true},     {"MLBOXFIL.a.b", false, false}, {"MLBOXFI.001", false, false},
      {"MAILMANG.BIN", false, false}, {"MLBOXFIL.0 1", false, false}, {"MLBOXFIL.-1", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsMailFileName(c.name), c.writable) << c.name;
    EXPECT_EQ(MatchesMailPattern(c.name), c.matched) << c.name;
  }
  EXPECT_TRUE(IsMailPattern("MLBOXFIL.*"));
  EXPECT_TRUE(IsMailPattern("mlboxfil.*"));
  EXPECT_FALSE(IsMailPattern("MLBOXFIL.*x"));
  EXPECT_FALSE(IsMailPattern("*.*"));
}

// A listing's test of a name agrees with the directory search's matching,
// for mail names and for names one byte away from one.
TEST(MailNameTest, ListingMatchesAsTheDirectorySearch) {
  static const char kBytes[] = "09afAFgG .*?~\x83\xe5/";
  // The literal's own terminator is dropped and one NUL is added on purpose, so that names with a
  // NUL inside are tried too.
  const std::string bytes = std::string(kBytes, sizeof kBytes - 1) + std::string(1, '\0');
  for (const char* prefix : {"MLBOXFIL.", "mlboxFIL.", "MLBOXFIL_", "MLBOXFI.."}) {
    for (char a : bytes) {
      for (char b : {'0', 'c', 'G', '.', '*'}) {
        for (char c : bytes) {
          const std::string name = std::string(prefix) + a + b + c;
          // The copy ends at the first NUL, as the DOS functions see it, while MatchesMailPattern
          // gets the full name and must still agree.
          const std::string text(name.c_str());
          const bool dos = FitsDosName(text.c_str()) && MatchesDosPattern("MLBOXFIL.*", text.c_str());
          EXPECT_EQ(MatchesMailPattern(name), dos) << name;
        }
      }
    }
  }
}

TEST(MailNameTest, NumbersAsTheClientReadsThem) {
  struct Case {
    const char* name;
    int number;
  };
  // Reading stops after three digits or at the first character that is not hex: 1G gives 1 and
  // fff1 gives 0xFFF. With no digit at all the result is -1.
  const Case cases[] = {
      {"MLBOXFIL.ABC", 0xABC}, {"MLBOXFIL.1", 1}, {"MLBOXFIL.XYZ", -1}, {"MLBOXFIL", -1},
      {"MLBOXFIL.1G", 1},      {"MLBOXFIL.00a.bak", 0x00A}, {"MLBOXFIL.fff1", 0xFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(MailNumberOf(c.name), c.number) << c.name;
  EXPECT_EQ(MailFileName(10), "MLBOXFIL.00a");
}

}  // namespace
}  // namespace tq::station
