// Faults the fuzzing of the customization file reader turned up, kept from
// coming back.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "config/customization_file.h"
#include "config/machine_table.h"
#include "platform/posix_files.h"
#include "platform/program_exit.h"
#include "tests/support/fake_console.h"
#include "tests/support/program_exit_guard.h"
#include "tests/support/scratch_dir.h"

namespace tq {
namespace {

class ReaderRegressionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch.Made()); }
  void TearDown() override { ReleaseTables(); }

  // The reader runs once in the program and keeps what it allocates; a test
  // that reads again gives it back first.
  static void ReleaseTables() {
    HeapFree(EditorCommand);
    HeapFree(PagerCommand);
    HeapFree(TitleLines);
    EditorCommand = nullptr;
    PagerCommand = nullptr;
    TitleLines = nullptr;
  }

  void WriteConfig(const std::string& bytes) {
    std::ofstream out(scratch / "TQPOST.CFG", std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // ReadCustomizationFile; false when it ended the program (status -1).
  bool Read() {
    try {
      ReadCustomizationFile();
      return true;
    } catch (const ProgramExit& exit) {
      EXPECT_EQ(exit.status, -1);
      return false;
    }
  }

  testing::ScratchDir scratch;
  testing::CurrentDirectoryChange in_scratch{scratch.path()};
  testing::ProgramExitGuard exit_guard;
  testing::FakeConsole console;
};

const char kSettings[] = "EDITOR=ed\r\nPAGGER=pg\r\nM1=PC01;/mail/pc01\r\n";

// A ";" that stands beyond a carriage return inside the line would take the
// carriage return into the machine name, which then breaks every screen
// the name is shown on.  Such a line has no ";" before its end: rejected.
TEST_F(ReaderRegressionTest, SemicolonBeyondACarriageReturnDoesNotMakeAName) {
  struct Case {
    const char* line;
    int16_t machine;
  };
  const Case cases[] = {
      {"m= \r\xff\xff\x0cx ;", 0},    // the last line, no line feed at all
      {"M2=PC\r02;/mail/pc02\r\n", 2},  // a stray carriage return before the ";"
      {"M3=PC03\r;\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteConfig(std::string(kSettings) + c.line);
    console.ClearOutput();
    ReleaseTables();
    ASSERT_TRUE(Read());
    EXPECT_FALSE(MachineDefined(c.machine));
    EXPECT_TRUE(MachineDefined(1));
    // The line is shown as rejected (up to its first line end byte), and
    // reading went on.
    const std::string shown(c.line, std::strcspn(c.line, "\r\n"));
    EXPECT_NE(console.StdoutOutput().find(shown + "\n"), std::string::npos) << console.StdoutOutput();
  }
}

// A ";" before the carriage return still ends the name there; the path
// ends at the carriage return.
TEST_F(ReaderRegressionTest, SemicolonBeforeTheLineEndStillSplitsNameAndPath) {
  WriteConfig(std::string(kSettings) + "M4=PC04;/mail/pc04\r;x\r\n");
  ASSERT_TRUE(Read());
  EXPECT_STREQ(MachineTable[4].name.data(), "PC04");
  EXPECT_STREQ(MachineTable[4].path.data(), "/mail/pc04\\");
}

// When the exit handler unwinds, a fatal end used to leave the file open
// (and its buffers allocated): the table of open files filled up after a
// few dozen fatal reads, and then no file could be opened at all.
TEST_F(ReaderRegressionTest, FatalEndsLeaveNoFileOpen) {
  const size_t open_before = ThePosixFileSystem().OpenFiles();
  WriteConfig("; only a comment\r\n");
  for (size_t i = 0; i < PosixFileSystem::kMaxOpenFiles + 4; ++i) {
    ASSERT_FALSE(Read()) << "read " << i;
    ReleaseTables();
  }
  EXPECT_EQ(ThePosixFileSystem().OpenFiles(), open_before);

  WriteConfig(kSettings);
  console.ClearOutput();
  EXPECT_TRUE(Read()) << console.StdoutOutput();
  EXPECT_EQ(ThePosixFileSystem().OpenFiles(), open_before);
}

}  // namespace
}  // namespace tq
