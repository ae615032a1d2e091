// The tests' one temporary directory: a fresh directory (0700) removed with
// everything in it (write permissions given back first) when it goes out of
// scope, unless Keep() was called; and a change of the current directory
// that is undone at scope end.  Needs no GTest, so benchmarks may use it.
#ifndef TQ_TESTS_SUPPORT_SCRATCH_DIR_H_
#define TQ_TESTS_SUPPORT_SCRATCH_DIR_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/whole_files.h"

namespace tq::testing {

class ScratchDir {
 public:
  // Under the system's temporary directory (TMPDIR).
  ScratchDir() : ScratchDir(std::filesystem::temp_directory_path()) {}
  // Under parent; the name adds 10 characters ("/tq-XXXXXX"), which is as
  // short as socket paths and mail names below it need.
  explicit ScratchDir(const std::filesystem::path& parent) {
    std::string name = (parent / "tq-XXXXXX").string();
    if (mkdtemp(name.data()) != nullptr) path_ = name;  // mkdtemp makes it 0700
  }
  ~ScratchDir() {
    if (path_.empty() || kept_) return;
    std::error_code error;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
    for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_symlink(error)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, error);
      }
    }
    std::filesystem::remove_all(path_, error);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool Made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // The directory in the program's form: a closing "\", ready for a name.
  std::string ProgramPath() const { return path_ + "\\"; }
  // The program's form of a path inside: backslashes as separators.
  std::string Dos(const std::string& name) const {
    std::string dos = path_ + "\\" + name;
    for (char& c : dos) {
      if (c == '/') c = '\\';
    }
    return dos;
  }
  // Leaves the directory for a look after a failed test.
  void Keep() { kept_ = true; }

  // A file inside, written whole with its mode set, read whole, or seen.
  void Write(const std::string& name, std::string_view content, mode_t mode = 0644) const {
    WriteWholeFile(*this / name, content, mode);
  }
  std::string Read(const std::string& name) const { return ReadWholeFile(*this / name); }
  bool Exists(const std::string& name) const {
    struct stat info;
    return lstat((*this / name).c_str(), &info) == 0;
  }

 private:
  std::string path_;
  bool kept_ = false;
};

class CurrentDirectoryChange {
 public:
  explicit CurrentDirectoryChange(const std::filesystem::path& to) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~CurrentDirectoryChange() {
    std::error_code error;
    std::filesystem::current_path(saved_, error);
  }
  CurrentDirectoryChange(const CurrentDirectoryChange&) = delete;
  CurrentDirectoryChange& operator=(const CurrentDirectoryChange&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_SCRATCH_DIR_H_
