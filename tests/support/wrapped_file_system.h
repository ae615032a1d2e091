// The file system installed before it (the POSIX one, or another double),
// wrapped and installed in its place, for doubles that change one thing about
// it: a subclass overrides what it changes and forwards the rest.  It puts
// back what it replaced, so wrappers nest: the innermost is made first.
#ifndef TQ_TESTS_SUPPORT_WRAPPED_FILE_SYSTEM_H_
#define TQ_TESTS_SUPPORT_WRAPPED_FILE_SYSTEM_H_

#include "platform/files.h"

namespace tq::testing {

// Each call goes straight to the same call of real_, never through another method of this class.
// An override therefore changes that one call and no other: a subclass that makes Read fail still
// has ReadLine and ReadBlock working, and must override those as well if they are to fail too.
class WrappedFileSystem : public FileSystem {
 public:
  // real_ is bound before this object is installed. In the other order TheFileSystem() would give
  // this object back and a forwarded call would call itself without end.
  WrappedFileSystem() : real_(TheFileSystem()) { InstallFileSystem(this); }
  // Installs what was found at construction, whatever is installed by now, so wrappers must go in
  // the reverse order of their making. With B made over A, ending A first would let B's destructor
  // install the dead A.
  ~WrappedFileSystem() override { InstallFileSystem(&real_); }

  FileHandle Open(const char* path, const char* mode) override { return real_.Open(path, mode); }
  FileHandle CreateExclusive(const char* path) override { return real_.CreateExclusive(path); }
  FileHandle CreateHeld(const char* path) override { return real_.CreateHeld(path); }
  bool RemoveLeftover(const char* path) override { return real_.RemoveLeftover(path); }
  FileHandle OpenRegular(const char* path, const char* mode) override { return real_.OpenRegular(path, mode); }
  int32_t Read(FileHandle file, void* buffer, uint32_t count) override { return real_.Read(file, buffer, count); }
  int32_t Write(FileHandle file, const void* buffer, uint32_t count) override {
    return real_.Write(file, buffer, count);
  }
  int32_t ReadLine(FileHandle file, char* buffer, int32_t size) override { return real_.ReadLine(file, buffer, size); }
  int16_t Seek(FileHandle file, int32_t position, int16_t origin) override {
    return real_.Seek(file, position, origin);
  }
  int32_t ReadBlock(const char* path, int32_t position, void* buffer, uint32_t count) override {
    return real_.ReadBlock(path, position, buffer, count);
  }
  int32_t Length(FileHandle file) override { return real_.Length(file); }
  int16_t Close(FileHandle file) override { return real_.Close(file); }
  int16_t Sync(FileHandle file) override { return real_.Sync(file); }
  int16_t SyncDirectory(const char* directory) override { return real_.SyncDirectory(directory); }
  void RemoveAtEnding(const char* path, bool only_when_empty) override { real_.RemoveAtEnding(path, only_when_empty); }
  void ForgetAtEnding(const char* path) override { real_.ForgetAtEnding(path); }
  int16_t Delete(const char* path) override { return real_.Delete(path); }
  int16_t Rename(const char* from, const char* to) override { return real_.Rename(from, to); }
  bool FileExists(const char* path) override { return real_.FileExists(path); }
  bool StillNamed(FileHandle file, const char* path) override { return real_.StillNamed(file, path); }
  bool DirectoryChangedSince(const char* directory, DirectoryMark& mark) override {
    return real_.DirectoryChangedSince(directory, mark);
  }
  int16_t CurrentDirectory(char* buffer, size_t size) override { return real_.CurrentDirectory(buffer, size); }
  int16_t FindFirst(const char* pattern, uint16_t attribute_mask, FindData& find_data) override {
    return real_.FindFirst(pattern, attribute_mask, find_data);
  }
  // The wrapper keeps no state of a search; find_data passes through both calls, so a subclass
  // that overrides one of the pair must leave it fit for the other.
  int16_t FindNext(FindData& find_data) override { return real_.FindNext(find_data); }

 protected:
  // Not owned: it must outlive this wrapper, which uses it up to the last line of its destructor.
  // Protected, so that overrides can call it for the part they leave alone.
  FileSystem& real_;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_WRAPPED_FILE_SYSTEM_H_
