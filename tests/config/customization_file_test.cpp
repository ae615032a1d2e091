/*
 * Checks how TQPOST.CFG is found, read and judged by running ReadCustomizationFile on prepared
 * files and then comparing global results and console text. Most tests put a file into a
 * MemoryFileSystem through the fixture, call Read(), which turns a ProgramExit into a status, and
 * look at EditorCommand, PagerCommand, TitleLines and MachineTable. Those globals outlive a test,
 * so the fixtures free the three heap blocks before and after it. Parameterized suites cover
 * single lines, missing settings, overlong lines, search places and failing allocations. The last
 * fixture repeats the search with real directories, changing the process's PATH and current
 * directory and restoring them afterwards.
 */
#include "config/customization_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/machine_table.h"
#include "platform/host_path.h"
#include "platform/program_exit.h"
#include "tests/support/fake_console.h"
#include "tests/support/memory_file_system.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/program_exit_guard.h"

namespace tq {
namespace {

using testing::FakeConsole;
using testing::MemoryFileSystem;
using testing::ProgramExitGuard;

// "ユーザーカスタマイズ用定義ファイル名作成用メモリーアロケーションエラーです。\n"
constexpr char kPathMemory[] = "\x83\x86\x81\x5b\x83\x55\x81\x5b\x83\x4a\x83\x58\x83\x5e\x83\x7d\x83\x43\x83\x59\x97\x70\x92\xe8\x8b\x60\x83\x74\x83\x40\x83\x43\x83\x8b\x96\xbc\x8d\xec\x90\xac\x97\x70\x83\x81\x83\x82\x83\x8a\x81\x5b\x83\x41\x83\x8d\x83\x50\x81\x5b\x83\x56\x83\x87\x83\x93\x83\x47\x83\x89\x81\x5b\x82\xc5\x82\xb7\x81\x42\n";
// "ユーザーカスタマイズ用定義ファイルが見つかりません。処理を中断します。\n"
constexpr char kNotFound[] = "\x83\x86\x81\x5b\x83\x55\x81\x5b\x83\x4a\x83\x58\x83\x5e\x83\x7d\x83\x43\x83\x59\x97\x70\x92\xe8\x8b\x60\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x8c\xa9\x82\xc2\x82\xa9\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x42\x8f\x88\x97\x9d\x82\xf0\x92\x86\x92\x66\x82\xb5\x82\xdc\x82\xb7\x81\x42\n";
// "ユーザーカスタマイズ用定義ファイル解析用メモリーアロケーションエラーです。\n"
constexpr char kLineMemory[] = "\x83\x86\x81\x5b\x83\x55\x81\x5b\x83\x4a\x83\x58\x83\x5e\x83\x7d\x83\x43\x83\x59\x97\x70\x92\xe8\x8b\x60\x83\x74\x83\x40\x83\x43\x83\x8b\x89\xf0\x90\xcd\x97\x70\x83\x81\x83\x82\x83\x8a\x81\x5b\x83\x41\x83\x8d\x83\x50\x81\x5b\x83\x56\x83\x87\x83\x93\x83\x47\x83\x89\x81\x5b\x82\xc5\x82\xb7\x81\x42\n";
// "メニュータイトル用メモリーアロケーションエラーです。\n"
constexpr char kTitleMemory[] = "\x83\x81\x83\x6a\x83\x85\x81\x5b\x83\x5e\x83\x43\x83\x67\x83\x8b\x97\x70\x83\x81\x83\x82\x83\x8a\x81\x5b\x83\x41\x83\x8d\x83\x50\x81\x5b\x83\x56\x83\x87\x83\x93\x83\x47\x83\x89\x81\x5b\x82\xc5\x82\xb7\x81\x42\n";
// "エディタ指定のメモリーアロケーションエラーです。\n"
constexpr char kEditorMemory[] = "\x83\x47\x83\x66\x83\x42\x83\x5e\x8e\x77\x92\xe8\x82\xcc\x83\x81\x83\x82\x83\x8a\x81\x5b\x83\x41\x83\x8d\x83\x50\x81\x5b\x83\x56\x83\x87\x83\x93\x83\x47\x83\x89\x81\x5b\x82\xc5\x82\xb7\x81\x42\n";
// "ページャ指定のメモリーアロケーションエラーです。\n"
constexpr char kPagerMemory[] = "\x83\x79\x81\x5b\x83\x57\x83\x83\x8e\x77\x92\xe8\x82\xcc\x83\x81\x83\x82\x83\x8a\x81\x5b\x83\x41\x83\x8d\x83\x50\x81\x5b\x83\x56\x83\x87\x83\x93\x83\x47\x83\x89\x81\x5b\x82\xc5\x82\xb7\x81\x42\n";
// "エディタ指定が未設定です。"
constexpr char kNoEditor[] = "\x83\x47\x83\x66\x83\x42\x83\x5e\x8e\x77\x92\xe8\x82\xaa\x96\xa2\x90\xdd\x92\xe8\x82\xc5\x82\xb7\x81\x42";
// "ページャ指定が未設定です。"
constexpr char kNoPager[] = "\x83\x79\x81\x5b\x83\x57\x83\x83\x8e\x77\x92\xe8\x82\xaa\x96\xa2\x90\xdd\x92\xe8\x82\xc5\x82\xb7\x81\x42";
// "マシン情報が未設定です。"
constexpr char kNoMachine[] = "\x83\x7d\x83\x56\x83\x93\x8f\xee\x95\xf1\x82\xaa\x96\xa2\x90\xdd\x92\xe8\x82\xc5\x82\xb7\x81\x42";
// "ユーザーカスタマイズ用定義ファイルの定義をして下さい。"
constexpr char kDefine[] = "\x83\x86\x81\x5b\x83\x55\x81\x5b\x83\x4a\x83\x58\x83\x5e\x83\x7d\x83\x43\x83\x59\x97\x70\x92\xe8\x8b\x60\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcc\x92\xe8\x8b\x60\x82\xf0\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81\x42";
// "ユーザーカスタマイズ用定義ファイルの次の行は正しくないため無視します。"
constexpr char kRejected[] = "\x83\x86\x81\x5b\x83\x55\x81\x5b\x83\x4a\x83\x58\x83\x5e\x83\x7d\x83\x43\x83\x59\x97\x70\x92\xe8\x8b\x60\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcc\x8e\x9f\x82\xcc\x8d\x73\x82\xcd\x90\xb3\x82\xb5\x82\xad\x82\xc8\x82\xa2\x82\xbd\x82\xdf\x96\xb3\x8e\x8b\x82\xb5\x82\xdc\x82\xb7\x81\x42";

constexpr char kWorkDirectory[] = "\\work";
// Has to equal kWorkDirectory plus a backslash and the file name, because the reader builds the
// name it opens from the current directory. If the two drift apart, ReadFile's text is not found
// and the tests that use it end with status -1.
constexpr char kWorkFile[] = "\\work\\TQPOST.CFG";
// The three settings, none of them on machine 0 to 14.
constexpr char kComplete[] = "EDITOR=BASEED\r\nPAGGER=BASEPG\r\nM15=BASE;Z:\\\r\n";

// Adds the CR LF line end. Cases about a bare line feed or a last line without an end spell out
// their text instead of using this.
std::string Line(const std::string& text) { return text + "\r\n"; }

// Returns the three blocks to the program's heap and clears the pointers, so a second call does
// nothing and the next read starts without old results. MachineTable is not reset here; the reader
// has to do that itself, which EveryMachineIsUndefinedBeforeTheFileIsTaken checks.
void FreeTables() {
  if (EditorCommand != nullptr) HeapFree(EditorCommand);
  if (PagerCommand != nullptr) HeapFree(PagerCommand);
  if (TitleLines != nullptr) HeapFree(TitleLines);
  EditorCommand = nullptr;
  PagerCommand = nullptr;
  TitleLines = nullptr;
}

// Builds the string from a C string, so the comparison ends at the first zero byte and ignores
// whatever the array holds behind it.
std::string Name(size_t entry) { return MachineTable[entry].name.data(); }
std::string Path(size_t entry) { return MachineTable[entry].path.data(); }
// Dereferences TitleLines, so it may be called only after a read that returned normally;
// FreeTables leaves the pointer null.
std::string Title(size_t row) { return (*TitleLines)[row].data(); }

class CustomizationFileTest : public ::testing::Test {
 protected:
  // PATH is removed so that a TQPOST.CFG lookup depends on the fake current directory alone; a
  // test that wants a PATH search sets the variable afterwards. The old value is copied first,
  // since the pointer from getenv need not stay valid once the environment changes.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    if (path != nullptr) saved_path_ = path;
    unsetenv("PATH");
    files_.SetCurrentDirectory(kWorkDirectory);
    FreeTables();
  }
  void TearDown() override {
    // Cancels a failure planned by a memory test, so that the count does not carry over into the
    // next test. Allocations are counted from 1, so 0 names none of them.
    FailHeapAllocation(0);
    FreeTables();
    if (saved_path_) setenv("PATH", saved_path_->c_str(), 1);
  }

  // The exit status when the reader ended the program.
  std::optional<int16_t> Read() {
    // The program's exit arrives here as a ProgramExit exception instead of ending the test
    // process. An empty result therefore means that the reader returned normally, which is
    // different from an exit with status 0.
    try {
      ReadCustomizationFile();
    } catch (const ProgramExit& exit) {
      return exit.status;
    }
    return std::nullopt;
  }

  // Puts the text where the search looks first, in the current directory, and then reads it.
  std::optional<int16_t> ReadFile(const std::string& text) {
    files_.AddFile(kWorkFile, text);
    return Read();
  }

  FakeConsole console_;
  ProgramExitGuard exit_guard_;
  MemoryFileSystem files_;
  // Empty when PATH was not set at all, which is not the same as a PATH set to an empty string.
  std::optional<std::string> saved_path_;
};

// One line after a complete set of settings, and what it gives.
struct LineCase {
  // Becomes part of the test's name, so it must be unique within the suite and made of letters,
  // digits or underscores.
  const char* label;
  std::string line;
  std::string editor;  // EditorCommand afterwards
  std::string pager;   // PagerCommand afterwards
  int entry;           // the one entry of 0-14 it defines, -1 for none
  std::string name;
  std::string path;
  bool rejected;       // reported as a line that is not taken
};
// GoogleTest finds this overload by argument type and prints the label in its messages; without it
// a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.label; }


// The fixture already derives from ::testing::Test, so the parameter support comes from
// WithParamInterface; TestWithParam would bring in Test a second time.
class LineTableTest : public CustomizationFileTest, public ::testing::WithParamInterface<LineCase> {};

// Puts the line under test behind kComplete, so that the read succeeds even if the line is
// rejected or ignored. A value that still reads BASEED or BASEPG then proves that the line left
// that setting alone.
TEST_P(LineTableTest, LineGivesItsValue) {
  const LineCase& c = GetParam();
  // Stops the test here when the reader ended the program, because the pointers dereferenced below
  // may then be null.
  ASSERT_EQ(ReadFile(std::string(kComplete) + c.line), std::nullopt) << console_.StdoutOutput();
  EXPECT_EQ(std::string(EditorCommand->data()), c.editor);
  EXPECT_EQ(std::string(PagerCommand->data()), c.pager);
  // Entry 15 is left out because kComplete defines it; it is checked on its own below. Going
  // through 0 to 14 also catches a line that lands in the wrong entry.
  for (int16_t i = 0; i < 15; ++i) {
    if (i == c.entry) {
      ASSERT_TRUE(MachineDefined(i));
      EXPECT_EQ(Name(i), c.name);
      EXPECT_EQ(Path(i), c.path);
    } else {
      EXPECT_FALSE(MachineDefined(i)) << "entry " << i;
    }
  }
  EXPECT_EQ(Name(15), "BASE");
  // A rejected line is reported without its line end. For a line that has none, find_first_of
  // gives npos and substr keeps the whole text.
  std::string shown = c.line.substr(0, c.line.find_first_of("\r\n"));
  std::string report = std::string(kRejected) + "\n" + shown + "\n";
  EXPECT_EQ(console_.StdoutOutput(), c.rejected ? report : "");
}

// The longest path that still fits: 78 bytes, the backslash the reader appends and the closing
// zero make 80. One more 'p' leaves no room for the backslash, so that line is rejected.
const std::string k78(78, 'p');

// After EDITOR or PAGGER a run of blanks and "=" is skipped, possibly an empty one, so "EDITORX"
// gives "X". After M and its digits one byte is dropped whatever it is: "M1PC01;A:\" gives entry 1
// the name "C01", and "Memo=X;Y" has no digits, so it goes to entry 0, loses the "e" and is named
// "mo=X". The first semicolon ends the name, and the path gets a backslash unless it ends in one.
// 65537 is 1 modulo 65536, so a number cut to 16 bits would wrongly define entry 1.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineTableTest,
    ::testing::Values(
        LineCase{"EditorEquals", Line("EDITOR=MYED"), "MYED", "BASEPG", -1, "", "", false},
        LineCase{"EditorLowerCaseBlank", Line("editor MYED"), "MYED", "BASEPG", -1, "", "", false},
        LineCase{"EditorEqualsAndBlanks", Line("EDITOR = = MYED"), "MYED", "BASEPG", -1, "", "", false},
        LineCase{"EditorGlued", Line("EDITORX"), "X", "BASEPG", -1, "", "", false},
        LineCase{"EditorIndented", Line(" \tEdItOr=ED ARGS "), "ED ARGS ", "BASEPG", -1, "", "", false},
        LineCase{"Pager", Line("PAGGER\t=MYPG"), "BASEED", "MYPG", -1, "", "", false},
        LineCase{"Machine", Line("M1=PC01;A:\\MAIL"), "BASEED", "BASEPG", 1, "PC01", "A:\\MAIL\\", false},
        LineCase{"MachineSpaced", Line("M1 = PC01;A:\\MAIL\\"), "BASEED", "BASEPG", 1, "PC01", "A:\\MAIL\\", false},
        LineCase{"MachineNoDigits", Line("M=PC01;A:\\"), "BASEED", "BASEPG", 0, "PC01", "A:\\", false},
        LineCase{"BlankIsTheSeparator", Line("M 1=PC01;A:\\"), "BASEED", "BASEPG", 0, "1=PC01", "A:\\", false},
        LineCase{"SeparatorAlwaysDropped", Line("M1PC01;A:\\"), "BASEED", "BASEPG", 1, "C01", "A:\\", false},
        LineCase{"BlanksAroundSemicolon", Line("M2=PC02 ; B:\\MAIL"), "BASEED", "BASEPG", 2, "PC02 ", " B:\\MAIL\\", false},
        LineCase{"EmptyPath", Line("M3=PC03;"), "BASEED", "BASEPG", 3, "PC03", "\\", false},
        LineCase{"LowerCaseM", Line("m14=pc14;C:\\X"), "BASEED", "BASEPG", 14, "pc14", "C:\\X\\", false},
        LineCase{"MemoIsAMachineLine", Line("Memo=X;Y"), "BASEED", "BASEPG", 0, "mo=X", "Y\\", false},
        LineCase{"EmptyName", Line("M4=;D:\\"), "BASEED", "BASEPG", 4, "", "D:\\", false},
        LineCase{"SemicolonInPath", Line("M5=N;a;b"), "BASEED", "BASEPG", 5, "N", "a;b\\", false},
        LineCase{"CommentAfterBlanks", Line("  ;EDITOR=NO"), "BASEED", "BASEPG", -1, "", "", false},
        LineCase{"OtherLineIgnored", Line("XEDITOR=NO"), "BASEED", "BASEPG", -1, "", "", false},
        LineCase{"BareLineFeed", "EDITOR=LF\nM6=PC06;E:\\M\n", "LF", "BASEPG", 6, "PC06", "E:\\M\\", false},
        LineCase{"NoLineEndAtTheEnd", "M7=PC07;F:\\M", "BASEED", "BASEPG", 7, "PC07", "F:\\M\\", false},
        LineCase{"LongestName", Line("M8=ABCDEFGH;G:\\"), "BASEED", "BASEPG", 8, "ABCDEFGH", "G:\\", false},
        LineCase{"LongestPath", Line("M9=N;" + k78), "BASEED", "BASEPG", 9, "N", k78 + "\\", false},
        LineCase{"LongestCommand", Line("EDITOR=" + std::string(127, 'e')), std::string(127, 'e'), "BASEPG", -1,
                 "", "", false},
        // Outside the file's limits: rejected, nothing changes.
        LineCase{"NumberAbove15", Line("M16=PC16;A:\\"), "BASEED", "BASEPG", -1, "", "", true},
        LineCase{"HugeNumber", Line("M65537=PC;A:\\"), "BASEED", "BASEPG", -1, "", "", true},
        LineCase{"NameTooLong", Line("M1=ABCDEFGHI;A:\\"), "BASEED", "BASEPG", -1, "", "", true},
        LineCase{"NoSemicolon", Line("M1=PC01 A:\\"), "BASEED", "BASEPG", -1, "", "", true},
        LineCase{"PathTooLongForItsBackslash", Line("M1=N;" + k78 + "p"), "BASEED", "BASEPG", -1, "", "", true},
        LineCase{"CommandTooLong", Line("EDITOR=" + std::string(128, 'e')), "BASEED", "BASEPG", -1, "", "",
                 true}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.label); });

// The second line fails on its name, 11 bytes where 8 are the limit. Its path would be fine, so
// the check on Path(1) shows that a bad line is not taken in part.
TEST_F(CustomizationFileTest, RejectedMachineLineLeavesTheEarlierEntry) {
  ASSERT_EQ(ReadFile(std::string(kComplete) + Line("M1=PC01;A:\\") + Line("M1=TOOLONGNAME;B:\\")), std::nullopt);
  EXPECT_EQ(Name(1), "PC01");
  EXPECT_EQ(Path(1), "A:\\");
}

// A repeated setting is no error: the last EDITOR line wins, and a second line for the same
// machine replaces both its name and its path.
TEST_F(CustomizationFileTest, LaterLinesReplaceEarlierOnes) {
  ASSERT_EQ(ReadFile(Line("EDITOR=FIRST") + Line("PAGGER=P") + Line("M2=OLD;A:\\") + Line("EDITOR=SECOND") +
                     Line("M2=NEW;B:\\")),
            std::nullopt);
  EXPECT_STREQ(EditorCommand->data(), "SECOND");
  EXPECT_EQ(Name(2), "NEW");
  EXPECT_EQ(Path(2), "B:\\");
}

// Which settings are missing and what is written for them.
struct MissingCase {
  // Used as the test's name, so the same limits hold as for the label in LineCase.
  const char* label;
  std::string file;
  std::string output;
};
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.label; }


class MissingSettingsTest : public CustomizationFileTest, public ::testing::WithParamInterface<MissingCase> {};

// The messages come in a fixed order, editor, pager, machine, whatever the order of lines in the
// file, followed by the request to define the file. The exit status is -1 however many settings
// are missing.
TEST_P(MissingSettingsTest, EachMissingSettingIsNamedThenTheRunEnds) {
  EXPECT_EQ(ReadFile(GetParam().file), -1);
  EXPECT_EQ(console_.StdoutOutput(), GetParam().output);
}

// The last case shows the order of output: M20 is above 15, so its line is reported while the file
// is being read, and the missing machine is named only after the end of the file.
INSTANTIATE_TEST_SUITE_P(
    Settings, MissingSettingsTest,
    ::testing::Values(
        MissingCase{"CommentsOnly", Line("; a comment") + Line(";EDITOR=X") + Line(";M1=A;B"),
                    std::string(kNoEditor) + "\n" + kNoPager + "\n" + kNoMachine + "\n" + kDefine + "\n"},
        MissingCase{"EmptyFile", "", std::string(kNoEditor) + "\n" + kNoPager + "\n" + kNoMachine + "\n" + kDefine + "\n"},
        MissingCase{"PagerOnly", Line("EDITOR=E") + Line("M1=A;B"), std::string(kNoPager) + "\n" + kDefine + "\n"},
        MissingCase{"MachineOnly", Line("EDITOR=E") + Line("PAGGER=P"), std::string(kNoMachine) + "\n" + kDefine + "\n"},
        // A line that is not taken does not count as its setting.
        MissingCase{"OnlyMachineLineRejected", Line("EDITOR=E") + Line("PAGGER=P") + Line("M20=A;B"),
                    std::string(kRejected) + "\nM20=A;B\n" + kNoMachine + "\n" + kDefine + "\n"}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.label); });

// After the T, blanks and tabs are skipped, then two bytes whatever they are, normally "= ". In
// "TAB" those two are "A" and "B", so the row is empty but still used up, and the next title goes
// to row 3.
TEST_F(CustomizationFileTest, TitleRowsTakeTheTextAfterTheTwoSkippedBytes) {
  std::string file = kComplete;
  file += Line("T = first");
  file += Line("t\t \t= second");  // blanks and tabs, then "= "
  file += Line("TAB");             // the two skipped bytes are the whole text
  // Longer than a row: 80 bytes are cut to the 78 that a row holds.
  file += Line("T = " + std::string(80, 'x'));
  // One byte short of a full row, so a plain copy of 78 bytes would take the carriage return along
  // as the last one.
  file += Line("T = " + std::string(77, 'y'));
  file += Line("   T = indented");
  ASSERT_EQ(ReadFile(file), std::nullopt);
  EXPECT_EQ(Title(0), "first");
  EXPECT_EQ(Title(1), "second");
  EXPECT_EQ(Title(2), "");
  EXPECT_EQ(Title(3), std::string(78, 'x'));
  EXPECT_EQ(Title(4), std::string(77, 'y'));  // ends at its line end
  EXPECT_EQ(Title(5), "indented");
  for (size_t row = 0; row < kTitleRows; ++row) {
    // Index 78 is the byte behind the longest title. It must stay zero even in a full row, or the
    // text would run on past the row.
    EXPECT_EQ((*TitleLines)[row][78], '\0');
    EXPECT_EQ(Title(row).find_first_of("\r\n"), std::string::npos);
  }
  // The six title lines fill rows 0 to 5; rows without a line must be empty strings, not leftover
  // heap contents.
  for (size_t row = 6; row < kTitleRows; ++row) EXPECT_EQ(Title(row), "");
}

// Row 0 must still hold "row1" at the end, so a title line for which no row is left may neither
// wrap around to the start nor overwrite the last row.
TEST_F(CustomizationFileTest, FourteenthTitleLineIsIgnored) {
  std::string file = kComplete;
  for (int i = 1; i <= 14; ++i) file += Line("T = row" + std::to_string(i));
  ASSERT_EQ(ReadFile(file), std::nullopt);
  for (size_t row = 0; row < kTitleRows; ++row) EXPECT_EQ(Title(row), "row" + std::to_string(row + 1));
}

// Nothing follows the T, not even the two bytes that are normally skipped. The skip has to stop at
// the end of the text instead of stepping over its closing zero.
TEST_F(CustomizationFileTest, TitleAtTheEndOfAFileWithoutLineEndStaysInsideTheLine) {
  ASSERT_EQ(ReadFile(std::string(kComplete) + "T"), std::nullopt);
  EXPECT_EQ(Title(0), "");
}

TEST_F(CustomizationFileTest, TitleIsCutAtACharacterBoundary) {
  // "あ" is 0x82 0xA0: a row never ends in the first half of it.
  std::string file = kComplete;
  // 77 bytes and the two of the character make 79, one more than a row holds. A cut at 78 would
  // leave a lone 0x82, so the whole character is dropped and 77 bytes remain.
  file += Line("T = " + std::string(77, 'x') + "\x82\xa0" "z");
  // 76 and 2 make exactly 78, so the character is kept and only the "z" falls away.
  file += Line("T = " + std::string(76, 'y') + "\x82\xa0" "z");
  ASSERT_EQ(ReadFile(file), std::nullopt);
  EXPECT_EQ(Title(0), std::string(77, 'x'));
  EXPECT_EQ(Title(1), std::string(76, 'y') + "\x82\xa0");
}

// Lines longer than the reader's 511 bytes, and lines just within them.  A
// line is read whole: nothing of it past byte 511 becomes a line of its
// own.  Each case is followed by a probe line (unless it ends the file),
// which must be read as the line it is.
struct LongLineCase {
  const char* label;
  std::string line;
  // False for cases that must end the file, where a further line would give the tested line a
  // successor.
  bool probe;            // "M3=NEXT;N:\" follows
  std::string editor;    // EditorCommand afterwards
  int entry;             // the one entry of 0-14 besides the probe's it defines, -1 for none
  std::string name;
  std::string path;
  std::string title;     // title row 0
  std::string shown;     // the line as reported rejected; empty: no report
};
void PrintTo(const LongLineCase& c, std::ostream* os) { *os << c.label; }

class LongLineTest : public CustomizationFileTest, public ::testing::WithParamInterface<LongLineCase> {};

// Checks two things at once: what the long line itself gives, and that reading resumes at the
// right place behind it. If the rest of the line were not skipped, it would show up as an extra
// machine or title; if too much were skipped, entry 3 from the probe line would be missing.
TEST_P(LongLineTest, ALongLineIsOneLine) {
  const LongLineCase& c = GetParam();
  std::string file = std::string(kComplete) + c.line;
  if (c.probe) file += Line("M3=NEXT;N:");
  ASSERT_EQ(ReadFile(file), std::nullopt) << console_.StdoutOutput();
  EXPECT_EQ(std::string(EditorCommand->data()), c.editor);
  for (int16_t i = 0; i < 15; ++i) {
    if (i == c.entry) {
      ASSERT_TRUE(MachineDefined(i));
      EXPECT_EQ(Name(i), c.name);
      EXPECT_EQ(Path(i), c.path);
    } else if (i == 3 && c.probe) {
      ASSERT_TRUE(MachineDefined(3)) << "the line after it is read as a line";
      EXPECT_EQ(Name(3), "NEXT");
      EXPECT_EQ(Path(3), "N:\\");
    } else {
      // Entry 2 is the one to watch here, since a leftover piece beginning with kEvil would define
      // it.
      EXPECT_FALSE(MachineDefined(i)) << "entry " << i << " name " << Name(i);
    }
  }
  EXPECT_EQ(Title(0), c.title);
  // The rest of a long title in these cases begins with "t", which is itself the start of a title
  // line, so a reader that took the rest as a new line would fill row 1.
  EXPECT_EQ(Title(1), "") << "the rest of a long title is no title of its own";
  EXPECT_EQ(console_.StdoutOutput(), c.shown.empty() ? "" : std::string(kRejected) + "\n" + c.shown + "\n");
}

// A valid machine line of 13 bytes, placed in the part of a long line that does not fit the
// buffer. Entry 2 becomes defined if that part is ever read as a line.
const std::string kEvil = "M2=EVIL;/evil";

// The filler lengths put the boundary at a chosen byte: ";" and 510 "c" are 511 bytes, so kEvil
// starts exactly where a second piece would. "M5=", 498 blanks, "PC05;/m5" and CR LF are 3 + 498 +
// 8 + 2 = 511 and are taken; with 499 blanks the line is rejected, although just its line feed is
// left over. Long comments are dropped silently and long titles are cut, while other long lines
// are reported with at most their first 511 bytes. In the last case that report loses the final
// "6".
INSTANTIATE_TEST_SUITE_P(
    Lines, LongLineTest,
    ::testing::Values(
        // 540 bytes of comment with a machine line from byte 511 on.
        LongLineCase{"LongCommentHidingAMachineLine", Line(";" + std::string(510, 'c') + kEvil + std::string(14, 'e')),
                     true, "BASEED", -1, "", "", "", ""},
        LongLineCase{"LongCommentAtTheEnd", ";" + std::string(510, 'c') + kEvil, false, "BASEED", -1, "", "", "",
                     ""},
        LongLineCase{"LongTitleHidingAMachineLine", Line("T = " + std::string(520, 't') + kEvil), true, "BASEED",
                     -1, "", "", std::string(78, 't'), ""},
        LongLineCase{"LongTitleOverTwoPieces", Line("T = " + std::string(1100, 't')), true, "BASEED", -1, "", "",
                     std::string(78, 't'), ""},
        LongLineCase{"LongEditorLine", Line("EDITOR=" + std::string(504, 'e') + kEvil), true, "BASEED", -1, "",
                     "", "", "EDITOR=" + std::string(504, 'e')},
        // Blanks and "=" may run on, but no setting reaches past byte 511.
        LongLineCase{"LongEditorLineWithAShortValue", Line("EDITOR" + std::string(510, '=') + "vi"), true,
                     "BASEED", -1, "", "", "", "EDITOR" + std::string(505, '=')},
        LongLineCase{"LongMachineLine", Line("M4=PC04;/" + std::string(502, 'p') + kEvil), true, "BASEED", -1,
                     "", "", "", "M4=PC04;/" + std::string(502, 'p')},
        LongLineCase{"LongBlankLineHidingAMachineLine", Line(std::string(520, ' ') + kEvil), true, "BASEED", -1,
                     "", "", "", std::string(511, ' ')},
        // 511 bytes with the line end: whole in the buffer.
        LongLineCase{"MachineLineOf511Bytes", Line("M5=" + std::string(498, ' ') + "PC05;/m5"), true, "BASEED", 5,
                     "PC05", "/m5\\", "", ""},
        LongLineCase{"EditorLineOf511Bytes", Line("EDITOR" + std::string(499, '=') + "myed"), true, "myed", -1, "",
                     "", "", ""},
        // 512 bytes: the line feed is the one byte beyond.
        LongLineCase{"MachineLineOf512Bytes", Line("M5=" + std::string(499, ' ') + "PC05;/m5"), true, "BASEED", -1,
                     "", "", "", "M5=" + std::string(499, ' ') + "PC05;/m5"},
        LongLineCase{"CommentOf512Bytes", Line(";" + std::string(496, 'c') + kEvil), true, "BASEED", -1, "", "",
                     "", ""},
        // The last line, without a line end.
        LongLineCase{"LastLineWithoutLineEnd", "M6=PC06;/m6", false, "BASEED", 6, "PC06", "/m6\\", "", ""},
        LongLineCase{"LastLineOf511BytesWithoutLineEnd", "M6=" + std::string(500, ' ') + "PC06;/m6", false,
                     "BASEED", 6, "PC06", "/m6\\", "", ""},
        LongLineCase{"LastLineOf512BytesWithoutLineEnd", "M6=" + std::string(501, ' ') + "PC06;/m6", false,
                     "BASEED", -1, "", "", "", "M6=" + std::string(501, ' ') + "PC06;/m"}),
    [](const ::testing::TestParamInfo<LongLineCase>& info) { return std::string(info.param.label); });

TEST_F(CustomizationFileTest, EveryMachineIsUndefinedBeforeTheFileIsTaken) {
  // Plays the part of a name left over from an earlier read. The file does not mention entry 4, so
  // the reader must clear the table before it takes any line.
  MachineTable[4].name[0] = 'X';
  ASSERT_EQ(ReadFile(kComplete), std::nullopt);
  for (int16_t i = 0; i < 15; ++i) EXPECT_FALSE(MachineDefined(i));
  EXPECT_TRUE(MachineDefined(15));
}

// Where the file is looked for and under which name it is opened.
struct SearchCase {
  const char* label;
  std::string current_directory;
  // Without a value PATH stays unset, as SetUp left it; this is a different case from a PATH with
  // empty entries.
  std::optional<std::string> path_variable;
  std::vector<std::string> existing;
  std::string opened;  // empty: not found
};
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.label; }


class SearchTest : public CustomizationFileTest, public ::testing::WithParamInterface<SearchCase> {};

// All existing files get the same contents, so the settings cannot tell which one was read; the
// list of opened names does. It must hold exactly one name, which shows that the search ends at
// the first hit.
TEST_P(SearchTest, FirstExistingFileIsOpened) {
  const SearchCase& c = GetParam();
  files_.SetCurrentDirectory(c.current_directory);
  if (c.path_variable) setenv("PATH", c.path_variable->c_str(), 1);
  for (const std::string& name : c.existing) files_.AddFile(name, kComplete);
  std::optional<int16_t> status = Read();
  if (c.opened.empty()) {
    EXPECT_EQ(status, -1);
    // kNotFound already ends in a line feed and the output has one more, so an empty line follows
    // the message. The texts for missing settings carry no line feed of their own.
    EXPECT_EQ(console_.StdoutOutput(), std::string(kNotFound) + "\n");
    EXPECT_TRUE(files_.Opened().empty());
    return;
  }
  EXPECT_EQ(status, std::nullopt) << console_.StdoutOutput();
  ASSERT_EQ(files_.Opened().size(), 1u);
  EXPECT_EQ(files_.Opened()[0], c.opened);
  EXPECT_EQ(files_.OpenFiles(), 0u) << "the file is closed after reading";
  EXPECT_STREQ(EditorCommand->data(), "BASEED");
}

// A backslash is put between directory and name unless the directory ends in a slash or a
// backslash, hence the mixed "/etc/tq\TQPOST.CFG". In "::/opt" the two empty entries would give
// "\TQPOST.CFG", which exists in that case as a trap and must not be opened. For the limit, the
// leading backslash, kMaxHostPath - 13 letters and the 11 bytes of "\TQPOST.CFG" make kMaxHostPath
// - 1, leaving one byte for the closing zero; one letter more is too long.
INSTANTIATE_TEST_SUITE_P(
    Places, SearchTest,
    ::testing::Values(
        SearchCase{"CurrentDirectory", "\\home\\u", std::nullopt, {"\\home\\u\\TQPOST.CFG"}, "\\home\\u\\TQPOST.CFG"},
        SearchCase{"RootDirectory", "\\", std::nullopt, {"\\TQPOST.CFG"}, "\\TQPOST.CFG"},
        SearchCase{"DriveRoot", "A:\\", std::nullopt, {"A:\\TQPOST.CFG"}, "A:\\TQPOST.CFG"},
        SearchCase{"CurrentDirectoryBeforePath", "\\w", "/etc/tq", {"\\w\\TQPOST.CFG", "/etc/tq\\TQPOST.CFG"},
                   "\\w\\TQPOST.CFG"},
        SearchCase{"AlongPath", "\\w", "/bin:/etc/tq:/opt/tq", {"/etc/tq\\TQPOST.CFG", "/opt/tq\\TQPOST.CFG"},
                   "/etc/tq\\TQPOST.CFG"},
        SearchCase{"PathEndingInSlash", "\\w", "/opt/tq/", {"/opt/tq/TQPOST.CFG"}, "/opt/tq/TQPOST.CFG"},
        SearchCase{"PathEndingInBackslash", "\\w", "\\tq\\", {"\\tq\\TQPOST.CFG"}, "\\tq\\TQPOST.CFG"},
        // An empty PATH entry is not a root directory.
        SearchCase{"EmptyPathEntries", "\\w", "::/opt", {"\\TQPOST.CFG", "/opt\\TQPOST.CFG"}, "/opt\\TQPOST.CFG"},
        SearchCase{"NotFound", "\\w", "/bin:/usr/bin", {"/usr/TQPOST.CFG"}, ""},
        SearchCase{"NoPath", "\\w", std::nullopt, {}, ""},
        // The name is a host path: it has the room the host gives one, not
        // the 80 bytes of a machine's mailbox path.
        SearchCase{"LongCurrentDirectory", "\\" + std::string(250, 'd'), std::nullopt,
                   {"\\" + std::string(250, 'd') + "\\TQPOST.CFG"}, "\\" + std::string(250, 'd') + "\\TQPOST.CFG"},
        SearchCase{"AlongLongPathEntry", "\\w", "/bin:/" + std::string(250, 'd'),
                   {"/" + std::string(250, 'd') + "\\TQPOST.CFG"}, "/" + std::string(250, 'd') + "\\TQPOST.CFG"},
        SearchCase{"LongestDirectory", "\\" + std::string(kMaxHostPath - 13, 'd'), std::nullopt,
                   {"\\" + std::string(kMaxHostPath - 13, 'd') + "\\TQPOST.CFG"},
                   "\\" + std::string(kMaxHostPath - 13, 'd') + "\\TQPOST.CFG"},
        // Beyond what the host can name, nothing is tried.
        SearchCase{"DirectoryBeyondTheHostLimit", "\\" + std::string(kMaxHostPath - 12, 'd'), std::nullopt,
                   {"\\" + std::string(kMaxHostPath - 12, 'd') + "\\TQPOST.CFG"}, ""}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.label); });

// The file exists but opening it fails, and with PATH unset there is no other place to try. The
// outcome is the same message and status as for a missing file.
TEST_F(CustomizationFileTest, FileThatCannotBeOpenedCountsAsNotFound) {
  files_.AddFile(kWorkFile, kComplete);
  files_.MakeUnopenable(kWorkFile);
  EXPECT_EQ(Read(), -1);
  EXPECT_EQ(console_.StdoutOutput(), std::string(kNotFound) + "\n");
}

// The allocations in the order they are made: the name, the line buffer,
// the title block, then one block per EDITOR and PAGGER line.
struct MemoryCase {
  // The number of the allocation that fails, counted from 1 starting at the call of
  // FailHeapAllocation.
  int failing;
  const char* message;
};

class MemoryErrorTest : public CustomizationFileTest, public ::testing::WithParamInterface<MemoryCase> {};

// The failure is planned directly before Read(), so that the count starts with the reader's own
// first allocation. Blocks obtained before the failing one are released by FreeTables in TearDown,
// as far as the globals hold them.
TEST_P(MemoryErrorTest, FailedAllocationEndsTheRunWithItsMessage) {
  files_.AddFile(kWorkFile, kComplete);
  FailHeapAllocation(GetParam().failing);
  EXPECT_EQ(Read(), -1);
  EXPECT_EQ(console_.StdoutOutput(), std::string(GetParam().message) + "\n");
}

// Numbers 4 and 5 depend on kComplete naming EDITOR before PAGGER; with those lines exchanged, the
// two messages would change places. The texts end in a line feed themselves, and the test expects
// a second one after it.
INSTANTIATE_TEST_SUITE_P(Allocations, MemoryErrorTest,
                         ::testing::Values(MemoryCase{1, kPathMemory}, MemoryCase{2, kLineMemory},
                                           MemoryCase{3, kTitleMemory}, MemoryCase{4, kEditorMemory},
                                           MemoryCase{5, kPagerMemory}),
                         [](const auto& info) { return "Allocation" + std::to_string(info.param.failing); });

// The texts are arrays and not pointers to literals because the function shortens them in place. A
// line feed is no end for it: without a carriage return the text stays as it was.
TEST(CutAtCarriageReturnTest, EndsTheTextAtItsFirstCarriageReturn) {
  char both[] = "ab\rc\rd";
  CutAtCarriageReturn(both);
  EXPECT_STREQ(both, "ab");
  char none[] = "abc\n";
  CutAtCarriageReturn(none);
  EXPECT_STREQ(none, "abc\n");
}

// The same search on the host's own file system: the current directory and
// a PATH directory are host paths, the file's name is built in the
// program's form.
class HostSearchTest : public ::testing::Test {
 protected:
  // PATH and the current directory belong to the whole process, so both are remembered here. PATH
  // is not removed as in the other fixture; the tests set their own before reading.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    if (path != nullptr) saved_path_ = path;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
    FreeTables();
  }
  void TearDown() override {
    FreeTables();
    // Needed because the tests move into scratch directories that are locals of the test body and
    // no longer exist as objects at this point. The path from getcwd is absolute, so the way back
    // does not depend on where the process stands.
    EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    if (saved_path_) setenv("PATH", saved_path_->c_str(), 1);
  }
  // Writes the three settings the reader insists on, with the editor's name marking which file was
  // read. Binary mode keeps the CR LF as given, and the temporary stream is closed at the end of
  // the statement, so the contents are on disk before the read.
  static void Write(const std::string& name, const std::string& editor) {
    std::ofstream(name, std::ios::binary) << "EDITOR=" << editor << "\r\nPAGGER=P\r\nM1=PC01;/x\r\n";
  }
  // There is no MemoryFileSystem among these members, so the reader works on the host's own files
  // while its output is still captured.
  FakeConsole console_;
  ProgramExitGuard exit_guard_;
  std::optional<std::string> saved_path_;
  std::string saved_cwd_;
};

// The first PATH directory stays empty, so the search has to pass over it to reach the second. The
// file in the second stays in place for the second read, which must nevertheless prefer the
// current directory.
TEST_F(HostSearchTest, FindsTheFileInTheCurrentDirectoryThenAlongPath) {
  testing::ScratchDir current, first, second;
  ASSERT_EQ(chdir(current.path().c_str()), 0);
  setenv("PATH", (first.path() + ":" + second.path()).c_str(), 1);
  Write(second / "TQPOST.CFG", "SECOND");
  ASSERT_NO_THROW(ReadCustomizationFile()) << console_.StdoutOutput();
  EXPECT_STREQ(EditorCommand->data(), "SECOND");

  // Drops the result of the first read, so that the next check cannot succeed on an old value and
  // the earlier blocks are not lost.
  FreeTables();
  Write(current / "TQPOST.CFG", "CURRENT");
  ASSERT_NO_THROW(ReadCustomizationFile()) << console_.StdoutOutput();
  EXPECT_STREQ(EditorCommand->data(), "CURRENT");
}

// From a current directory and along a PATH entry of more than 200 bytes
// (an 80-byte name buffer found neither).
TEST_F(HostSearchTest, FindsTheFileFromLongDirectories) {
  testing::ScratchDir root;
  std::string current = root.path();
  std::string along = root.path() + "/path";
  for (int i = 0; i < 5; ++i) {
    // Adds 50 bytes in each round, the slash and 29 bytes of fixed text plus 20 letters, so five
    // rounds give 250 on top of the scratch path. The PATH directory gains 49 a round and 5 for
    // "/path", also 250 in all.
    current += "/a-rather-long-directory-name-" + std::string(20, static_cast<char>('a' + i));
    along += "/another-long-directory-name-" + std::string(20, static_cast<char>('a' + i));
  }
  ASSERT_GT(current.size(), 200u);
  ASSERT_GT(along.size(), 200u);
  std::filesystem::create_directories(current);
  std::filesystem::create_directories(along);
  ASSERT_EQ(chdir(current.c_str()), 0);
  // The first entry names a directory that is not there, which must not end the search.
  setenv("PATH", ("/nonexistent:" + along).c_str(), 1);

  // Written before any file exists in the current directory; otherwise that one would be found
  // first and the PATH entry would go untested.
  Write(along + "/TQPOST.CFG", "ALONG");
  ASSERT_NO_THROW(ReadCustomizationFile()) << console_.StdoutOutput();
  EXPECT_STREQ(EditorCommand->data(), "ALONG");

  FreeTables();
  Write(current + "/TQPOST.CFG", "CURRENT");
  ASSERT_NO_THROW(ReadCustomizationFile()) << console_.StdoutOutput();
  EXPECT_STREQ(EditorCommand->data(), "CURRENT");
}

}  // namespace
}  // namespace tq
