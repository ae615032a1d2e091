/*
 * Loads a mail file in one pass: open, check, read to the end, then split into header and text.
 * The caller's struct is filled only after every step has succeeded, so a failed read leaves it as
 * it was.
 */
#include "tools/reading/mail_file_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tq {

MailFileRead ReadMailFile(const char* path, MailFileContents& mail) {
  // Never blocks on a FIFO or a device named like a mail.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return MailFileRead::kCannotOpen;
  struct stat status {};
  // Asking the open descriptor, not the path, makes the file checked the very one that is read.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return MailFileRead::kCannotOpen;
  }
  std::string bytes;
  // The size is only a reservation; the loop ends when read returns 0, whatever the length was at
  // fstat.
  bytes.reserve(static_cast<size_t>(status.st_size));
  std::array<char, 65536> chunk;
  MailFileRead result = MailFileRead::kRead;
  for (;;) {
    const ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result = MailFileRead::kReadError;
      break;
    }
    if (got == 0) break;
    bytes.append(chunk.data(), static_cast<size_t>(got));
  }
  close(fd);
  if (result != MailFileRead::kRead) return result;
  // A file of exactly 7 bytes passes and gives an empty text.
  if (bytes.size() < kMailHeaderSize) return MailFileRead::kTooShort;
  mail.header = DecodeMailHeader(reinterpret_cast<const uint8_t*>(bytes.data()));
  mail.text = bytes.substr(kMailHeaderSize);
  mail.written = status.st_mtime;
  return MailFileRead::kRead;
}

const char* MailFileReadText(MailFileRead result) {
  switch (result) {
    case MailFileRead::kRead: return "read";
    case MailFileRead::kCannotOpen: return "cannot be opened as a file";
    case MailFileRead::kTooShort: return "is not a mail file (shorter than the 7-byte mail header)";
    case MailFileRead::kReadError: return "cannot be read";
  }
  return "cannot be read";
}

}  // namespace tq
