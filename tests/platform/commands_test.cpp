/*
 * Tests the two ways a command line is carried out: a simple DEL is parsed and done inside the
 * process, and other lines go to a shell. DeleteTest fills a directory with files that should and
 * should not match, and CommandsTest builds on it by making that directory the current one. The
 * events recorded by the console tell the two ways apart, since only a shell command suspends and
 * resumes it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

#include "platform/del_command.h"
#include "platform/posix_commands.h"
#include "platform/posix_files.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/fake_console.h"

namespace tq {
namespace {

using testing::ScratchDir;

struct ParseCase {
  const char* line;
  const char* pattern;  // nullptr: not the internal command
};

TEST(DelCommandTest, RecognisesTheInternalCommand) {
  // Only a redirection to NUL is accepted, and it is dropped from the pattern. A path, a drive, a
  // second argument or another target makes the parser decline the line.
  const ParseCase cases[] = {
      {"DEL ED*.BAK>NUL", "ED*.BAK"},
      {"del ed*.bak", "ed*.bak"},
      {"  Del\tX.TMP  >nul  ", "X.TMP"},
      {"DEL ED*.BAK > NUL\r\n", "ED*.BAK"},
      {"DELETE X", nullptr},
      {"DELX", nullptr},
      {"DEL", nullptr},
      {"DEL ", nullptr},
      {"DEL A B", nullptr},
      {"DEL ..\\X", nullptr},
      {"DEL /tmp/x", nullptr},
      {"DEL A:X", nullptr},
      {"DEL X>OUT", nullptr},
      {"DEL X>NULL", nullptr},
      {"echo DEL X", nullptr},
  };
  for (const ParseCase& c : cases) {
    DelPattern pattern{};
    bool parsed = ParseDelCommand(c.line, pattern);
    EXPECT_EQ(parsed, c.pattern != nullptr) << c.line;
    if (parsed && c.pattern != nullptr) {
      EXPECT_STREQ(pattern.data(), c.pattern) << c.line;
    }
  }
}

class DeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("EDAB12CD.BAK", "1");
    dir.Write("edcd.bak", "2");
    // From here on nothing may be deleted. This file and the directory ED2.BAK fit ED*.BAK by name
    // and are spared for being read-only and a directory.
    dir.Write("ED12.BAK", "read-only", 0444);
    dir.Write("EDX.TXT", "other extension");
    dir.Write("XED.BAK", "other start");
    dir.Write(".ED1.BAK", "hidden");
    dir.Write("EDLONGNAME.BAK", "not 8.3");
    ASSERT_EQ(mkdir((dir / "ED2.BAK").c_str(), 0755), 0);
  }
  void ExpectOnlyMatchesGone() {
    EXPECT_FALSE(dir.Exists("EDAB12CD.BAK"));
    EXPECT_FALSE(dir.Exists("edcd.bak"));
    for (const char* kept : {"ED12.BAK", "EDX.TXT", "XED.BAK", ".ED1.BAK", "EDLONGNAME.BAK", "ED2.BAK"}) {
      EXPECT_TRUE(dir.Exists(kept)) << kept;
    }
  }
  ScratchDir dir;
};

TEST_F(DeleteTest, DeletesMatchingFilesWithoutRegardToCase) {
  PosixFileSystem files;
  EXPECT_EQ(DeleteMatchingFiles(files, dir.Dos("").c_str(), "ed*.BAK"), 2);
  ExpectOnlyMatchesGone();
  // The same directory in its host form; nothing deletable is left, so the count is 0.
  EXPECT_EQ(DeleteMatchingFiles(files, dir.path().c_str(), "ED*.BAK"), 0);
}

class RecordingConsole : public testing::FakeConsole {
 public:
  void SuspendForCommand() override { events += 'S'; }
  void ResumeAfterCommand() override { events += 'R'; }
  std::string events;
};

class CommandsTest : public DeleteTest {
 protected:
  void SetUp() override {
    DeleteTest::SetUp();
    ASSERT_NE(getcwd(saved_.data(), saved_.size()), nullptr);
    // The current directory belongs to the whole process, so TearDown has to restore it for later
    // tests.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(chdir(saved_.data()), 0); }
  RecordingConsole console;
  PosixCommandInterpreter interpreter;
  std::array<char, 4096> saved_{};
};

TEST_F(CommandsTest, DelRunsWithoutAShellInTheCurrentDirectory) {
  EXPECT_EQ(interpreter.Run("DEL ED*.BAK>NUL"), 0);
  ExpectOnlyMatchesGone();
  EXPECT_EQ(console.events, "");  // the terminal is never handed over
}

TEST_F(CommandsTest, ShellCommandsGiveTheirExitStatus) {
  EXPECT_EQ(interpreter.Run("printf shown > OUT.TXT"), 0);
  EXPECT_EQ(dir.Read("OUT.TXT"), "shown");
  EXPECT_EQ(interpreter.Run("exit 3"), 3);
  // The shell ends itself by a signal, which is reported as 128 plus the signal's number.
  EXPECT_EQ(interpreter.Run("kill -TERM $$"), 128 + SIGTERM);
  EXPECT_EQ(interpreter.Run("no-such-command-here 2>/dev/null"), 127);
  // A null command gives -1 without touching the console, so the four commands above account for
  // the four SR pairs below.
  EXPECT_EQ(interpreter.Run(nullptr), -1);
  EXPECT_EQ(console.events, "SRSRSRSR");  // the terminal handed over around each
}

TEST_F(CommandsTest, BreakKeyReachesTheCommandNotTheWaitingProgram) {
  struct sigaction before{};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);
  // The command gets SIGINT's default action, so it ends by it...
  EXPECT_EQ(interpreter.Run("kill -INT $$"), 128 + SIGINT);
  // ...while this process ignores it for as long as it waits.
  EXPECT_EQ(interpreter.Run("kill -INT $PPID; exit 0"), 0);
  struct sigaction after{};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
  // Ignoring the signal must end with the wait, or the program would no longer react to the break
  // key.
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace tq
