/*
 * Prepares the mail as a temporary file. MakeOutgoingMailFile creates an empty file and returns
 * its name; WriteOutgoingMail then opens a path for writing and puts the encoded header and the
 * text into it.
 */
#include "tools/send/outgoing_mail.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "mailbox/mail_file.h"
#include "platform/files.h"
#include "platform/program_exit.h"

namespace tq {

bool WriteOutgoingMail(const char* path, std::string_view text, int16_t sender) {
  FileSystem& files = TheFileSystem();
  FileHandle file = files.Open(path, "wb");
  if (file == kNoFile) return false;
  MailHeader header;
  MakeStamp(header.stamp);
  header.sender = static_cast<uint8_t>(sender & 0xFF);
  std::array<uint8_t, kMailHeaderSize> header_bytes{};
  EncodeMailHeader(header, header_bytes.data());
  bool whole = files.Write(file, header_bytes.data(), kMailHeaderSize) == static_cast<int32_t>(kMailHeaderSize);
  constexpr size_t kPiece = 1 << 20;
  // Pieces of 1 MiB keep each count within Write's 32-bit types; 2.5 MiB goes in three. The first
  // short write ends the loop.
  for (size_t at = 0; whole && at < text.size(); at += kPiece) {
    const size_t count = std::min(kPiece, text.size() - at);
    whole = files.Write(file, text.data() + at, static_cast<uint32_t>(count)) == static_cast<int32_t>(count);
  }
  // Closed even after a failed write, and a failing close also makes the result false.
  if (files.Close(file) != 0) whole = false;
  return whole;
}

std::string MakeOutgoingMailFile() {
  const char* directory = GetEnvironmentVariable("TMPDIR");
  std::string name = (directory != nullptr && directory[0] != '\0') ? directory : "/tmp";
  if (name.back() != '/') name += '/';
  name += "tqsend.XXXXXX";
  // mkstemp replaces the X's in place, so it needs a writable, terminated copy.
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  const int fd = mkstemp(path.data());
  if (fd < 0) return "";
  close(fd);
  TheFileSystem().RemoveAtEnding(path.data(), false);
  return path.data();
}

}  // namespace tq
