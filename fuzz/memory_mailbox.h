// One mailbox directory held in memory for the fuzz targets: regular files
// (with their owner's permission bits and bytes), directories, symbolic
// links and named pipes, under the names they would have on disk.  As a
// FileSystem it answers what the mailbox scan and the mail list ask (a
// directory search, opening a file for reading, reading and seeking) the
// way the POSIX file system does over the same entries on disk: names and
// attributes are judged by the same platform rules (8.3 names, dot files
// hidden, links and pipes never reported, read-only from the mode bits), a
// link is followed on open, and anything outside the one directory does
// not exist.  Whatever would change the mailbox (a write, a create, a
// delete, a rename) or wait for ever (opening a pipe) ends the run.
//
// Materialize() puts the same entries in a real directory, so a target can
// check in a debug mode that both file systems answer alike.
#ifndef TQ_FUZZ_MEMORY_MAILBOX_H_
#define TQ_FUZZ_MEMORY_MAILBOX_H_

#include <sys/types.h>

#include <cstdint>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace tq::fuzzing {

class MemoryMailbox : public FileSystem {
 public:
  enum class Kind { kFile, kDirectory, kLink, kPipe };
  struct Entry {
    Kind kind = Kind::kFile;
    mode_t permissions = 0644;  // kFile, kDirectory, kPipe
    // kFile: its bytes, a stretch of the mailbox's store (Bytes()); entries
    // may share one.
    uint32_t offset = 0;
    uint32_t size = 0;
    std::string target;  // kLink: a name in the same directory, or nowhere
  };
  struct Named {
    std::string name;
    Entry entry;
  };

  // Empties the mailbox; directory is its host path ("/" separators).  The
  // memory it holds is kept for the next mailbox: a run that allocates
  // nothing it does not free is not run again by libFuzzer's leak check.
  void Reset(const std::string& directory);

  // Filling (between Reset and Seal): a file's bytes are appended to the
  // store and named by NewContent(start), start being the store's size
  // before they were appended.
  std::vector<uint8_t>& Store() { return store_; }
  void NewContent(size_t start, Entry& entry) const;
  // Adds an entry; a later one of the same name takes its place.  Names
  // hold no NUL byte.
  void Add(const std::string& name, const Entry& entry);
  // Ends the filling: the entries are put in the order a directory search
  // reports them (CompareDosNames) and indexed by name.
  void Seal();

  // The entries (once sealed), in search order, one per name.
  const std::vector<Named>& Entries() const { return entries_; }
  std::span<const uint8_t> Bytes(const Entry& entry) const {
    return std::span<const uint8_t>(store_.data() + entry.offset, entry.size);
  }
  // The entry of that name (a link not followed), nullptr when there is none.
  const Entry* EntryNamed(std::string_view name) const { return Lookup(name); }
  // The entry an open for reading of the name reaches (a link followed),
  // nullptr when it would fail.
  const Entry* OpenableForReading(std::string_view name) const;
  // Writes the entries into the directory, which must be empty.
  void Materialize(const std::string& directory) const;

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

  size_t OpenFiles() const { return open_count_; }

 private:
  struct OpenFile {
    const Entry* entry = nullptr;
    size_t position = 0;
  };
  // The name inside the mailbox a program path stands for; false when the
  // path leads anywhere else.
  bool NameInMailbox(const char* path, std::string_view& name) const;
  // The entry of the name, nullptr when there is none.
  const Entry* Lookup(std::string_view name) const;
  OpenFile* Find(FileHandle file);
  int16_t Advance(FindData& find_data);

  std::string directory_;
  std::vector<uint8_t> store_;
  std::vector<Named> entries_;
  bool sealed_ = false;
  // The order of a directory search (CompareDosNames), worked out once per
  // entry.
  static constexpr size_t kKeyBytes = 16;
  struct SortKey {
    std::array<uint64_t, 2 * kKeyBytes / 8> words{};  // folded bytes, then the bytes, padded with NUL
    bool whole = false;  // the name fits the words, which decide
    uint32_t index = 0;  // in the order of Add
  };
  std::vector<SortKey> keys_;
  std::vector<Named> sorted_;
  // The entries by name in an open-addressing hash table, for lookups that
  // compare a name only about once and allocate nothing once the table has
  // grown; built by Seal.
  using Slot = uint32_t;  // an index into entries_ and 1, 0 when free
  std::vector<Slot> index_;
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
  // stay as they are (a target scans one mailbox many times).
  std::vector<const Named*> searched_;
  std::string searched_pattern_;
  bool searched_valid_ = false;
  // The running search.
  bool searching_ = false;
  size_t next_found_ = 0;
  uint16_t mask_ = 0;
  uint32_t generation_ = 0;
};

}  // namespace tq::fuzzing

#endif  // TQ_FUZZ_MEMORY_MAILBOX_H_
