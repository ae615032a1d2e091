// A file system for tests that lives in memory: files are byte strings under
// their exact names (program form, "\" as separator), the current directory
// is whatever the test sets, and every name asked about or opened is kept.
// Directory search reports every file directly in the pattern's directory
// whose name fits 8.3 and matches the wildcards ("*", "?", case ignored), in
// name order, as an archived file with the time and date the test gave.
#ifndef TQ_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_
#define TQ_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"

namespace tq::testing {

class MemoryFileSystem : public FileSystem {
 public:
  MemoryFileSystem();   // installs itself
  ~MemoryFileSystem() override;  // puts the POSIX file system back

  void SetCurrentDirectory(const std::string& directory) { current_ = directory; }
  void AddFile(const std::string& name, const std::string& bytes) { files_[name] = bytes; }
  // The packed time and date directory search reports for every file.
  void SetFileStamp(uint16_t time, uint16_t date) { stamp_time_ = time; stamp_date_ = date; }
  // The file exists but opening it fails.
  void MakeUnopenable(const std::string& name) { unopenable_.insert(name); }
  bool HasFile(const std::string& name) const { return files_.count(name) != 0; }
  const std::string& Contents(const std::string& name) const { return files_.at(name); }

  // Names given to FileExists and Open, in order.
  const std::vector<std::string>& Asked() const { return asked_; }
  const std::vector<std::string>& Opened() const { return opened_; }
  size_t OpenFiles() const { return handles_.size(); }

  FileHandle Open(const char* path, const char* mode) override;
  FileHandle CreateExclusive(const char* path) override;
  int32_t Read(FileHandle file, void* buffer, uint32_t count) override;
  int32_t Write(FileHandle file, const void* buffer, uint32_t count) override;
  int32_t ReadLine(FileHandle file, char* buffer, int32_t size) override;
  int16_t Seek(FileHandle file, int32_t position, int16_t origin) override;
  int32_t Length(FileHandle file) override;
  int16_t Close(FileHandle file) override;
  int16_t Delete(const char* path) override;
  int16_t Rename(const char* from, const char* to) override;
  bool FileExists(const char* path) override;
  int16_t CurrentDirectory(char* buffer, size_t size) override;
  int16_t FindFirst(const char* pattern, uint16_t attribute_mask, FindData& find_data) override;
  int16_t FindNext(FindData& find_data) override;

 private:
  struct OpenFile {
    std::string name;
    size_t position = 0;
    bool readable = false;
    bool writable = false;
    bool append = false;
  };
  FileHandle NewHandle(const std::string& name, bool readable, bool writable, bool append);
  OpenFile* Find(FileHandle file);

  std::string current_ = "\\";
  std::map<std::string, std::string> files_;
  std::set<std::string> unopenable_;
  std::map<FileHandle, OpenFile> handles_;
  FileHandle next_handle_ = 5;
  std::vector<std::string> asked_, opened_;
  std::vector<std::string> found_;  // names of the running search
  size_t next_found_ = 0;
  uint16_t stamp_time_ = 0, stamp_date_ = 0;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_
