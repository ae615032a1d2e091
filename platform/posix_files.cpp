/*
 * Carries out the program's file operations with POSIX calls. The open, delete and rename calls
 * turn a program path into a host path with ToHostPath first and fail when that cannot be done. A
 * successful open hands its descriptor to Adopt, which puts it in a table slot whose index is the
 * handle; later calls look the slot up with Find under mutex_, and Close frees it. Read and
 * ReadLine share the slot's buffer, so Write and Seek first call DropReadAhead to bring the
 * descriptor back to the caller's position. A failed write marks the slot, which Sync and Close
 * then report.
 */
#include "platform/posix_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstring>
#include <string>

#include "platform/ending_files.h"
#include "platform/held_files.h"
#include "platform/host_path.h"

namespace tq {
namespace {

// New files get what fopen would give them; CreateExclusive makes private
// temporary files.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kExclusiveFileMode = 0600;

// Looks at the owner's permission bit alone, not at what this process may do: root can write a
// file of mode 0444, yet it counts as read-only here.
bool OwnerMayWrite(const struct stat& info) { return (info.st_mode & S_IWUSR) != 0; }

// A directory whose owner has no write permission is write-protected, as a
// write-protected disk is: no file is created, deleted or renamed in it.
bool DirectoryMayBeWritten(const char* host_path) {
  const char* slash = std::strrchr(host_path, '/');
  // The part before the last slash: "mail/a.txt" gives "mail", "a.txt" gives "." and "/a.txt"
  // gives "/", where cutting at the slash would leave an empty name that stat refuses.
  std::string directory = slash == nullptr ? "." : slash == host_path ? "/" : std::string(host_path, slash);
  struct stat info;
  return ::stat(directory.c_str(), &info) == 0 && OwnerMayWrite(info);
}

// What ParseMode makes of a mode string. Truncation is kept apart from the open flags so that
// OpenWith can do it after its checks.
struct OpenMode {
  int flags = 0;
  bool readable = false;
  bool writable = false;
  bool truncate = false;
};

// stdio-like modes: r, w or a, then any of "b" and "+".
bool ParseMode(const char* mode, OpenMode& parsed) {
  if (mode == nullptr || mode[0] == 0) return false;
  bool plus = false;
  // "b" and "+" may come in either order, so "rb+" and "r+b" mean the same; any other character
  // refuses the whole mode.
  for (const char* p = mode + 1; *p != 0; ++p) {
    if (*p == '+') {
      plus = true;
    } else if (*p != 'b') {
      return false;
    }
  }
  switch (mode[0]) {
    case 'r':
      parsed.flags = plus ? O_RDWR : O_RDONLY;
      parsed.readable = true;
      parsed.writable = plus;
      break;
    case 'w':
      parsed.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT;
      parsed.readable = plus;
      parsed.writable = true;
      parsed.truncate = true;
      break;
    case 'a':
      // With O_APPEND the kernel puts each write at the end of the file, wherever a seek or a read
      // has left the position.
      parsed.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      parsed.readable = plus;
      parsed.writable = true;
      break;
    default:
      return false;
  }
  // Keeps the descriptor from passing to a program that this process executes.
  parsed.flags |= O_CLOEXEC;
  return true;
}

// A signal handler that runs before any byte has arrived makes read fail with EINTR; that is no
// error of the file, so the read is made again.
ssize_t ReadRetrying(int fd, void* buffer, size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

PosixFileSystem::~PosixFileSystem() = default;

// Takes the lowest free slot, so the number of a closed handle comes back with a later file. The
// slot's read range and failure mark are reset before the handle is given out. Takes mutex_
// itself, so it must not be called with the lock held.
FileHandle PosixFileSystem::Adopt(FileDescriptor fd, bool readable, bool writable) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < files_.size(); ++i) {
    OpenFile& file = files_[i];
    if (!file.fd.ok()) {
      file.fd = std::move(fd);
      file.readable = readable;
      file.writable = writable;
      file.failed = false;
      file.begin = file.end = 0;
      return static_cast<FileHandle>(i);
    }
  }
  return kNoFile;  // the table is full
}

// The caller must hold mutex_ and keep it while using the pointer, since Close may empty the slot
// as soon as the lock is free. Negative, too large and closed handles all give nullptr.
PosixFileSystem::OpenFile* PosixFileSystem::Find(FileHandle file) {
  if (file < 0 || static_cast<size_t>(file) >= files_.size()) return nullptr;
  OpenFile& entry = files_[static_cast<size_t>(file)];
  return entry.fd.ok() ? &entry : nullptr;
}

size_t PosixFileSystem::OpenFiles() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const OpenFile& file : files_) count += file.fd.ok() ? 1 : 0;
  return count;
}

FileHandle PosixFileSystem::Open(const char* path, const char* mode) { return OpenWith(path, mode, false); }

FileHandle PosixFileSystem::OpenRegular(const char* path, const char* mode) { return OpenWith(path, mode, true); }

FileHandle PosixFileSystem::OpenWith(const char* path, const char* mode, bool regular_only) {
  OpenMode parsed;
  HostPath host;
  if (!ParseMode(mode, parsed) || !ToHostPath(path, host)) return kNoFile;
  // A link is not followed (O_NOFOLLOW fails on it, dangling or not, so
  // nothing is created through it), and the open of a FIFO or a device
  // does not wait for a partner (O_NONBLOCK, taken back once the file is
  // known to be a regular one).
  if (regular_only) parsed.flags |= O_NOFOLLOW | O_NONBLOCK;
  // Never truncate on open: a read-only file must be refused before any of
  // its bytes is lost, and root may open it for writing all the same.
  FileDescriptor fd(::open(host.data(), parsed.flags & ~O_CREAT));
  // Only a missing file in a creating mode comes here. Opening without O_CREAT first lets an
  // existing file in a write-protected directory still be opened for writing; the directory's
  // permission matters only when a new name is made.
  if (!fd.ok() && errno == ENOENT && (parsed.flags & O_CREAT) != 0) {
    if (!DirectoryMayBeWritten(host.data())) return kNoFile;
    // Not exclusive: another program may make the same file in between, and
    // that one is opened then.  O_NOFOLLOW still refuses a link put there.
    fd.reset(::open(host.data(), parsed.flags, kNewFileMode));
  }
  if (!fd.ok()) return kNoFile;
  struct stat info;
  // The checks use the open descriptor, so they hold for the very file that was opened, even if
  // the path names another one by now. Setting the status flags to O_APPEND or nothing clears
  // O_NONBLOCK and keeps append mode working.
  if (::fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode) || (parsed.writable && !OwnerMayWrite(info)) ||
      (regular_only && (!S_ISREG(info.st_mode) || ::fcntl(fd.get(), F_SETFL, parsed.flags & O_APPEND) != 0))) {
    return kNoFile;
  }
  // Reached only after the write permission check, so a refused file keeps its contents. ftruncate
  // works on regular files, so a device opened with "w" is left as it is.
  if (parsed.truncate && S_ISREG(info.st_mode) && ::ftruncate(fd.get(), 0) != 0) return kNoFile;
  return Adopt(std::move(fd), parsed.readable, parsed.writable);
}

FileHandle PosixFileSystem::CreateExclusive(const char* path) {
  HostPath host;
  if (!ToHostPath(path, host) || !DirectoryMayBeWritten(host.data())) return kNoFile;
  // O_EXCL makes the open fail when the name already exists, even as a dangling link, so the
  // caller gets a file that nobody had before.
  FileDescriptor fd(::open(host.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kExclusiveFileMode));
  if (!fd.ok()) return kNoFile;
  return Adopt(std::move(fd), true, true);
}

FileHandle PosixFileSystem::CreateHeld(const char* path) {
  HostPath host;
  if (!ToHostPath(path, host) || !DirectoryMayBeWritten(host.data())) return kNoFile;
  FileDescriptor fd(CreateHeldFile(host.data(), kExclusiveFileMode));
  if (!fd.ok()) return kNoFile;
  FileHandle file = Adopt(std::move(fd), true, true);
  // With no slot free the caller gets no handle through which to clean up, so the new file is
  // deleted and its hold given up here.
  if (file == kNoFile) {
    ::unlink(host.data());
    ReleaseHeldFile(host.data());
  }
  return file;
}

bool PosixFileSystem::RemoveLeftover(const char* path) {
  HostPath host;
  return ToHostPath(path, host) && DirectoryMayBeWritten(host.data()) && RemoveLeftoverFile(host.data());
}

// Called only when the buffer has no unread bytes, as it overwrites them. Success with end equal
// to 0 means end of file; on an error the range stays empty.
bool PosixFileSystem::Fill(OpenFile& file) {
  ssize_t n = ReadRetrying(file.fd.get(), file.buffer.data(), file.buffer.size());
  if (n < 0) return false;
  file.begin = 0;
  file.end = static_cast<uint32_t>(n);
  return true;
}

// Gives the descriptor back the position the caller sees, before a write or
// a seek, by handing back the bytes read ahead.
bool PosixFileSystem::DropReadAhead(OpenFile& file) {
  // Example: after a fill of 4096 bytes of which the caller has taken 100, the descriptor stands
  // at 4096 and 3996 bytes are unread; seeking back by 3996 puts it at 100.
  if (file.begin == file.end) return true;
  off_t unread = static_cast<off_t>(file.end - file.begin);
  file.begin = file.end = 0;
  return ::lseek(file.fd.get(), -unread, SEEK_CUR) >= 0;
}

int32_t PosixFileSystem::Read(FileHandle handle, void* buffer, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  OpenFile* file = Find(handle);
  if (file == nullptr || !file->readable || (buffer == nullptr && count > 0)) return -1;
  // The result is an int32_t with -1 for failure, so a larger count is cut to what the result can
  // express.
  if (count > INT32_MAX) count = INT32_MAX;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    if (file->begin < file->end) {
      uint32_t take = std::min(count - done, file->end - file->begin);
      std::memcpy(out + done, file->buffer.data() + file->begin, take);
      file->begin += static_cast<uint32_t>(take);
      done += take;
      continue;
    }
    // A remainder of at least a buffer's size goes straight to the caller's memory. With 96 bytes
    // buffered and 10000 asked for, 96 are copied and the other 9904 read directly; a remainder
    // below 4096 goes through Fill. The buffer is empty here, so the order of the bytes is kept.
    if (count - done >= file->buffer.size()) {
      ssize_t n = ReadRetrying(file->fd.get(), out + done, count - done);
      // Bytes already delivered are reported rather than lost; -1 is given only when the error
      // came before the first byte.
      if (n < 0) return done > 0 ? static_cast<int32_t>(done) : -1;
      if (n == 0) break;
      done += static_cast<uint32_t>(n);
      continue;
    }
    if (!Fill(*file)) return done > 0 ? static_cast<int32_t>(done) : -1;
    if (file->end == 0) break;
  }
  return static_cast<int32_t>(done);
}

int32_t PosixFileSystem::Write(FileHandle handle, const void* buffer, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  OpenFile* file = Find(handle);
  if (file == nullptr || !file->writable || (buffer == nullptr && count > 0)) return -1;
  // The descriptor may stand ahead of the caller after a buffered read; without this the bytes
  // would land after the read-ahead. It also empties the buffer, so a later read cannot return
  // bytes from before the write.
  if (!DropReadAhead(*file)) {
    file->failed = true;
    return -1;
  }
  if (count > INT32_MAX) count = INT32_MAX;
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::write(file->fd.get(), in + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The mark stays until the slot is closed, so a caller that overlooks a short count still
      // learns of the loss from Sync or Close.
      file->failed = true;
      return done > 0 ? static_cast<int32_t>(done) : -1;
    }
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}

// Returns the number of bytes stored, line end included, and always ends the text with a zero byte
// once the arguments are accepted. At end of file the result is 0 with an empty string; -1 means a
// bad argument or a read error before any byte.
int32_t PosixFileSystem::ReadLine(FileHandle handle, char* buffer, int32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  OpenFile* file = Find(handle);
  if (file == nullptr || !file->readable || buffer == nullptr || size <= 0) return -1;
  int32_t stored = 0;
  while (stored < size - 1) {
    if (file->begin == file->end) {
      if (!Fill(*file)) {
        buffer[stored] = 0;
        return stored > 0 ? stored : -1;
      }
      if (file->end == 0) break;
    }
    // The buffered bytes up to the line end (taken with it) or up to the
    // room left, at once: a mail of megabytes is copied line by line.
    const uint8_t* from = file->buffer.data() + file->begin;
    // One byte of size is kept for the terminator. With size 10 the line "hello world\n" comes as
    // "hello wor" (9 bytes, no line end), and the next call gives "ld\n".
    size_t take = std::min<size_t>(file->end - file->begin, static_cast<size_t>(size - 1 - stored));
    const void* line_end = std::memchr(from, '\n', take);
    if (line_end != nullptr) take = static_cast<size_t>(static_cast<const uint8_t*>(line_end) - from) + 1;
    std::memcpy(buffer + stored, from, take);
    file->begin += static_cast<uint32_t>(take);
    stored += static_cast<int32_t>(take);
    if (line_end != nullptr) break;
  }
  buffer[stored] = 0;
  return stored;
}

int16_t PosixFileSystem::Seek(FileHandle handle, int32_t position, int16_t origin) {
  std::lock_guard<std::mutex> lock(mutex_);
  OpenFile* file = Find(handle);
  if (file == nullptr) return -1;
  int whence;
  switch (origin) {
    case kSeekSet: whence = SEEK_SET; break;
    case kSeekCur: whence = SEEK_CUR; break;
    case kSeekEnd: whence = SEEK_END; break;
    default: return -1;
  }
  // SEEK_CUR counts from the descriptor's position, which is the caller's only after the
  // read-ahead has been handed back.
  if (!DropReadAhead(*file)) return -1;
  return ::lseek(file->fd.get(), position, whence) >= 0 ? 0 : -1;
}

// No stat and no seek: a directory opens for reading but fails its read
// (EISDIR), as Open would have refused it.
int32_t PosixFileSystem::ReadBlock(const char* path, int32_t position, void* buffer, uint32_t count) {
  HostPath host;
  if (position < 0 || (buffer == nullptr && count > 0) || !ToHostPath(path, host)) return -1;
  const FileDescriptor fd(::open(host.data(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return -1;
  if (count > INT32_MAX) count = INT32_MAX;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    // pread takes its own offset, so a short read goes on at position + done without a seek. The
    // sum is formed in off_t, not in 32 bits.
    const ssize_t n = ::pread(fd.get(), out + done, count - done, static_cast<off_t>(position) + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? static_cast<int32_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}

int32_t PosixFileSystem::Length(FileHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  OpenFile* file = Find(handle);
  struct stat info;
  if (file == nullptr || ::fstat(file->fd.get(), &info) != 0) return -1;
  // A length that a 32-bit count cannot hold is reported as a failure
  // rather than as a wrong number.
  if (info.st_size > INT32_MAX) return -1;
  return static_cast<int32_t>(info.st_size);
}

int16_t PosixFileSystem::Close(FileHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  OpenFile* file = Find(handle);
  if (file == nullptr) return -1;
  // Read before the slot is reset, which would wipe the mark. The slot is freed even when the
  // result is -1, so the handle must not be closed again.
  bool failed = file->failed;
  if (!file->fd.Close()) failed = true;
  *file = OpenFile{};
  return failed ? -1 : 0;
}

int16_t PosixFileSystem::Sync(FileHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  OpenFile* file = Find(handle);
  // Once a write has failed, a successful fsync would say nothing about the lost bytes, so the
  // file is not reported as stored.
  if (file == nullptr || file->failed) return -1;
  int result;
  do {
    result = ::fsync(file->fd.get());
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : -1;
}

// Flushes the directory's entries: fsync on a file alone does not ensure that its new or changed
// name is on the disk. An empty name means the current directory.
int16_t PosixFileSystem::SyncDirectory(const char* directory) {
  HostPath host;
  if (directory == nullptr) return -1;
  if (directory[0] == '\0') {
    host[0] = '.';
    host[1] = '\0';
  } else if (!ToHostPath(directory, host)) {
    return -1;
  }
  const FileDescriptor fd(::open(host.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return -1;
  int result;
  do {
    result = ::fsync(fd.get());
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : -1;
}

void PosixFileSystem::RemoveAtEnding(const char* path, bool only_when_empty) {
  HostPath host;
  if (ToHostPath(path, host)) RegisterEndingFile(host.data(), only_when_empty);
}

void PosixFileSystem::ForgetAtEnding(const char* path) {
  HostPath host;
  if (ToHostPath(path, host)) ForgetEndingFile(host.data());
}

int16_t PosixFileSystem::Delete(const char* path) {
  HostPath host;
  struct stat info;
  // lstat looks at the entry itself, so a link is judged and removed as a link and its target
  // stays. The permission bits of a link say nothing useful, so the owner check passes over it.
  if (!ToHostPath(path, host) || ::lstat(host.data(), &info) != 0) return -1;
  if (S_ISDIR(info.st_mode)) return -1;
  if (!S_ISLNK(info.st_mode) && !OwnerMayWrite(info)) return -1;
  if (!DirectoryMayBeWritten(host.data())) return -1;
  if (::unlink(host.data()) != 0) return -1;
  ReleaseHeldFile(host.data());
  return 0;
}

int16_t PosixFileSystem::Rename(const char* from, const char* to) {
  HostPath host_from;
  HostPath host_to;
  if (!ToHostPath(from, host_from) || !ToHostPath(to, host_to)) return -1;
  if (!DirectoryMayBeWritten(host_from.data()) || !DirectoryMayBeWritten(host_to.data())) return -1;
  struct stat info;
  if (::lstat(host_from.data(), &info) != 0 || S_ISDIR(info.st_mode)) return -1;
  if (!S_ISLNK(info.st_mode) && !OwnerMayWrite(info)) return -1;
  // ::rename silently replaces an existing target, so a directory or a read-only file at the new
  // name is refused beforehand.
  if (::lstat(host_to.data(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return -1;
    if (!S_ISLNK(info.st_mode) && !OwnerMayWrite(info)) return -1;
  }
  if (::rename(host_from.data(), host_to.data()) != 0) return -1;
  ReleaseHeldFile(host_from.data());
  return 0;
}

bool PosixFileSystem::FileExists(const char* path) {
  HostPath host;
  struct stat info;
  return ToHostPath(path, host) && ::stat(host.data(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Compares device and inode number, which together identify a file: false once the path has been
// deleted or another file has been renamed onto it, though the handle itself still works.
bool PosixFileSystem::StillNamed(FileHandle handle, const char* path) {
  HostPath host;
  struct stat named;
  struct stat opened;
  std::lock_guard<std::mutex> lock(mutex_);
  OpenFile* file = Find(handle);
  return file != nullptr && ToHostPath(path, host) && ::stat(host.data(), &named) == 0 &&
         ::fstat(file->fd.get(), &opened) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// A mark is settled when the directory's last change lies more than this
// before the mark: a change in the same tick of the kernel's clock (a few
// milliseconds) would give the same times.
constexpr int64_t kSettledAfterNs = 1000000000;

bool PosixFileSystem::DirectoryChangedSince(const char* directory, DirectoryMark& mark) {
  HostPath host;
  struct stat info;
  timespec now{};
  if (directory == nullptr || !ToHostPath(directory, host) || ::stat(host.data(), &info) != 0 ||
      clock_gettime(CLOCK_REALTIME, &now) != 0) {
    // Forgetting the mark makes the next successful call report a change as well, so a failure
    // never passes for an unchanged directory.
    mark.taken = false;
    return true;
  }
  const std::array<int64_t, 6> state = {info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_sec,
                                        info.st_ctim.tv_nsec, static_cast<int64_t>(info.st_ino),
                                        static_cast<int64_t>(info.st_size)};
  // Must be worked out before the mark is overwritten below. Example: a change at 10.0 s and a
  // mark taken at 10.4 s leave the mark unsettled, so the next call says changed whatever it
  // finds; a mark taken at 11.5 s is settled, and the next call compares the state alone.
  bool changed = !mark.taken || !mark.settled || state != mark.state;
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  int64_t last_change = std::max(ns(info.st_mtim), ns(info.st_ctim));
  mark.taken = true;
  mark.settled = ns(now) - last_change > kSettledAfterNs;
  mark.state = state;
  return changed;
}

int16_t PosixFileSystem::CurrentDirectory(char* buffer, size_t size) {
  HostPath cwd;
  if (buffer == nullptr || size == 0 || ::getcwd(cwd.data(), cwd.size()) == nullptr) return -1;
  size_t length = std::strlen(cwd.data());
  // Refuses a buffer too small for the name and its zero byte rather than cutting the path; the
  // copy below runs up to and including that byte.
  if (length + 1 > size) return -1;
  for (size_t i = 0; i <= length; ++i) buffer[i] = cwd[i] == '/' ? '\\' : cwd[i];
  return 0;
}

// The search table has a mutex of its own, so mutex_ is not needed and open files are not held up
// while a directory is read.
int16_t PosixFileSystem::FindFirst(const char* pattern, uint16_t attribute_mask, FindData& find_data) {
  return searches_.FindFirst(pattern, attribute_mask, find_data);
}

int16_t PosixFileSystem::FindNext(FindData& find_data) { return searches_.FindNext(find_data); }

PosixFileSystem& ThePosixFileSystem() {
  // Never destroyed: code that runs while the process ends may still use it.
  static PosixFileSystem* instance = new PosixFileSystem();
  return *instance;
}

}  // namespace tq
