#include "platform/held_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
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

// A child process that takes hold of something with `take` and keeps it
// until it is killed; the test goes on once the child has taken it, and
// the taking must have worked.
pid_t ForkHolding(const std::function<bool()>& take) {
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    char ok = take() ? 'y' : 'n';
    [[maybe_unused]] ssize_t ignored = write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  EXPECT_EQ(read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  close(ready[0]);
  return pid;
}

// Another process that holds a file until it is killed.
class Holder {
 public:
  explicit Holder(const std::string& dos_path)
      : pid_(ForkHolding([&] {
          PosixFileSystem files;
          return files.CreateHeld(dos_path.c_str()) != kNoFile;
        })) {}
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

// Another process that flocks a directory and never lets go: any user who
// may read a directory can do that to it.
class DirectoryLocker {
 public:
  DirectoryLocker(const std::string& directory, int operation)
      : pid_(ForkHolding([&] {
          const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
          return fd >= 0 && flock(fd, operation) == 0;
        })) {}
  ~DirectoryLocker() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Runs the check in a child process, so that a call that never returns
// fails the test instead of hanging it: 0 when the check held, 1 when it
// did not, -1 when the child had not ended after `seconds`.
int InChildWithin(int seconds, const std::function<bool()>& check) {
  const pid_t child = fork();
  if (child == 0) _exit(check() ? 0 : 1);
  for (int waited_ms = 0; waited_ms < seconds * 1000; waited_ms += 10) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

struct ForeignLock {
  const char* name;
  int operation;
};
void PrintTo(const ForeignLock& c, std::ostream* os) { *os << c.name; }

class AForeignDirectoryLock : public HeldFilesTest, public ::testing::WithParamInterface<ForeignLock> {};

// A flock of the directory that is no program's making of a held file (or
// clearing of leftovers), held for good, neither keeps the program waiting
// for ever nor lets a leftover or a live file be taken wrongly: the
// leftover stays for a later start, and a new file is still made and held.
TEST_P(AForeignDirectoryLock, StopsNeitherAStartNorANewFile) {
  dir.Write("TP000010", "left over");
  DirectoryLocker locker(dir.path(), GetParam().operation);
  EXPECT_EQ(InChildWithin(10, [&] { return !files.RemoveLeftover(dir.Dos("TP000010").c_str()); }), 0)
      << "clearing a leftover under the lock did not end, or removed it";
  EXPECT_TRUE(Exists("TP000010"));
  EXPECT_EQ(InChildWithin(10,
                          [&] {
                            const FileHandle made = files.CreateHeld(dir.Dos("TP000011").c_str());
                            // Held: the whole file's lock is taken, as a
                            // clearer opening it afresh finds.
                            const int fresh = open(Path("TP000011").c_str(), O_RDWR);
                            struct flock lock{};
                            lock.l_type = F_WRLCK;
                            lock.l_whence = SEEK_SET;
                            return made != kNoFile && fresh >= 0 && fcntl(fresh, F_OFD_SETLK, &lock) != 0 &&
                                   errno == EAGAIN;
                          }),
            0)
      << "making a held file under the lock did not end, or the file was not held";
}

INSTANTIATE_TEST_SUITE_P(Table, AForeignDirectoryLock,
                         ::testing::Values(ForeignLock{"Shared", LOCK_SH}, ForeignLock{"Exclusive", LOCK_EX}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeldFilesTest, AFileOfAnotherUserStays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  dir.Write("TP000007", "theirs");
  ASSERT_EQ(chown(Path("TP000007").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(files.RemoveLeftover(dir.Dos("TP000007").c_str()));
  EXPECT_TRUE(Exists("TP000007"));
}

}  // namespace
}  // namespace tq
