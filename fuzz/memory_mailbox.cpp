/*
 * Holds the entries of one mailbox directory in memory and answers file calls and DOS-style
 * searches on them without touching the disk. An input starts with Reset, fills the store and the
 * entries through NewContent and Add, and then calls Seal, which sorts the entries and builds the
 * hash index that Lookup uses. Open files and search results point into the sealed entries, so
 * these stay in place until the next Reset. Calls that would change a file end the run through
 * Fail, and Materialize writes the same entries to a real directory.
 */
#include "fuzz/memory_mailbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "platform/dos_file_info.h"
#include "platform/dos_names.h"
#include "wire/byte_order.h"

namespace tq::fuzzing {
namespace {

// FindFirst puts these two marks and the generation at the start of the find data, and FindNext
// resumes only from data that carries all three.
constexpr uint8_t kMark0 = 'M';
constexpr uint8_t kMark1 = 'F';
constexpr size_t kGenerationOffset = 2;
constexpr int kMostLinks = 8;  // a longer chain fails as ELOOP would

// Root reads a file whatever its mode says; the harness runs as whoever it is.
bool ProcessReadsAnything() {
  static const bool root = ::geteuid() == 0;
  return root;
}

// Builds the mode that stat would show, from which Advance derives the DOS attributes. A link's
// own permissions are ignored, since Linux shows links as 0777.
mode_t StatMode(const MemoryMailbox::Entry& entry) {
  switch (entry.kind) {
    case MemoryMailbox::Kind::kFile: return S_IFREG | entry.permissions;
    case MemoryMailbox::Kind::kDirectory: return S_IFDIR | entry.permissions;
    case MemoryMailbox::Kind::kLink: return S_IFLNK | 0777;
    case MemoryMailbox::Kind::kPipe: return S_IFIFO | entry.permissions;
  }
  return 0;
}

// Being noreturn, it lets the file calls that must not happen consist of this call alone, with no
// return value.
[[noreturn]] void Changes(const char* what, const char* path) {
  Fail("%s %s: the mailbox scan and the mail list only read", what, path != nullptr ? path : "(null)");
}

bool IsLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// A byte of a name as CompareDosNames folds it (unless it follows a lead
// byte).
uint8_t Folded(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? static_cast<uint8_t>(u - 'a' + 'A') : u;
}

// Compares byte for byte, so names that differ only in case stay separate entries, in Seal as well
// as in Lookup.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// FNV-1a: the names are short.
size_t NameHash(std::string_view name) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  // The index uses only the low bits of the hash, so higher bits are mixed into them first.
  return static_cast<size_t>(hash ^ (hash >> 29));
}

// No "/" or "\" in the name.
bool WithoutSeparator(std::string_view name) {
  for (const char c : name) {
    if (c == '/' || c == '\\') return false;
  }
  return true;
}

// A mail's own name ("MLBOXFIL." and three digits or lower-case hex
// letters, as MailFileName spells it) under the pattern "MLBOXFIL.*": a
// reportable 8.3 name the pattern matches, told at once.
bool PlainMailUnderMailPattern(const std::string& pattern, const std::string& name) {
  // False means only that the full pattern check must decide: "MLBOXFIL.00a" passes here, while
  // "MLBOXFIL.00A" takes the longer way in FindFirst.
  if (pattern != "MLBOXFIL.*" || name.size() != 12 || name.compare(0, 9, "MLBOXFIL.") != 0) return false;
  for (size_t i = 9; i < 12; ++i) {
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Open slots and search results hold pointers into the entries, so they are cleared together with
// them. Handles start from the same number again, so that an input run twice sees the same
// handles.
void MemoryMailbox::Reset(const std::string& directory) {
  directory_ = directory;
  store_.clear();
  entries_.clear();
  sealed_ = false;
  index_.clear();
  open_.fill(OpenSlot{});
  open_count_ = 0;
  searched_.clear();
  searched_valid_ = false;
  searching_ = false;
  next_found_ = 0;
  mask_ = 0;
  next_handle_ = 5;
  // The generation runs on across inputs: find data kept from an earlier
  // input must not resume a search of this one.
  ++generation_;
}

// The content is whatever the store gained since start, so the caller appends the bytes first.
// With a store grown from 100 to 130 bytes and start 100, the entry gets offset 100 and size 30.
// Both are kept in 32 bits, hence the upper limit.
void MemoryMailbox::NewContent(size_t start, Entry& entry) const {
  if (start > store_.size() || store_.size() > UINT32_MAX) Fail("the store of the memory mailbox is out of bounds");
  entry.offset = static_cast<uint32_t>(start);
  entry.size = static_cast<uint32_t>(store_.size() - start);
}

void MemoryMailbox::Add(const std::string& name, const Entry& entry) {
  if (sealed_) Fail("an entry added to a sealed memory mailbox");
  // Names are later passed on as C strings, and Seal pads its keys with NUL, so a NUL inside a
  // name would break both.
  if (name.find('\0') != std::string::npos) Fail("a NUL byte in the name of a memory mailbox entry");
  // The subtraction cannot go below zero, because the first test has already ruled out an offset
  // beyond the store.
  if (entry.offset > store_.size() || entry.size > store_.size() - entry.offset) {
    Fail("%s: its bytes lie outside the store", name.c_str());
  }
  entries_.push_back(Named{name, entry});
}

// Works on small fixed-size keys so that sorting moves no strings: keys are built and sorted, the
// entries are moved into that order with repeated names dropped, and the hash index is built last,
// since it stores final positions.
void MemoryMailbox::Seal() {
  if (sealed_) Fail("a memory mailbox sealed twice");
  sealed_ = true;
  // The keys of CompareDosNames: the name folded to upper case (the byte
  // after a lead byte of a double-byte character left as it is), then the
  // name itself.  Padded with NUL (which no name holds), a shorter name goes
  // first as strcmp puts it.
  keys_.resize(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const std::string& name = entries_[i].name;
    SortKey& key = keys_[i];
    key.index = static_cast<uint32_t>(i);
    key.words.fill(0);
    // A name too long for the key is marked, and any comparison that involves it goes to
    // CompareDosNames instead.
    key.whole = name.size() <= kKeyBytes;
    if (!key.whole) continue;
    std::array<unsigned char, kKeyBytes + 1> bytes{};  // one copy: the loop reads it, not the string
    std::memcpy(bytes.data(), name.data(), name.size());
    std::array<unsigned char, kKeyBytes> folded{};
    for (size_t at = 0; at < name.size(); ++at) {
      // The byte after a lead byte may look like a lower-case letter but is half of a character.
      // In the pair 0x83 0x61 the 0x61 stays, while a lone 0x61 becomes 0x41. A lead byte at the
      // very end has no partner and is handled as a single byte.
      if (IsLeadByte(bytes[at]) && at + 1 < name.size()) {
        folded[at] = bytes[at];
        ++at;
        folded[at] = bytes[at];
      } else {
        folded[at] = Folded(static_cast<char>(bytes[at]));
      }
    }
    for (size_t at = 0; at < kKeyBytes; ++at) {
      // The first byte of each eight goes into the top bits (shift 56) and the last into the
      // lowest (shift 0), so comparing words as numbers gives the same order as comparing bytes
      // from the left. The folded name fills the first half of the words and the name as it stands
      // the second, which therefore only breaks ties.
      const unsigned shift = 8 * (7 - at % 8);
      key.words[at / 8] |= uint64_t{folded[at]} << shift;
      key.words[kKeyBytes / 8 + at / 8] |= uint64_t{bytes[at]} << shift;
    }
  }
  // Search order, and of two entries of one name the later first.
  const auto before = [this](const SortKey& x, const SortKey& y) {
    if (x.whole && y.whole) {
      for (size_t i = 0; i < x.words.size(); ++i) {
        if (x.words[i] != y.words[i]) return x.words[i] < y.words[i];
      }
    } else {
      const int order = CompareDosNames(entries_[x.index].name.c_str(), entries_[y.index].name.c_str());
      if (order != 0) return order < 0;
    }
    return x.index > y.index;
  };
  // Mails numbered on mostly come in order already.
  if (!std::is_sorted(keys_.begin(), keys_.end(), before)) std::sort(keys_.begin(), keys_.end(), before);
  sorted_.clear();
  for (const SortKey& key : keys_) {
    Named& named = entries_[key.index];
    // Equal names are neighbours after the sort with the latest added in front, so comparing with
    // the last kept entry is enough.
    if (!sorted_.empty() && SameName(sorted_.back().name, named.name)) continue;  // taken by a later one
    sorted_.push_back(std::move(named));
  }
  entries_.swap(sorted_);

  // A power of two lets a mask stand in for the remainder, and at least twice as many slots as
  // entries leaves free ones to end each probe. Nine entries need 18 slots and get 32.
  size_t size = 16;
  while (size < 2 * entries_.size()) size *= 2;
  index_.assign(size, Slot{0});
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t at = NameHash(entries_[i].name) & (size - 1);
    while (index_[at] != 0) at = (at + 1) & (size - 1);
    // Positions are stored plus one, because 0 marks a free slot.
    index_[at] = static_cast<Slot>(i + 1);
  }
}

// Probes from the name's hash slot onwards and returns a pointer into the entries, good until
// Reset, or null when the name is absent.
const MemoryMailbox::Entry* MemoryMailbox::Lookup(std::string_view name) const {
  if (!sealed_) Fail("a memory mailbox used before it was sealed");
  const size_t mask = index_.size() - 1;
  for (size_t at = NameHash(name) & mask;; at = (at + 1) & mask) {
    // Seal put each name into the first free slot from its hash and nothing is removed later, so a
    // free slot proves that the name is not there.
    if (index_[at] == 0) return nullptr;
    const Named& named = entries_[index_[at] - 1];
    if (SameName(named.name, name)) return &named.entry;
  }
}

// Accepts only a direct child of the directory. With the directory "/m", the path
// "\m\MLBOXFIL.001" gives "MLBOXFIL.001", while "/m/" and "/m/sub/x" are refused. The name is a
// view into the caller's path, so it lasts no longer than that path, and it counts only when the
// result is true.
bool MemoryMailbox::NameInMailbox(const char* path, std::string_view& name) const {
  if (path == nullptr) return false;
  // The directory, "\" or "/" for each "/" of it, then one separator and a
  // name without any.
  const size_t length = std::strlen(path);
  const size_t size = directory_.size();
  // Asks for a separator and at least one character after the directory, which also keeps the
  // eight-byte reads below inside the path.
  if (length <= size + 1) return false;
  const auto same_from = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const char c = path[i] == '\\' ? '/' : path[i];
      if (c != directory_[i]) return false;
    }
    return true;
  };
  // Eight bytes at a time where they are the same as they stand.
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t have = 0;
    uint64_t want = 0;
    std::memcpy(&have, path + at, 8);
    std::memcpy(&want, directory_.data() + at, 8);
    // Differing words may differ only by "\" against "/", so the bytewise comparison has the last
    // word.
    if (have != want && !same_from(at, at + 8)) return false;
  }
  if (!same_from(at, size)) return false;
  if (path[size] != '/' && path[size] != '\\') return false;
  name = std::string_view(path + size + 1, length - size - 1);
  return WithoutSeparator(name);
}

const MemoryMailbox::Entry* MemoryMailbox::OpenableForReading(std::string_view start) const {
  std::string_view name = start;
  // Counting from 0 to kMostLinks allows nine lookups: a file behind eight links still opens, and
  // a ninth link gives up. This also ends a chain of links that runs in a circle.
  for (int links = 0; links <= kMostLinks; ++links) {
    const Entry* found = Lookup(name);
    if (found == nullptr) return nullptr;
    const Entry& entry = *found;
    switch (entry.kind) {
      case Kind::kLink:
        if (entry.target.find('/') != std::string::npos) return nullptr;  // leads out: nothing there
        name = entry.target;
        continue;
      case Kind::kDirectory: return nullptr;
      case Kind::kPipe: Fail("%.*s is a named pipe: opening it waits for a writer", int(start.size()), start.data());
      case Kind::kFile:
        // Only the owner's read bit is looked at, and a process running as root passes without it.
        return (entry.permissions & 0400) != 0 || ProcessReadsAnything() ? &entry : nullptr;
    }
  }
  return nullptr;
}

// The directory must exist and hold none of these names yet, since making a directory, link or
// pipe over an existing one fails and ends the run.
void MemoryMailbox::Materialize(const std::string& directory) const {
  for (const auto& [name, entry] : entries_) {
    const std::span<const uint8_t> bytes = Bytes(entry);
    const std::string path = directory + "/" + name;
    bool ok = true;
    switch (entry.kind) {
      case Kind::kFile:
        WriteWholeFile(path, bytes.data(), bytes.size());
        // The mode is set after the content is written, because it may forbid writing and because
        // the umask would alter a mode given at creation.
        ok = ::chmod(path.c_str(), entry.permissions) == 0;
        break;
      case Kind::kDirectory: {
        // A directory holding a mail, never looked into.
        ok = ::mkdir(path.c_str(), entry.permissions) == 0;
        const uint8_t mail[] = {0x1A, 0, 1, 0, 0x21, 0, 0};
        if (ok) WriteWholeFile(path + "/MLBOXFIL.000", mail, sizeof mail);
        break;
      }
      case Kind::kLink: ok = ::symlink(entry.target.c_str(), path.c_str()) == 0; break;
      case Kind::kPipe: ok = ::mkfifo(path.c_str(), entry.permissions) == 0; break;
    }
    if (!ok) Fail("cannot make %s", path.c_str());
  }
}

// Returns kNoFile when the path is not in the mailbox or cannot be read, but ends the run for any
// mode other than "rb" and when all slots are in use.
FileHandle MemoryMailbox::Open(const char* path, const char* mode) {
  if (mode == nullptr || std::strcmp(mode, "rb") != 0) Changes("opening for writing", path);
  std::string_view name;
  if (!NameInMailbox(path, name)) return kNoFile;
  const Entry* entry = OpenableForReading(name);
  if (entry == nullptr) return kNoFile;
  for (OpenSlot& slot : open_) {
    if (slot.handle != 0) continue;
    slot.handle = next_handle_++;
    // Handles count upwards instead of being reused at once, so a closed handle does not soon name
    // another file. Zero marks a free slot and negative values are refused, so the count starts
    // over before reaching either.
    if (next_handle_ <= 0) next_handle_ = 5;
    slot.file = OpenFile{entry, 0};
    ++open_count_;
    return slot.handle;
  }
  Fail("more than %zu files of the mailbox open at once", kMostOpen);
}

// Turns away links, directories and pipes before Open sees them. A pipe thus gives kNoFile here,
// where Open would end the run, and a link is refused even if it leads to a readable file.
FileHandle MemoryMailbox::OpenRegular(const char* path, const char* mode) {
  std::string_view name;
  if (NameInMailbox(path, name)) {
    const Entry* found = Lookup(name);
    if (found == nullptr || found->kind != Kind::kFile) {
      // This branch returns without reaching Open, so the mode has to be checked here as well.
      if (mode == nullptr || std::strcmp(mode, "rb") != 0) Changes("opening for writing", path);
      return kNoFile;
    }
  }
  return Open(path, mode);
}

FileHandle MemoryMailbox::CreateExclusive(const char* path) { Changes("creating", path); }
int16_t MemoryMailbox::Delete(const char* path) { Changes("deleting", path); }
int16_t MemoryMailbox::Rename(const char* from, const char*) { Changes("renaming", from); }
int32_t MemoryMailbox::Write(FileHandle, const void*, uint32_t) { Changes("writing", "a file"); }

MemoryMailbox::OpenFile* MemoryMailbox::Find(FileHandle file) {
  // Free slots hold handle 0, so without this test a 0 would match one of them.
  if (file <= 0) return nullptr;
  for (OpenSlot& slot : open_) {
    if (slot.handle == file) return &slot.file;
  }
  return nullptr;
}

int32_t MemoryMailbox::Read(FileHandle file, void* buffer, uint32_t count) {
  OpenFile* open = Find(file);
  if (open == nullptr || (buffer == nullptr && count > 0)) return -1;
  const std::span<const uint8_t> bytes = Bytes(*open->entry);
  // Seek may have left the position past the end; clamping makes such a read return 0. For a file
  // of 10 bytes at position 8, a count of 5 copies 2 bytes and leaves the position at 10.
  const size_t from = std::min(open->position, bytes.size());
  const size_t take = std::min<size_t>(count, bytes.size() - from);
  if (take > 0) std::memcpy(buffer, bytes.data() + from, take);
  open->position = from + take;
  return static_cast<int32_t>(take);
}

// Stops after a newline, which is kept, at the end of the file, or when only room for the NUL is
// left. With size 4, the line "abcdef" comes as "abc", "def" and then the newline alone. A result
// of 0 means the end of the file, or a size of 1.
int32_t MemoryMailbox::ReadLine(FileHandle file, char* buffer, int32_t size) {
  OpenFile* open = Find(file);
  if (open == nullptr || buffer == nullptr || size <= 0) return -1;
  const std::span<const uint8_t> bytes = Bytes(*open->entry);
  int32_t stored = 0;
  while (stored < size - 1 && open->position < bytes.size()) {
    const char c = static_cast<char>(bytes[open->position++]);
    buffer[stored++] = c;
    if (c == '\n') break;
  }
  buffer[stored] = 0;
  return stored;
}

int16_t MemoryMailbox::Seek(FileHandle file, int32_t position, int16_t origin) {
  OpenFile* open = Find(file);
  if (open == nullptr) return -1;
  int64_t base = 0;
  switch (origin) {
    case kSeekSet: base = 0; break;
    case kSeekCur: base = static_cast<int64_t>(open->position); break;
    case kSeekEnd: base = static_cast<int64_t>(open->entry->size); break;
    default: return -1;
  }
  // The sum is made in 64 bits, so it cannot overflow. A target before the start is refused and
  // leaves the position alone; one past the end is accepted.
  if (base + position < 0) return -1;
  open->position = static_cast<size_t>(base + position);
  return 0;
}

int32_t MemoryMailbox::Length(FileHandle file) {
  OpenFile* open = Find(file);
  return open == nullptr ? -1 : static_cast<int32_t>(open->entry->size);
}

int16_t MemoryMailbox::Close(FileHandle file) {
  if (file <= 0) return -1;
  for (OpenSlot& slot : open_) {
    if (slot.handle != file) continue;
    // Clearing the slot frees it for Open and makes a second Close of the same handle return -1.
    slot = OpenSlot{};
    --open_count_;
    return 0;
  }
  return -1;
}

// Follows links up to the same limit as opening does, but looks at no permissions: an unreadable
// file and a pipe both exist, while a directory does not count.
bool MemoryMailbox::FileExists(const char* path) {
  std::string_view name;
  if (!NameInMailbox(path, name)) return false;
  for (int links = 0; links <= kMostLinks; ++links) {
    const Entry* found = Lookup(name);
    if (found == nullptr) return false;
    if (found->kind != Kind::kLink) return found->kind != Kind::kDirectory;
    name = found->target;
  }
  return false;
}

int16_t MemoryMailbox::CurrentDirectory(char* buffer, size_t size) {
  if (buffer == nullptr || size < 2) return -1;
  // The current directory is reported as the root; the two bytes are the backslash and its NUL,
  // hence the smallest size accepted.
  std::memcpy(buffer, "\\", 2);
  return 0;
}

// There is one search at a time. The generation moves on before the pattern is looked at, so even
// a call that fails ends the previous search, and its find data no longer works in FindNext.
int16_t MemoryMailbox::FindFirst(const char* pattern, uint16_t attribute_mask, FindData& find_data) {
  std::string_view last;
  searching_ = false;
  next_found_ = 0;
  ++generation_;
  if (!sealed_) Fail("a memory mailbox searched before it was sealed");
  if (!NameInMailbox(pattern, last)) return -1;
  // The list of matches is kept until Reset or another pattern. The attribute mask is no part of
  // it, because Advance applies the mask anew in each search.
  if (!searched_valid_ || searched_pattern_ != last) {
    searched_pattern_ = std::string(last);
    searched_.clear();
    // The entries are in search order already.
    for (const Named& named : entries_) {
      const char* name = named.name.c_str();
      if (PlainMailUnderMailPattern(searched_pattern_, named.name) ||
          (IsReportableName(name) && MatchesDosPattern(searched_pattern_.c_str(), NameForMatching(name)))) {
        searched_.push_back(&named);
      }
    }
    searched_valid_ = true;
  }
  searching_ = true;
  mask_ = attribute_mask;
  return Advance(find_data);
}

// The place in the search is kept in the mailbox, not in the find data, so copies of the data all
// continue from the same point.
int16_t MemoryMailbox::FindNext(FindData& find_data) {
  if (find_data[0] != kMark0 || find_data[1] != kMark1 || GetLong(find_data.data() + kGenerationOffset) != generation_) {
    return -1;
  }
  return Advance(find_data);
}

int16_t MemoryMailbox::Advance(FindData& find_data) {
  // Every entry carries the same moment; a search on disk reports each
  // file's own.
  static const auto stamp = [] {
    std::pair<uint16_t, uint16_t> words;
    DosStamp(1'700'000'000, words.first, words.second);
    return words;
  }();
  while (searching_ && next_found_ < searched_.size()) {
    const std::string& name = searched_[next_found_]->name;
    const Entry& entry = searched_[next_found_]->entry;
    // Moves on before the tests below, so an entry that is passed over is not looked at again by
    // the next call.
    ++next_found_;
    uint8_t attributes = 0;
    if (!DosAttributes(StatMode(entry), name[0] == '.', attributes) || !MaskAdmits(attributes, mask_)) continue;
    // Written only once an entry has passed, so a search that runs out leaves the caller's last
    // result as it was. The zeros also end a short name.
    find_data.fill(0);
    find_data[0] = kMark0;
    find_data[1] = kMark1;
    PutLong(find_data.data() + kGenerationOffset, generation_);
    find_data[kFindAttributeOffset] = attributes;
    PutWord(find_data.data() + kFindTimeOffset, stamp.first);
    PutWord(find_data.data() + kFindDateOffset, stamp.second);
    PutLong(find_data.data() + kFindSizeOffset,
            entry.kind == Kind::kDirectory ? 0 : DosFileSize(static_cast<off_t>(entry.size)));
    std::memcpy(&find_data[kFindNameOffset], name.data(), name.size());  // at most 12 bytes: reportable
    return 0;
  }
  searching_ = false;
  return -1;
}

}  // namespace tq::fuzzing
