// The program's temporary files at an end it can catch: the table the
// signal handlers work from, and the handlers themselves in a child process.
#include "platform/ending_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include "platform/posix_files.h"
#include "tests/support/scratch_dir.h"

namespace tq {
namespace {

using testing::ScratchDir;

class EndingFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { RemoveEndingFiles(); }  // a table left by other tests
  void TearDown() override { RemoveEndingFiles(); }
  ScratchDir dir;
  PosixFileSystem files;
};

// Files named for removal go; taken back, or written into while named for
// removal only when empty, they stay.
TEST_F(EndingFilesTest, RemovesWhatIsNamedAndOnlyEmptyWorkFiles) {
  struct Case {
    const char* name;
    const char* bytes;
    bool only_when_empty;
    bool taken_back;
    bool removed;
  };
  const Case cases[] = {
      {"TP000000", "the mail's copy", false, false, true},
      {"ML000000", "", false, false, true},
      {"ED000000", "", true, false, true},
      {"ED000001", "the user's text", true, false, false},
      {"TP000001", "handed over", false, true, false},
  };
  for (const Case& c : cases) {
    dir.Write(c.name, c.bytes);
    files.RemoveAtEnding(dir.Dos(c.name).c_str(), c.only_when_empty);
    if (c.taken_back) files.ForgetAtEnding(dir.Dos(c.name).c_str());
  }
  EXPECT_EQ(EndingFileCount(), 4u);
  RemoveEndingFiles();
  for (const Case& c : cases) EXPECT_EQ(dir.Exists(c.name), !c.removed) << c.name;
  EXPECT_EQ(EndingFileCount(), 0u);
}

// A relative name is the file of the directory current when it was named.
TEST_F(EndingFilesTest, ARelativeNameKeepsItsDirectory) {
  std::array<char, 4096> saved{};
  ASSERT_NE(getcwd(saved.data(), saved.size()), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  dir.Write("TP000000", "copy");
  files.RemoveAtEnding("TP000000", false);
  ASSERT_EQ(chdir(saved.data()), 0);
  RemoveEndingFiles();
  EXPECT_FALSE(dir.Exists("TP000000"));
}

// The handlers remove the files and end the process by the signal.
TEST_F(EndingFilesTest, ASignalRemovesTheFilesAndEndsTheProcess) {
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal_number);
    dir.Write("TP000000", "copy");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      files.RemoveAtEnding(dir.Dos("TP000000").c_str(), false);
      raise(signal_number);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number);
    EXPECT_FALSE(dir.Exists("TP000000"));
  }
}

}  // namespace
}  // namespace tq
