// A file system that lives in memory, for tests and fuzz targets: regular
// files (with their owner's permission bits and bytes), directories,
// symbolic links and named pipes, under the paths they would have on disk
// ("\" and "/" both separate, as on the POSIX file system).  It answers the
// way the POSIX file system does over the same entries on disk: names and
// attributes are judged by the same platform rules (8.3 names, dot files
// hidden, links and pipes never reported, read-only from the mode bits), a
// link is followed on open within its directory.  The directories are those
// its entries lie in (a search of any other finds nothing), and a file may be
// made in any.  A relative path is its own name: nothing is resolved against
// the current directory, which is whatever the test sets.
//
// Made for speed as well: a fuzz target fills it once per input (Reset, Add,
// Seal) and scans it thousands of times.  The bytes of all files lie in one
// store, which entries may share; lookups go through a hash table and
// directory search through a sorted order, both made again only after a
// change; and the memory it holds is kept from one filling to the next.  A
// fuzz target that must not change anything has every change refused
// (RefuseChanges).
#ifndef TQ_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_
#define TQ_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace tq::testing {

class MemoryFileSystem : public FileSystem {
 public:
  enum class Kind { kFile, kDirectory, kLink, kPipe };
  struct Entry {
    Kind kind = Kind::kFile;
    mode_t permissions = 0644;  // kFile, kDirectory, kPipe
    // kFile: its bytes, a stretch of the store (Bytes()); entries may share
    // one until one of them is written.
    uint32_t offset = 0;
    uint32_t size = 0;
    std::string target;  // kLink: a name in the same directory, or nowhere
    bool unopenable = false;  // kFile: it exists, but every open fails
  };
  struct Named {
    uint32_t directory = 0;  // an index into the directories
    std::string name;
    Entry entry;
  };
  // What a change that RefuseChanges refuses was, and its path.
  using Refusal = void (*)(const char* what, const char* path);

  // Installs itself in place of the file system installed before, and puts
  // that one back when it ends.
  MemoryFileSystem();
  ~MemoryFileSystem() override;
  MemoryFileSystem(const MemoryFileSystem&) = delete;
  MemoryFileSystem& operator=(const MemoryFileSystem&) = delete;

  // A test's files: the file at path (program form) holds the bytes, in
  // place of anything of that name.
  void AddFile(const std::string& path, std::string_view bytes);
  // The file at path (added before) exists but opening it fails.
  void MakeUnopenable(const std::string& path);
  // The packed time and date directory search reports for every entry.
  void SetFileStamp(uint16_t time, uint16_t date) {
    stamp_time_ = time;
    stamp_date_ = date;
  }
  void SetCurrentDirectory(const std::string& directory) { current_ = directory; }
  bool HasFile(const std::string& path) const;
  // The bytes of the file at path; the test fails when there is none.
  std::string Contents(const std::string& path) const;
  // Paths given to FileExists, and to Open and CreateExclusive, in order
  // (unless KeepNames(false): a fuzz target allocates nothing per call).
  const std::vector<std::string>& Asked() const { return asked_; }
  const std::vector<std::string>& Opened() const { return opened_; }
  void KeepNames(bool keep) { keep_names_ = keep; }
  // Every later change (a write, a create, a delete, a rename) and every
  // open of a named pipe calls refusal, which is not to return; when it
  // does, the change fails.
  void RefuseChanges(Refusal refusal) { refusal_ = refusal; }

  // A fuzz target's filling, entry by entry.  Reset empties it, keeping the
  // memory it holds.  A file's bytes are appended to the store and named by
  // NewContent(start), start being the store's size before they were
  // appended.  Add puts an entry in a directory (its host path); a later one
  // of the same name takes its place.  Names hold no NUL and no "/" (a "\"
  // is part of a name on disk, which no path of the program can name).
  // Seal makes the order and the table that lookups use, which any lookup
  // would make first.
  void Reset();
  std::vector<uint8_t>& Store() { return store_; }
  void NewContent(size_t start, Entry& entry) const;
  void Add(std::string_view directory, std::string_view name, const Entry& entry);
  void Seal() const { Index(); }

  // The entries, in the order a directory search reports them, directory by
  // directory.
  class EntryList {
   public:
    class Iterator {
     public:
      Iterator(const MemoryFileSystem* files, const uint32_t* at) : files_(files), at_(at) {}
      const Named& operator*() const { return files_->entries_[*at_]; }
      Iterator& operator++() {
        ++at_;
        return *this;
      }
      bool operator!=(const Iterator& other) const { return at_ != other.at_; }

     private:
      const MemoryFileSystem* files_;
      const uint32_t* at_;
    };
    explicit EntryList(const MemoryFileSystem* files) : files_(files) {}
    Iterator begin() const { return Iterator(files_, files_->order_.data()); }
    Iterator end() const { return Iterator(files_, files_->order_.data() + files_->order_.size()); }
    size_t size() const { return files_->order_.size(); }

   private:
    const MemoryFileSystem* files_;
  };
  EntryList Entries() const {
    Index();
    return EntryList(this);
  }
  std::span<const uint8_t> Bytes(const Entry& entry) const {
    return std::span<const uint8_t>(store_.data() + entry.offset, entry.size);
  }
  // The entry of that name in the directory (a link not followed), nullptr
  // when there is none.
  const Entry* EntryNamed(std::string_view directory, std::string_view name) const;
  // The entry an open for reading of the name reaches (a link followed),
  // nullptr when it would fail.
  const Entry* OpenableForReading(std::string_view directory, std::string_view name) const;
  // Writes the entries of the directory (a host path) into the same
  // directory on disk, which must be empty.
  void Materialize(const std::string& directory) const;
  size_t OpenFiles() const { return open_count_; }

  FileHandle Open(const char* path, const char* mode) override;
  FileHandle CreateExclusive(const char* path) override;
  FileHandle OpenRegular(const char* path, const char* mode) override;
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
  static constexpr uint32_t kNone = UINT32_MAX;
  struct OpenFile {
    uint32_t entry = kNone;
    size_t position = 0;
    bool readable = false;
    bool writable = false;
    bool append = false;
  };
  // A path split into its directory's index (kNone: a directory nothing
  // lies in) and its last part; false when the path is empty or ends in a
  // separator.
  bool Split(const char* path, uint32_t& directory, std::string_view& name) const;
  uint32_t DirectoryIndex(std::string_view directory) const;
  uint32_t AddDirectory(std::string_view directory);
  // The index of the live entry of the name, kNone when there is none.
  uint32_t Lookup(uint32_t directory, std::string_view name) const;
  // The entry a path reaches with its links followed, kNone when none does.
  uint32_t Follow(uint32_t directory, std::string_view name) const;
  // Makes the order and the table again after a change.
  void Index() const;
  void Changed() {
    indexed_ = false;
    searched_valid_ = false;
  }
  // False (after the refusal) when changes are refused.
  bool MayChange(const char* what, const char* path) const;
  // A new file of the name, empty.
  uint32_t NewFile(uint32_t directory, std::string_view name);
  void Remove(uint32_t entry);
  FileHandle NewHandle(const OpenFile& open);
  OpenFile* Find(FileHandle file);
  int16_t Advance(FindData& find_data);

  std::vector<std::string> directories_;  // host form, "/" as separator; kept across Reset
  std::vector<uint8_t> store_;
  std::vector<Named> entries_;            // in the order they were added
  mutable std::vector<bool> live_;        // by entry: not removed nor replaced
  std::vector<bool> own_tail_;            // by entry: its stretch is its own
  // Made by Index(): the live entries in search order, and by name in an
  // open-addressing hash table (an index into entries_ and 1, 0 when free).
  mutable bool indexed_ = true;
  mutable std::vector<uint32_t> order_;
  mutable std::vector<uint32_t> index_;
  // The order of a directory search (CompareDosNames), worked out once per
  // entry.
  static constexpr size_t kKeyBytes = 16;
  struct SortKey {
    std::array<uint64_t, 2 * kKeyBytes / 8> words{};  // folded bytes, then the bytes, padded with NUL
    uint32_t directory = 0;  // first: a search goes directory by directory
    bool whole = false;      // the name fits the words, which decide
    uint32_t index = 0;      // in entries_
  };
  mutable std::vector<SortKey> keys_;

  // Open files in slots (no allocation per open); handle 0 marks a free one.
  static constexpr size_t kMostOpen = 64;
  struct OpenSlot {
    FileHandle handle = 0;
    OpenFile file;
  };
  std::array<OpenSlot, kMostOpen> open_{};
  size_t open_count_ = 0;
  FileHandle next_handle_ = 5;

  // The entries a pattern matches in name order, kept while the entries
  // stay as they are (a fuzz target scans one mailbox many times).
  std::vector<uint32_t> searched_;
  uint32_t searched_directory_ = kNone;
  std::string searched_pattern_;
  mutable bool searched_valid_ = false;
  // The running search.
  bool searching_ = false;
  size_t next_found_ = 0;
  uint16_t mask_ = 0;
  uint32_t generation_ = 0;

  std::string current_ = "\\";
  uint16_t stamp_time_ = 0, stamp_date_ = 0;
  bool keep_names_ = true;
  std::vector<std::string> asked_, opened_;
  Refusal refusal_ = nullptr;
  FileSystem& replaced_;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_
