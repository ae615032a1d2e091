/*
 * Puts a finished message into a Maildir at most once, with the file system as the only state
 * shared between runs. DeliverToMaildir makes the folders, looks for the digest in new/ and cur/,
 * writes and syncs a file in tmp/, moves it into new/ and syncs that folder. The search catches
 * earlier deliveries, and the move that refuses a taken name catches one made meanwhile. Helpers
 * report failure through errno, which must be read before another call changes it.
 */
#include "tools/maildir/maildir_delivery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tq {
namespace {

std::string HostName() {
  std::array<char, 256> host{};
  // One byte less than the array is offered, so a name cut to fit still ends in zero.
  if (gethostname(host.data(), host.size() - 1) != 0 || host[0] == '\0') return "localhost";
  std::string name;
  for (const char* p = host.data(); *p != '\0'; ++p) {
    // A "/" would split the path, and ":" starts the flags a reader adds to a name.
    if (*p == '/') {
      name += "\\057";
    } else if (*p == ':') {
      name += "\\072";
    } else {
      name += *p;
    }
  }
  return name;
}

// Reads errno, so call it straight after the call that failed, before any close or unlink.
std::string Failure(const std::string& what) { return what + ": " + std::strerror(errno); }

bool MakeDirectory(const std::string& path, std::string& why) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  struct stat status {};
  // An existing directory is as good as a new one, also when another run made it just now.
  if (errno == EEXIST && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return true;
  // A plain file in the way is reported as "Not a directory" rather than "File exists".
  if (errno == EEXIST) errno = ENOTDIR;
  why = Failure("cannot make the directory " + path);
  return false;
}

// The name in a folder of the Maildir that holds the digest, "" when none.
std::string FindDigest(const std::string& folder, const std::string& marker) {
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return "";
  std::string found;
  while (const dirent* entry = readdir(directory)) {
    // Matches anywhere in the name, so another date or host, or flags added at the end, do not
    // hide a message.
    if (std::strstr(entry->d_name, marker.c_str()) != nullptr) {
      found = entry->d_name;
      break;
    }
  }
  closedir(directory);
  return found;
}

bool WriteWhole(int fd, const std::string& bytes) {
  size_t at = 0;
  // write may take only part of the bytes; the loop goes on from where it stopped, and retries
  // when a signal interrupted it.
  while (at < bytes.size()) {
    const ssize_t written = write(fd, bytes.data() + at, bytes.size() - at);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    at += static_cast<size_t>(written);
  }
  return true;
}

bool SyncDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

// Moves from to to unless a file is there; EEXIST when one is.
bool MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two errors mean the rename itself is unsupported. Others, EEXIST among them, go
  // back to the caller in errno.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that rename: a link fails the same way when the
  // name is taken.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

// Seconds, process id and 8 random bytes as 16 digits, then the host. If random bytes cannot be
// had at once, the clock's nanoseconds take their place.
std::string UniqueTmpName(const std::string& host) {
  std::array<unsigned char, 8> random{};
  if (getrandom(random.data(), random.size(), GRND_NONBLOCK) != static_cast<ssize_t>(random.size())) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::memcpy(random.data(), &now.tv_nsec, sizeof now.tv_nsec < random.size() ? sizeof now.tv_nsec : random.size());
  }
  std::string hex;
  for (unsigned char b : random) {
    std::array<char, 3> pair{};
    std::snprintf(pair.data(), pair.size(), "%02x", b);
    hex += pair.data();
  }
  return std::to_string(static_cast<long long>(std::time(nullptr))) + ".P" + std::to_string(getpid()) + "R" +
         hex + "." + host;
}

}  // namespace

std::string MaildirName(const Message& message) {
  // ".TQ", the digest and "." must stay as DeliverToMaildir's marker has them, or its search finds
  // nothing.
  return std::to_string(static_cast<long long>(message.date)) + ".TQ" + message.digest + "." + HostName();
}

MaildirResult DeliverToMaildir(const std::string& maildir, const Message& message, std::string& where,
                               std::string& why) {
  std::string top = maildir;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  if (!MakeDirectory(top, why)) return MaildirResult::kFailed;
  for (const char* folder : {"/tmp", "/new", "/cur"}) {
    if (!MakeDirectory(top + folder, why)) return MaildirResult::kFailed;
  }
  const std::string marker = ".TQ" + message.digest + ".";
  // new/ comes first because readers move messages from there to cur/: one moved between the two
  // searches is still found.
  for (const char* folder : {"/new/", "/cur/"}) {
    const std::string found = FindDigest(top + folder, marker);
    if (!found.empty()) {
      where = top + folder + found;
      return MaildirResult::kAlreadyThere;
    }
  }

  const std::string host = HostName();
  const std::string tmp = top + "/tmp/" + UniqueTmpName(host);
  // O_EXCL makes a name already in use an error instead of writing into another delivery's file.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    why = Failure("cannot create " + tmp);
    return MaildirResult::kFailed;
  }
  // Synced before the move, so that after a crash the name in new/ does not stand for a file whose
  // contents never reached the disk.
  bool written = WriteWhole(fd, message.bytes) && fsync(fd) == 0;
  if (!written) why = Failure("cannot write " + tmp);
  // close runs whether or not the write succeeded, and can itself report a write error; an earlier
  // reason in why is kept.
  if (close(fd) != 0 && written) {
    written = false;
    why = Failure("cannot write " + tmp);
  }
  if (!written) {
    unlink(tmp.c_str());
    return MaildirResult::kFailed;
  }
  where = top + "/new/" + MaildirName(message);
  if (!MoveWithoutReplacing(tmp, where)) {
    // Saved at once, since Failure and unlink come before its last use.
    const bool taken = errno == EEXIST;
    if (!taken) why = Failure("cannot move " + tmp + " to " + where);
    unlink(tmp.c_str());
    return taken ? MaildirResult::kAlreadyThere : MaildirResult::kFailed;
  }
  if (!SyncDirectory(top + "/new")) {
    // The message is there; only its surviving a power cut is not sure.
    why = Failure("delivered as " + where + ", but " + top + "/new cannot be synced");
    // A second run finds the digest in new/ and answers kAlreadyThere.
    return MaildirResult::kFailed;
  }
  return MaildirResult::kDelivered;
}

}  // namespace tq
