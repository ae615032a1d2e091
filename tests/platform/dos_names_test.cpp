#include "platform/dos_names.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  bool matches;
};

TEST(DosPatternTest, MatchesAsMsDosDoes) {
  const MatchCase cases[] = {
      {"MLBOXFIL.*", "MLBOXFIL.001", true},
      {"MLBOXFIL.*", "MLBOXFIL.TXT", true},
      {"MLBOXFIL.*", "MLBOXFIL", true},  // no extension at all
      {"MLBOXFIL.*", "mlboxfil.00a", true},
      {"mlboxfil.*", "MLBOXFIL.00A", true},
      {"MLBOXFIL.*", "MAILMANG.BIN", false},
      {"MLBOXFIL.*", "MLBOXFI.001", false},
      {"ED*.BAK", "EDAB12CD.BAK", true},
      {"ED*.BAK", "ed.bak", true},
      {"ED*.BAK", "EDAB12CD", false},
      {"ED*.BAK", "XED.BAK", false},
      {"ED*.BAK", "ED1.BAX", false},
      {"*.*", "README", true},
      {"*.*", "A.B", true},
      {"*", "README", true},
      {"*", "README.TXT", false},  // "*" alone leaves the extension blank
      {"A?C", "ABC", true},
      {"A?C", "AC", false},
      {"AB?", "AB", true},  // "?" also matches the padding
      {"A*Z.TXT", "ABCDEFGH.TXT", true},  // what follows "*" in a part is ignored
      {"TQPOST.CFG", "tqpost.cfg", true},
      {"TQPOST.CFG", "TQPOST.CF", false},
      {"MLBOXFIL.?", "MLBOXFIL.1", true},
      {"MLBOXFIL.?", "MLBOXFIL.001", false},
      {"", "A", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(MatchesDosPattern(c.pattern, c.name), c.matches) << c.pattern << " against " << c.name;
  }
}

TEST(DosPatternTest, SecondByteOfDoubleByteCharacterIsNotFolded) {
  // 0x82 0x61 and 0x82 0x41 are different characters; a plain ASCII fold
  // of the second byte would make them equal.
  EXPECT_FALSE(MatchesDosPattern("\x82\x61.TXT", "\x82\x41.TXT"));
  EXPECT_TRUE(MatchesDosPattern("\x82\x61.txt", "\x82\x61.TXT"));
}

struct NameCase {
  const char* name;
  bool fits;
  bool reportable;
};

TEST(DosNameTest, OnlyEightDotThreeNamesAreReported) {
  const NameCase cases[] = {
      {"MLBOXFIL.001", true, true},
      {"MLBOXFIL", true, true},
      {"A", true, true},
      {"A.B", true, true},
      {"mixedCas.txt", true, true},
      {"TOOLONGNAME.TXT", false, false},
      {"MLBOXFIL.0001", false, false},
      {"A.B.C", false, false},
      {"NAME.", false, false},
      {".", false, false},
      {"..", false, false},
      {"", false, false},
      {"WITH SPC", false, false},
      {"A+B", false, false},
      {"A\\B", false, false},
      {".profile", false, true},      // hidden: judged without its dot
      {".MLBOX.001", false, true},
      {".MLBOXFIL.001", false, false},  // 13 characters do not fit the name field
      {"..X", false, false},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(FitsDosName(c.name), c.fits) << c.name;
    EXPECT_EQ(IsReportableName(c.name), c.reportable) << c.name;
  }
}

TEST(DosNameTest, OrderIgnoresCaseThenBytes) {
  EXPECT_LT(CompareDosNames("a.txt", "B.TXT"), 0);
  EXPECT_GT(CompareDosNames("MLBOXFIL.00b", "MLBOXFIL.00A"), 0);
  EXPECT_LT(CompareDosNames("MLBOXFIL", "MLBOXFIL.000"), 0);
  // Names equal but for case still have a fixed order.
  EXPECT_NE(CompareDosNames("abc", "ABC"), 0);
  EXPECT_EQ(CompareDosNames("abc", "ABC") < 0, CompareDosNames("ABC", "abc") > 0);
}

}  // namespace
}  // namespace tq
