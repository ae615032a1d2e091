#include "platform/held_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/posix_files.h"
#include "tests/support/scratch_dir.h"

namespace tq {
namespace {

using testing::ScratchDir;

class HeldFilesTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(HeldFileCount(), 0u) << "a hold was not let go"; }
  std::string Path(const std::string& name) const { return dir.path() + "/" + name; }
  bool Exists(const std::string& name) const {
    struct stat info;
    return lstat(Path(name).c_str(), &info) == 0;
  }
  ScratchDir dir;
  PosixFileSystem files;
};

// Another process that holds a file until it is killed.
class Holder {
 public:
  explicit Holder(const std::string& dos_path) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      PosixFileSystem files;
      char ok = files.CreateHeld(dos_path.c_str()) != kNoFile ? 'y' : 'n';
      [[maybe_unused]] ssize_t ignored = write(ready[1], &ok, 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    close(ready[0]);
  }
  ~Holder() { Kill(); }
  // kill -9, as a user or the system ends a program that hangs.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(HeldFilesTest, AFileOfALiveProgramStaysAndIsClearedOnceItIsKilled) {
  Holder holder(dir.Dos("KP000000.$$$"));
  EXPECT_FALSE(files.RemoveLeftover(dir.Dos("KP000000.$$$").c_str()));
  EXPECT_TRUE(Exists("KP000000.$$$"));
  holder.Kill();
  EXPECT_TRUE(files.RemoveLeftover(dir.Dos("KP000000.$$$").c_str()));
  EXPECT_FALSE(Exists("KP000000.$$$"));
}

TEST_F(HeldFilesTest, TheProgramsOwnFileIsNoLeftoverAndItsHoldEndsWithDeleteOrRename) {
  FileHandle kept = files.CreateHeld(dir.Dos("KP000001.$$$").c_str());
  FileHandle deleted = files.CreateHeld(dir.Dos("TP000001").c_str());
  ASSERT_NE(kept, kNoFile);
  ASSERT_NE(deleted, kNoFile);
  EXPECT_EQ(files.CreateHeld(dir.Dos("TP000001").c_str()), kNoFile) << "the name is taken";
  files.Close(kept);
  files.Close(deleted);
  EXPECT_EQ(HeldFileCount(), 2u);
  EXPECT_FALSE(files.RemoveLeftover(dir.Dos("KP000001.$$$").c_str())) << "held after its handle closed";
  EXPECT_TRUE(Exists("KP000001.$$$"));

  ASSERT_EQ(files.Rename(dir.Dos("KP000001.$$$").c_str(), dir.Dos("MLBOXFIL.000").c_str()), 0);
  ASSERT_EQ(files.Delete(dir.Dos("TP000001").c_str()), 0);
  EXPECT_EQ(HeldFileCount(), 0u);
}

// Files nobody holds: a plain file of this user is a leftover; a read-only
// one, a link (and what it points at), a directory and a FIFO stay.
TEST_F(HeldFilesTest, OnlyAPlainWritableFileNobodyHoldsIsALeftover) {
  dir.Write("TP000002", "left");
  dir.Write("TP000003", "read-only", 0444);
  dir.Write("target", "somebody's");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("TP000004").c_str()), 0);
  ASSERT_EQ(mkdir(Path("TP000005").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(Path("TP000006").c_str(), 0600), 0);
  EXPECT_TRUE(files.RemoveLeftover(dir.Dos("TP000002").c_str()));
  for (const char* name : {"TP000003", "TP000004", "TP000005", "TP000006"}) {
    EXPECT_FALSE(files.RemoveLeftover(dir.Dos(name).c_str())) << name;
    EXPECT_TRUE(Exists(name)) << name;
  }
  EXPECT_FALSE(Exists("TP000002"));
  EXPECT_EQ(dir.Read("target"), "somebody's");
}

TEST_F(HeldFilesTest, AFileOfAnotherUserStays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  dir.Write("TP000007", "theirs");
  ASSERT_EQ(chown(Path("TP000007").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(files.RemoveLeftover(dir.Dos("TP000007").c_str()));
  EXPECT_TRUE(Exists("TP000007"));
}

}  // namespace
}  // namespace tq
