#include "tqnetd/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tq::station {
namespace {

// Publishing retries when another writer takes the chosen name first.
constexpr int kPublishAttempts = 16;

}  // namespace

bool ReadDirectoryNames(int directory_fd, std::vector<std::string>& names) {
  const int fd = ::dup(directory_fd);
  if (fd < 0) return false;
  DIR* directory = ::fdopendir(fd);
  if (directory == nullptr) {
    ::close(fd);
    return false;
  }
  ::rewinddir(directory);
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(directory);
  return ok;
}

bool UsedMailNumbers(int directory_fd, std::bitset<kMailNumberCount>& used) {
  std::vector<std::string> names;
  if (!ReadDirectoryNames(directory_fd, names)) return false;
  for (const std::string& name : names) {
    if (!StartsWithMailPrefix(name)) continue;
    const int number = MailNumberOf(name);
    // A number is a mail's whatever the spelling ("MLBOXFIL.00A", ".00a",
    // ".a"), so a published mail never shares its number with another.
    if (number >= 0) used.set(size_t(number));
  }
  return true;
}

int MoveWithoutReplacing(int directory_fd, const std::string& staging, const std::string& target) {
  if (::renameat2(directory_fd, staging.c_str(), directory_fd, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace move: a hard link fails on an
  // existing name just the same.
  if (::linkat(directory_fd, staging.c_str(), directory_fd, target.c_str(), 0) != 0) return errno;
  ::unlinkat(directory_fd, staging.c_str(), 0);
  return 0;
}

std::string PublishMail(int directory_fd, const std::string& staging, const std::string& requested) {
  const int requested_number = MailNumberOf(requested);
  bool want_requested = requested_number >= 0;
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    std::bitset<kMailNumberCount> used;
    if (!UsedMailNumbers(directory_fd, used)) return {};
    std::string target;
    if (want_requested && !used.test(size_t(requested_number))) {
      target = requested;
    } else {
      int number = 0;
      while (number < kMailNumberCount && used.test(size_t(number))) ++number;
      if (number == kMailNumberCount) return {};
      target = MailFileName(number);
    }
    const int error = MoveWithoutReplacing(directory_fd, staging, target);
    if (error == 0) return target;
    if (error != EEXIST) return {};
    want_requested = false;
  }
  return {};
}

}  // namespace tq::station
