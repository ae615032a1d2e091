#include "tqnetd/lan_key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tq::station {
namespace {

// Closes the descriptor and wipes the buffer on every way out.
class KeyFileReader {
 public:
  explicit KeyFileReader(int fd) : fd_(fd) {}
  ~KeyFileReader() {
    if (fd_ >= 0) close(fd_);
    OPENSSL_cleanse(buffer_.data(), buffer_.size());
  }
  KeyFileReader(const KeyFileReader&) = delete;
  KeyFileReader& operator=(const KeyFileReader&) = delete;

  // The whole file, at most kMaxKeyFileSize bytes: its size, or -1 when the
  // read fails or the file is longer.
  ssize_t ReadAll() {
    size_t got = 0;
    while (got < buffer_.size()) {
      ssize_t n = read(fd_, buffer_.data() + got, buffer_.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) return static_cast<ssize_t>(got);
      got += static_cast<size_t>(n);
    }
    return -1;  // one byte more than a key file may hold
  }
  const char* text() const { return buffer_.data(); }

 private:
  int fd_;
  std::array<char, kMaxKeyFileSize + 1> buffer_{};
};

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

bool LoadLanKey(const std::string& path, tqnet::LanKey& key, std::string& error) {
  key.Clear();
  const std::string named = "the key file " + path;
  // The file itself, never what a link points to: its owner and mode are
  // what is checked.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno == ELOOP ? named + " is a symbolic link; name the file itself"
                           : "cannot read " + named + ": " + std::strerror(errno);
    return false;
  }
  KeyFileReader reader(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = "cannot read " + named + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = named + " is not a regular file";
    return false;
  }
  if (st.st_uid != geteuid()) {
    error = named + " belongs to another user; it must be owned by the user the daemon runs as";
    return false;
  }
  const mode_t permissions = st.st_mode & 07777;
  if (permissions != 0600 && permissions != 0400) {
    error = named + " has mode " + ModeText(permissions) +
            ": it must be readable by its owner alone (mode 0600 or 0400)";
    return false;
  }
  ssize_t size = reader.ReadAll();
  if (size < 0 || !key.Parse(reader.text(), static_cast<size_t>(size))) {
    key.Clear();
    error = named + " holds no usable key: it must hold 64 to 128 hexadecimal digits " +
            "(32 to 64 bytes) and nothing else but blanks and line ends";
    return false;
  }
  return true;
}

}  // namespace tq::station
