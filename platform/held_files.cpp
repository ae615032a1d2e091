#include "platform/held_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/host_path.h"

namespace tq {
namespace {

struct HeldFile {
  int fd = -1;
  HostPath path{};
};
std::array<HeldFile, kHeldFileSlots> held;

// The directory of a host path, flocked while it is open: shared while a
// held file is made, exclusive while leftovers are looked at.
class DirectoryLock {
 public:
  DirectoryLock(const char* host_path, int operation) {
    const char* slash = std::strrchr(host_path, '/');
    std::string directory = slash == nullptr ? "." : slash == host_path ? "/" : std::string(host_path, slash);
    fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    int result;
    do {
      result = ::flock(fd_, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // lets go of the flock
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool Locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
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
    if (slot.fd < 0) return &slot;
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
  // Where the directory cannot be locked the file is still made and held;
  // a program clearing leftovers there removes nothing.
  DirectoryLock making(host_path, LOCK_SH);
  int fd = ::open(host_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  int mark = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (mark < 0 || !LockWholeFile(fd)) {
    int error = errno;
    if (mark >= 0) ::close(mark);
    ::unlink(host_path);
    ::close(fd);
    errno = error;
    return -1;
  }
  slot->fd = mark;
  std::memcpy(slot->path.data(), host_path, length + 1);
  return fd;
}

void ReleaseHeldFile(const char* host_path) {
  if (host_path == nullptr) return;
  for (HeldFile& slot : held) {
    if (slot.fd >= 0 && std::strcmp(slot.path.data(), host_path) == 0) {
      ::close(slot.fd);
      slot.fd = -1;
    }
  }
}

bool RemoveLeftoverFile(const char* host_path) {
  if (host_path == nullptr) return false;
  for (const HeldFile& slot : held) {
    if (slot.fd >= 0 && std::strcmp(slot.path.data(), host_path) == 0) return false;  // our own
  }
  DirectoryLock looking(host_path, LOCK_EX);
  if (!looking.Locked()) return false;
  struct stat named;
  // A held file is made writable for its owner; a read-only one is kept,
  // as a read-only file is never deleted.
  if (::lstat(host_path, &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != ::geteuid() ||
      (named.st_mode & S_IWUSR) == 0) {
    return false;
  }
  int fd = ::open(host_path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened;
  bool removed = false;
  // Still the file looked at, and nobody holds it: its holder has ended.
  if (::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
      LockWholeFile(fd)) {
    removed = ::unlink(host_path) == 0;
  }
  ::close(fd);
  return removed;
}

size_t HeldFileCount() {
  size_t count = 0;
  for (const HeldFile& slot : held) count += slot.fd >= 0 ? 1 : 0;
  return count;
}

}  // namespace tq
