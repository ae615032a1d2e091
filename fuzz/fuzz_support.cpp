/*
 * Gives fuzz targets a way to end the process on a failed check, tracing and repeat runs switched
 * on by environment variables, and small file helpers. When an open, read or write goes wrong, the
 * file helpers stop through Fail instead of returning an error; ReadWholeFile returns false
 * instead, and the clean-up at exit ignores errors. Settings, the list of scratch directories and
 * the buffer for directory reads are function-local statics, set up on first use and kept for the
 * process.
 */
#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace tq::fuzzing {
namespace {

class AbortingListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.failed()) {
      // file_name() is null when the failure carries no source location, and a null must not reach
      // %s.
      Fail("a test double reported a failure at %s:%d: %s", result.file_name() ? result.file_name() : "?",
           result.line_number(), result.message());
    }
  }
};

std::vector<std::string>& ScratchDirectories() {
  static std::vector<std::string> directories;
  return directories;
}

// Runs through atexit, so the abort in Fail skips it and a crashing run leaves its scratch
// directories behind. The error code keeps a failed removal from throwing while the process exits.
void RemoveScratchDirectories() {
  for (const std::string& directory : ScratchDirectories()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
}

}  // namespace

void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("==tq-fuzz== check failed: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

void Trace(const char* format, ...) {
  static const bool tracing = std::getenv("TQ_FUZZ_TRACE") != nullptr;
  if (!tracing) return;
  va_list args;
  va_start(args, format);
  std::fputs("==tq-fuzz== ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

bool CheckingRepeats() {
  static const char* const setting = std::getenv("TQ_FUZZ_TWICE");
  // Set but empty counts as off here, while TQ_FUZZ_TRACE turns tracing on with any value, even an
  // empty one.
  static const bool repeating = setting != nullptr && *setting != '\0';
  return repeating;
}

void RunInput(const uint8_t* data, size_t size, std::string (*run)(const uint8_t* data, size_t size)) {
  const std::string outcome = run(data, size);
  if (!CheckingRepeats()) return;
  const std::string again = run(data, size);
  if (again != outcome) {
    // Finds the first differing byte: "abc" and "abd" give 2. If one outcome is the start of the
    // other, this is the shorter length.
    size_t at = 0;
    while (at < outcome.size() && at < again.size() && outcome[at] == again[at]) ++at;
    Fail("the input run again gives another outcome (%zu and %zu bytes, first difference at %zu)", outcome.size(),
         again.size(), at);
  }
}

void AbortOnDoubleFailure() {
  static std::once_flag once;
  // GoogleTest's listener list takes ownership of the listener. The once flag keeps repeated calls
  // from appending another.
  std::call_once(once, [] { ::testing::UnitTest::GetInstance()->listeners().Append(new AbortingListener); });
}

std::string MakeScratchDirectory(const char* tag) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tq-fuzz-" + tag + "-XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so it needs a writable copy ending in NUL.
  std::vector<char> text(pattern.begin(), pattern.end());
  text.push_back('\0');
  if (::mkdtemp(text.data()) == nullptr) Fail("cannot make a scratch directory from %s", pattern.c_str());
  // The list is constructed before the handler is registered, so at exit the handler runs before
  // the list is destroyed.
  if (ScratchDirectories().empty()) std::atexit(RemoveScratchDirectories);
  ScratchDirectories().emplace_back(text.data());
  return text.data();
}

void EmptyDirectory(const std::string& directory) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    // Write permission may have been taken away from a subdirectory.
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow,
                                 error);
    // Sets the error code anew, so a failed permission change matters only if the removal then
    // fails too.
    std::filesystem::remove_all(entry.path(), error);
    if (error) Fail("cannot remove %s: %s", entry.path().c_str(), error.message().c_str());
  }
  // If the directory cannot be opened, the loop above runs zero times and the error is reported
  // here.
  if (error) Fail("cannot read %s: %s", directory.c_str(), error.message().c_str());
}

std::vector<std::string> DirectoryNames(const std::string& directory) {
  // getdents64 into a buffer kept for the process: opendir would allocate
  // (and the sanitizer poison) 32 KiB at every call.
  static std::array<uint8_t, 1 << 16> buffer;
  std::vector<std::string> names;
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("cannot read %s", directory.c_str());
  for (;;) {
    // Each call returns a batch of whole records, and 0 at the end, so a large directory takes
    // several rounds.
    const long got = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
    if (got < 0) Fail("cannot read %s", directory.c_str());
    if (got == 0) break;
    for (long at = 0; at < got;) {
      // Copied out bytewise because a byte buffer promises no alignment. The record length
      // includes padding, so adding it leads to the next record.
      uint16_t record = 0;
      std::memcpy(&record, buffer.data() + at + offsetof(struct dirent64, d_reclen), sizeof record);
      const char* name = reinterpret_cast<const char*>(buffer.data() + at + offsetof(struct dirent64, d_name));
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.emplace_back(name);
      at += record;
    }
  }
  ::close(fd);
  // The kernel's order depends on the file system; sorting gives equal directories equal results.
  std::sort(names.begin(), names.end());
  return names;
}

void WriteWholeFile(const std::string& path, const uint8_t* bytes, size_t count) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a link, so nothing is written
  // through it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) Fail("cannot write %s", path.c_str());
  while (count > 0) {
    // A write may take fewer bytes than asked, so the loop goes on with the rest. With a count of
    // 0 the file is just left empty.
    ssize_t written = ::write(fd, bytes, count);
    if (written <= 0) Fail("cannot write %s", path.c_str());
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  ::close(fd);
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
  // A failed open therefore leaves the vector empty, while a read that fails midway leaves the
  // part read so far.
  bytes.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  return true;
}

}  // namespace tq::fuzzing
