#include "platform/held_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/file_descriptor.h"
#include "platform/host_path.h"

namespace tq {
namespace {

struct HeldFile {
  FileDescriptor fd;
  HostPath path{};
};
std::array<HeldFile, kHeldFileSlots> held;

// The programs hold a directory's flock for the few calls that make one
// file or look at one leftover.  Anyone who may read the directory can
// flock it too, and for good: a lock not had within this many tries, a
// millisecond apart, is such a one, and the program goes on without it.
constexpr int kDirectoryLockTries = 1000;

// The directory of a host path, flocked while it is open: shared while a
// held file is made, exclusive while leftovers are looked at.
class DirectoryLock {
 public:
  DirectoryLock(const char* host_path, int operation) {
    const char* slash = std::strrchr(host_path, '/');
    std::string directory = slash == nullptr ? "." : slash == host_path ? "/" : std::string(host_path, slash);
    fd_.reset(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_.ok()) return;
    for (int tries = 1; ::flock(fd_.get(), operation | LOCK_NB) != 0; ++tries) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || tries == kDirectoryLockTries) {
        fd_.reset();
        return;
      }
      const timespec pause{0, 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  // Closing the descriptor lets go of the flock.
  bool Locked() const { return fd_.ok(); }

 private:
  FileDescriptor fd_;
};

// The whole file, for writing: taken by the holder, tried by whoever looks
// for leftovers.  Without waiting.
bool LockWholeFile(int fd) {
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

HeldFile* FreeSlot() {
  for (HeldFile& slot : held) {
    if (!slot.fd.ok()) return &slot;
  }
  return nullptr;
}

}  // namespace

int CreateHeldFile(const char* host_path, mode_t mode) {
  size_t length = host_path == nullptr ? 0 : strnlen(host_path, kMaxHostPath);
  HeldFile* slot = FreeSlot();
  if (length == 0 || length >= kMaxHostPath || slot == nullptr) {
    errno = ENOSPC;
    return -1;
  }
  // A name that is taken costs no wait for the directory's lock.
  struct stat taken;
  if (::lstat(host_path, &taken) == 0) {
    errno = EEXIST;
    return -1;
  }
  // Where the directory cannot be locked the file is still made and held;
  // a program clearing leftovers there removes nothing.
  DirectoryLock making(host_path, LOCK_SH);
  FileDescriptor fd(::open(host_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.ok()) return -1;
  FileDescriptor mark(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!mark.ok() || !LockWholeFile(fd.get())) {
    int error = errno;
    ::unlink(host_path);
    errno = error;
    return -1;
  }
  slot->fd = std::move(mark);
  std::memcpy(slot->path.data(), host_path, length + 1);
  return fd.release();
}

void ReleaseHeldFile(const char* host_path) {
  if (host_path == nullptr) return;
  for (HeldFile& slot : held) {
    if (slot.fd.ok() && std::strcmp(slot.path.data(), host_path) == 0) slot.fd.reset();
  }
}

bool RemoveLeftoverFile(const char* host_path) {
  if (host_path == nullptr) return false;
  for (const HeldFile& slot : held) {
    if (slot.fd.ok() && std::strcmp(slot.path.data(), host_path) == 0) return false;  // our own
  }
  // A held file is made writable for its owner; a read-only one is kept,
  // as a read-only file is never deleted.  Looked at before the lock too, so
  // that what can be no leftover (another user's file, in a directory
  // shared with others) costs no wait for it.
  struct stat named;
  auto may_be_leftover = [&] {
    return ::lstat(host_path, &named) == 0 && S_ISREG(named.st_mode) && named.st_uid == ::geteuid() &&
           (named.st_mode & S_IWUSR) != 0;
  };
  if (!may_be_leftover()) return false;
  DirectoryLock looking(host_path, LOCK_EX);
  if (!looking.Locked() || !may_be_leftover()) return false;
  FileDescriptor fd(::open(host_path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return false;
  struct stat opened;
  // Still the file looked at, and nobody holds it: its holder has ended.
  return ::fstat(fd.get(), &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
         LockWholeFile(fd.get()) && ::unlink(host_path) == 0;
}

size_t HeldFileCount() {
  size_t count = 0;
  for (const HeldFile& slot : held) count += slot.fd.ok() ? 1 : 0;
  return count;
}

}  // namespace tq
