#include "tqnetd/file_service/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace tq::station {
namespace {

// Publishing retries when another writer takes the chosen name first.
constexpr int kPublishAttempts = 16;

}  // namespace

bool ReadDirectoryNames(int directory_fd, std::vector<std::string>& names, bool (*keep)(std::string_view name)) {
  // Read from the directory's own descriptor, from its start, into a buffer
  // on the stack: no stream to allocate, no descriptor to duplicate (a
  // duplicate would share the descriptor's position all the same).
  if (::lseek(directory_fd, 0, SEEK_SET) != 0) return false;
  alignas(dirent64) std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t got = ::getdents64(directory_fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      const std::string_view name = entry->d_name;
      if (name != "." && name != ".." && keep(name)) names.emplace_back(name);
      at += entry->d_reclen;
    }
  }
}

bool UsedMailNumbers(int directory_fd, std::bitset<kMailNumberCount>& used) {
  std::vector<std::string> names;
  if (!ReadDirectoryNames(directory_fd, names, StartsWithMailPrefix)) return false;
  for (const std::string& name : names) {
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
