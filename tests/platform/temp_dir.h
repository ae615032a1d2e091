// A fresh directory for one test, removed with everything in it afterwards.
#ifndef TQ_TESTS_PLATFORM_TEMP_DIR_H_
#define TQ_TESTS_PLATFORM_TEMP_DIR_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tq::testing {

class TempDir {
 public:
  TempDir() {
    std::string base = (std::filesystem::temp_directory_path() / "tqplatXXXXXX").string();
    path_ = mkdtemp(base.data()) != nullptr ? base : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    // Give every file back its write permission, or removal fails for a
    // user that is not root.
    for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
      if (!entry.is_symlink()) chmod(entry.path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // The program's form of a path inside: backslashes as separators.
  std::string Dos(const std::string& name) const {
    std::string dos = path_ + "\\" + name;
    for (char& c : dos) {
      if (c == '/') c = '\\';
    }
    return dos;
  }

  void Write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    std::ofstream(*this / name, std::ios::binary) << content;
    chmod((*this / name).c_str(), mode);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& name) const {
    struct stat info;
    return lstat((*this / name).c_str(), &info) == 0;
  }

 private:
  std::string path_;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_PLATFORM_TEMP_DIR_H_
