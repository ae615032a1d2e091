// The POSIX file system: program paths with "\" separators, MS-DOS
// read-only semantics judged by the owner's write permission bit (of a file,
// and of a directory for the names in it), a fixed table of open files, and
// the directory search.
//
// Writes go straight to the descriptor (nothing is held back, so a file is
// complete as soon as Write returns); reads go through a small buffer per
// open file, which keeps line reads cheap.
#ifndef TQ_PLATFORM_POSIX_FILES_H_
#define TQ_PLATFORM_POSIX_FILES_H_

#include <array>
#include <mutex>

#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/posix_dir_search.h"

namespace tq {

class PosixFileSystem : public FileSystem {
 public:
  static constexpr size_t kMaxOpenFiles = 32;

  PosixFileSystem() = default;
  ~PosixFileSystem() override;
  PosixFileSystem(const PosixFileSystem&) = delete;
  PosixFileSystem& operator=(const PosixFileSystem&) = delete;

  FileHandle Open(const char* path, const char* mode) override;
  FileHandle CreateExclusive(const char* path) override;
  FileHandle CreateHeld(const char* path) override;
  bool RemoveLeftover(const char* path) override;
  FileHandle OpenRegular(const char* path, const char* mode) override;
  int32_t Read(FileHandle file, void* buffer, uint32_t count) override;
  int32_t Write(FileHandle file, const void* buffer, uint32_t count) override;
  int32_t ReadLine(FileHandle file, char* buffer, int32_t size) override;
  int16_t Seek(FileHandle file, int32_t position, int16_t origin) override;
  int32_t ReadBlock(const char* path, int32_t position, void* buffer, uint32_t count) override;
  int32_t Length(FileHandle file) override;
  int16_t Close(FileHandle file) override;
  int16_t Sync(FileHandle file) override;
  int16_t SyncDirectory(const char* directory) override;
  void RemoveAtEnding(const char* path, bool only_when_empty) override;
  void ForgetAtEnding(const char* path) override;

  int16_t Delete(const char* path) override;
  int16_t Rename(const char* from, const char* to) override;
  bool FileExists(const char* path) override;
  bool StillNamed(FileHandle file, const char* path) override;
  bool DirectoryChangedSince(const char* directory, DirectoryMark& mark) override;
  int16_t CurrentDirectory(char* buffer, size_t size) override;

  int16_t FindFirst(const char* pattern, uint16_t attribute_mask, FindData& find_data) override;
  int16_t FindNext(FindData& find_data) override;

  // Files open at the moment (for tests of the table).
  size_t OpenFiles();
  DirectorySearch& Searches() { return searches_; }

 private:
  static constexpr size_t kReadBufferSize = 4096;
  struct OpenFile {
    FileDescriptor fd;
    bool readable = false;
    bool writable = false;
    bool failed = false;  // a write could not be stored
    uint32_t begin = 0;   // unread bytes of buffer: [begin, end)
    uint32_t end = 0;
    std::array<uint8_t, kReadBufferSize> buffer;
  };

  FileHandle OpenWith(const char* path, const char* mode, bool regular_only);
  FileHandle Adopt(FileDescriptor fd, bool readable, bool writable);
  OpenFile* Find(FileHandle file);
  static bool Fill(OpenFile& file);
  static bool DropReadAhead(OpenFile& file);

  std::mutex mutex_;
  std::array<OpenFile, kMaxOpenFiles> files_;
  DirectorySearch searches_;
};

// The process's POSIX file system (the default behind TheFileSystem()).
PosixFileSystem& ThePosixFileSystem();

}  // namespace tq

#endif  // TQ_PLATFORM_POSIX_FILES_H_
