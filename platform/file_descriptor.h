// An open descriptor that closes itself, and whole reads and writes at an
// offset through one.  Every descriptor the LAN device, the device socket
// and the station daemon's device server and file service hold is one of
// these, so none is left open on a path that returns early.
#ifndef TQ_PLATFORM_FILE_DESCRIPTOR_H_
#define TQ_PLATFORM_FILE_DESCRIPTOR_H_

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tq {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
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
  // Closes it and says whether the close succeeded (a write the kernel
  // held back may fail only here); true when none was open.
  bool Close() {
    if (fd_ < 0) return true;
    const bool closed = ::close(std::exchange(fd_, -1)) == 0 || errno == EINTR;
    return closed;
  }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline bool WriteAll(int fd, const uint8_t* data, size_t count, off_t offset) {
  while (count > 0) {
    const ssize_t written = ::pwrite(fd, data, count, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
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
    if (got == 0) return false;
    data += got;
    count -= size_t(got);
    offset += got;
  }
  return true;
}

}  // namespace tq

#endif  // TQ_PLATFORM_FILE_DESCRIPTOR_H_
