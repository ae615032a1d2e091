// Read-only files held in memory, for the upload tests: it counts opens and
// closes (the upload opens the local file anew for every block) and can make
// the n-th open's read fail.
#ifndef TQ_TESTS_TRANSFER_MEMORY_FILES_H_
#define TQ_TESTS_TRANSFER_MEMORY_FILES_H_

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"

namespace tq::testing {

class MemoryFiles : public FileSystem {
 public:
  MemoryFiles() { InstallFileSystem(this); }
  ~MemoryFiles() override { InstallFileSystem(nullptr); }

  void Add(const std::string& path, std::vector<uint8_t> bytes) { files_[path] = std::move(bytes); }
  // Every read after the n-th successful open (1 = the first) and the
  // later ones fails: a disk that went bad.
  void FailReadsFromOpen(int nth) { fail_read_at_ = nth; }
  // Only the read after the n-th successful open fails.
  void FailOneReadAfterOpen(int nth) { fail_one_read_at_ = nth; }

  int opens = 0;
  int closes = 0;
  int open_now = 0;

  FileHandle Open(const char* path, const char* mode) override {
    if (std::strcmp(mode, "rb") != 0) return kNoFile;
    auto file = files_.find(path);
    if (file == files_.end() || open_now > 0) return kNoFile;
    ++opens;
    ++open_now;
    current_ = &file->second;
    position_ = 0;
    return 3;
  }
  int32_t Read(FileHandle file, void* buffer, uint32_t count) override {
    if (file != 3 || open_now == 0) return -1;
    if ((fail_read_at_ > 0 && opens >= fail_read_at_) || opens == fail_one_read_at_) return -1;
    size_t n = position_ >= current_->size() ? 0 : std::min<size_t>(count, current_->size() - position_);
    if (n > 0) std::memcpy(buffer, current_->data() + position_, n);
    position_ += n;
    return static_cast<int32_t>(n);
  }
  int16_t Seek(FileHandle file, int32_t position, int16_t origin) override {
    if (file != 3 || open_now == 0 || origin != kSeekSet || position < 0) return -1;
    position_ = static_cast<size_t>(position);
    return 0;
  }
  int32_t Length(FileHandle file) override {
    return file == 3 && open_now > 0 ? static_cast<int32_t>(current_->size()) : -1;
  }
  int16_t Close(FileHandle file) override {
    if (file != 3 || open_now == 0) return -1;
    ++closes;
    --open_now;
    return 0;
  }

  FileHandle CreateExclusive(const char*) override { return kNoFile; }
  int32_t Write(FileHandle, const void*, uint32_t) override { return -1; }
  int32_t ReadLine(FileHandle, char*, int32_t) override { return -1; }
  int16_t Delete(const char*) override { return -1; }
  int16_t Rename(const char*, const char*) override { return -1; }
  bool FileExists(const char* path) override { return files_.count(path) != 0; }
  int16_t CurrentDirectory(char*, size_t) override { return -1; }
  int16_t FindFirst(const char*, uint16_t, FindData&) override { return -1; }
  int16_t FindNext(FindData&) override { return -1; }

 private:
  std::map<std::string, std::vector<uint8_t>> files_;
  const std::vector<uint8_t>* current_ = nullptr;
  size_t position_ = 0;
  int fail_read_at_ = 0;
  int fail_one_read_at_ = 0;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_TRANSFER_MEMORY_FILES_H_
