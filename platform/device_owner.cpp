/*
 * Finds by stat which user a device path belongs to and writes a one-line notice to standard
 * error. The two functions share no state: the uid the first returns is the number the second
 * prints.
 */
#include "platform/device_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/text_converter.h"

namespace tq::tqnet {

long OtherUserOfDevice(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // Another user's device directory (0700) hides the socket itself.
    if (errno != EACCES) return -1;
    const size_t slash = path.find_last_of('/');
    // A bare "dev" gives ".", "/dev" gives "/", and "/a/b" gives "/a".
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(directory.c_str(), &st) != 0) return -1;
  }
  return st.st_uid == geteuid() ? -1 : static_cast<long>(st.st_uid);
}

void SayDeviceOfAnotherUser(long uid) {
  // "TQ-NET のデバイスは他のユーザー (uid " ... ") のものです。"
  std::string text =
      "\x54\x51\x2d\x4e\x45\x54\x20\x82\xcc\x83\x66\x83\x6f\x83\x43\x83\x58\x82\xcd\x91\xbc\x82\xcc\x83\x86"
      "\x81\x5b\x83\x55\x81\x5b\x20\x28\x75\x69\x64\x20";
  text += std::to_string(uid);
  text += "\x29\x20\x82\xcc\x82\xe0\x82\xcc\x82\xc5\x82\xb7\x81\x42\n";
  if (LocaleUsesUtf8()) {
    TextConverter converter(TextConverter::Direction::kCp932ToUtf8);
    std::string converted;
    converter.Convert(text.data(), text.size(), converted);
    converter.Flush(converted);
    text = converted;
  }
  // write may take only part of the text, so each pass resumes at done; an interrupted call is
  // repeated, and other failures drop the rest silently.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace tq::tqnet
