// Files and directory search.
//
// Paths are in the program's form: a "\" is a directory separator, so the
// program's own path building (a closing "\", then a name) works unchanged on
// host paths such as /srv/tq/pc01.  The POSIX implementation maps "\" to "/".
//
// MS-DOS's meaning of read-only holds: a file whose mode gives its owner no
// write permission is neither written, replaced, renamed over nor deleted.
// A directory whose mode gives its owner no write permission is taken as a
// write-protected disk: no file is created, deleted or renamed in it.
// Both are judged by the mode bits, so they hold for root as well.
#ifndef TQ_PLATFORM_FILES_H_
#define TQ_PLATFORM_FILES_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/mailbox_entry.h"

namespace tq {

// An open file; -1 is none.
using FileHandle = int16_t;
constexpr FileHandle kNoFile = -1;

// MS-DOS attribute bits.
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrVolume = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;

// The MS-DOS find-data record, 43 bytes: 21 bytes of search state, then
// attribute (offset 21), time (22), date (24), size (26, 32-bit) and the
// NUL-terminated 8.3 name (30, 13 bytes).  All numbers little-endian.
constexpr size_t kFindDataSize = 43;
// The last 21 bytes are a MailboxEntry (wire/mailbox_entry.h).
constexpr size_t kFindAttributeOffset = kFindEntryOffset + kEntryAttributeOffset;  // 21
constexpr size_t kFindTimeOffset = kFindEntryOffset + kEntryTimeOffset;            // 22
constexpr size_t kFindDateOffset = kFindEntryOffset + kEntryDateOffset;            // 24
constexpr size_t kFindSizeOffset = kFindEntryOffset + kEntrySizeOffset;            // 26
constexpr size_t kFindNameOffset = kFindEntryOffset + kEntryNameOffset;            // 30
static_assert(kFindDataSize == kFindNameOffset + 13);
using FindData = std::array<uint8_t, kFindDataSize>;

// Seek origins.
constexpr int16_t kSeekSet = 0;
constexpr int16_t kSeekCur = 1;
constexpr int16_t kSeekEnd = 2;

// What a directory's names looked like when it was marked, as cheaply as
// the system tells it (its modification and change times, size and inode):
// see FileSystem::DirectoryChangedSince.
struct DirectoryMark {
  bool taken = false;
  // Marked well after its last change: a change within the same tick of
  // the system's clock would leave the times as they were.
  bool settled = false;
  std::array<int64_t, 6> state{};
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens in a stdio-like binary mode: "rb", "wb" (create or empty), "wb+"
  // (create or empty, read and write), "r+b", "ab".  kNoFile on failure; a
  // writing mode on a read-only file fails.
  virtual FileHandle Open(const char* path, const char* mode) = 0;
  // Creates a file that must not exist yet, open read and write ("wb+"),
  // never following a link: the safe way to make a temporary file.
  virtual FileHandle CreateExclusive(const char* path) = 0;
  // Creates as CreateExclusive does a file that the program holds while it
  // lives (platform/held_files.h) until it deletes or renames it, so that
  // once the program has ended, however it ended, RemoveLeftover can tell
  // the file is left over.  For the program's own work files only: not for
  // one the user may keep.
  virtual FileHandle CreateHeld(const char* path) { return CreateExclusive(path); }
  // Removes a file that a program made with CreateHeld and that no live
  // program holds any more; true when it did.  A file of a live program
  // (this one or another) stays; so does anything that is not a plain file
  // of this user.  A file system that cannot tell removes nothing.
  virtual bool RemoveLeftover(const char* path) {
    static_cast<void>(path);
    return false;
  }
  // Opens as Open does, but only a regular file of that name: a link (live
  // or dangling) is neither followed nor created through, and a directory,
  // FIFO or device is refused without waiting on it.
  virtual FileHandle OpenRegular(const char* path, const char* mode) { return Open(path, mode); }
  // Bytes read (0 at the end), -1 on error.
  virtual int32_t Read(FileHandle file, void* buffer, uint32_t count) = 0;
  // Bytes written, -1 on error.
  virtual int32_t Write(FileHandle file, const void* buffer, uint32_t count) = 0;
  // A line read as fgets does it: at most size - 1 bytes, ending after a line
  // feed; the buffer is NUL-terminated.  Returns the number of bytes stored
  // (0 at the end of the file), -1 on error.  The count lets a caller copy a
  // line that holds NUL bytes whole.
  virtual int32_t ReadLine(FileHandle file, char* buffer, int32_t size) = 0;
  // 0 on success, -1 on failure.
  virtual int16_t Seek(FileHandle file, int32_t position, int16_t origin) = 0;
  // Opens the file for reading, reads up to `count` bytes from `position`
  // (counted from the start) and closes it again, as Open "rb", Seek, Read
  // and Close do: the bytes read (0 at or past the end), -1 when the file
  // cannot be opened or the seek or the read fails.  The POSIX file system
  // does it in three calls (open, pread, close).
  virtual int32_t ReadBlock(const char* path, int32_t position, void* buffer, uint32_t count) {
    const FileHandle file = Open(path, "rb");
    if (file == kNoFile) return -1;
    const int32_t got = Seek(file, position, kSeekSet) == 0 ? Read(file, buffer, count) : -1;
    Close(file);
    return got;
  }
  // The file's length in bytes, -1 on failure.
  virtual int32_t Length(FileHandle file) = 0;
  // Flushes and closes; 0 on success, -1 when a write could not be stored.
  virtual int16_t Close(FileHandle file) = 0;
  // Puts what was written to the file on the disk itself, so that it
  // survives a power cut; 0 on success, -1 on failure.  A file system that
  // keeps nothing beyond the process has nothing to do.
  virtual int16_t Sync(FileHandle file) { return file == kNoFile ? -1 : 0; }
  // The same for a directory's names (after a file was created, renamed or
  // deleted in it); the path is a directory, with or without its closing
  // "\", empty for the current one.
  virtual int16_t SyncDirectory(const char* directory) { return directory == nullptr ? -1 : 0; }

  // 0 on success, -1 on failure (missing, read-only, a directory).
  virtual int16_t Delete(const char* path) = 0;
  // Moves from over to (replacing it unless it is read-only); 0 or -1.
  virtual int16_t Rename(const char* from, const char* to) = 0;
  // A temporary file of the program: removed should the program end by a
  // signal it can catch or by ExitProgram while it is still named here
  // (only while it is empty, when only_when_empty is set), until
  // ForgetAtEnding takes it back.  The program takes a file back before it
  // deletes, renames or hands it over, so no other program's file of the
  // same name is ever removed.  A file system that keeps nothing beyond the
  // process has nothing to do.
  virtual void RemoveAtEnding(const char* path, bool only_when_empty) {
    static_cast<void>(path);
    static_cast<void>(only_when_empty);
  }
  virtual void ForgetAtEnding(const char* path) { static_cast<void>(path); }
  // True when a file (not a directory) exists at the path.
  virtual bool FileExists(const char* path) = 0;
  // True when the path still names the open file itself (or a link to it),
  // not one put in its place since it was opened, nor nothing; true on a
  // file system that cannot tell.
  virtual bool StillNamed(FileHandle file, const char* path) { return file != kNoFile && path != nullptr; }
  // True when a name may have been created, removed or renamed in the
  // directory since the mark was taken: on the first call, when the mark
  // was not settled, when the directory cannot be looked at, and always on
  // a file system that cannot tell.  The mark then stands for now.
  virtual bool DirectoryChangedSince(const char* directory, DirectoryMark& mark) {
    static_cast<void>(directory);
    mark.taken = false;
    return true;
  }
  // The current directory in the program's form ("\" as separator, so the
  // root is "\"); 0 on success, -1 when it does not fit.
  virtual int16_t CurrentDirectory(char* buffer, size_t size) = 0;

  // Directory search with find-first/find-next semantics.  The pattern's
  // last part may hold "*" and "?" wildcards and is matched without regard
  // to case; only names that fit 8.3 are reported, in name order.  The mask
  // adds hidden (0x02), system (0x04) and directory (0x10) entries to
  // ordinary files.  0 when a match was stored in find_data, -1 when there
  // is none or the platform failed.
  virtual int16_t FindFirst(const char* pattern, uint16_t attribute_mask, FindData& find_data) = 0;
  virtual int16_t FindNext(FindData& find_data) = 0;
};

FileSystem& TheFileSystem();
// Installs a file system (nullptr puts the POSIX one back).  Not owned.
void InstallFileSystem(FileSystem* file_system);

}  // namespace tq

#endif  // TQ_PLATFORM_FILES_H_
