// Descriptors of the file service: a descriptor that closes itself, and
// whole reads and writes at an offset.
#ifndef TQ_TQNETD_UNIQUE_FD_H_
#define TQ_TQNETD_UNIQUE_FD_H_

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace tq::station {

// Has a single owner at a time: moving leaves -1 in the source, so its destructor closes nothing.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    // Without this check, a self-move would close the descriptor and end up holding -1.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// pwrite may take fewer bytes than asked: if 4 of 10 go out, the next call writes 6 at offset + 4.
// The file position is not moved.
inline bool WriteAll(int fd, const uint8_t* data, size_t count, off_t offset) {
  while (count > 0) {
    const ssize_t written = ::pwrite(fd, data, count, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // No progress counts as failure, or the loop might never end.
    if (written == 0) return false;
    data += written;
    count -= size_t(written);
    offset += written;
  }
  return true;
}

inline bool ReadAll(int fd, uint8_t* data, size_t count, off_t offset) {
  while (count > 0) {
    const ssize_t got = ::pread(fd, data, count, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The file ended before count bytes were read; the buffer may already hold the part that was
    // there.
    if (got == 0) return false;
    data += got;
    count -= size_t(got);
    offset += got;
  }
  return true;
}

}  // namespace tq::station

#endif  // TQ_TQNETD_UNIQUE_FD_H_
