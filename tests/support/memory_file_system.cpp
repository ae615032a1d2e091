/*
 * Keeps files, directories, links and pipes in memory and stands in for the program's file system
 * while the object lives. An entry's bytes are a range of the shared store_, and entries go by
 * their index in entries_, which Remove does not shift. Lookup finds a directory and name through
 * a hash table that Index builds on demand, and Follow goes on through links. Open gives a handle
 * to a slot with an entry index and a position, which Read, Write and Seek use. FindFirst collects
 * matches from the sorted order_, and FindNext steps through them.
 */
#include "tests/support/memory_file_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/dos_file_info.h"
#include "platform/dos_names.h"
#include "tests/support/whole_files.h"
#include "wire/byte_order.h"

namespace tq::testing {
namespace {

// The result of a search carries these two bytes and, from offset 2, the number of the search;
// FindNext refuses data without them.
constexpr uint8_t kMark0 = 'M';
constexpr uint8_t kMark1 = 'F';
constexpr size_t kGenerationOffset = 2;
constexpr int kMostLinks = 8;  // a longer chain fails as ELOOP would

// A use the file system was not made for: the test or target is wrong.
[[noreturn]] void Misuse(const char* what, std::string_view about) {
  // The text is a view that need not end in a NUL, so its length goes into the format.
  std::fprintf(stderr, "memory file system: %s: %.*s\n", what, int(about.size()), about.data());
  std::abort();
}

// Root reads a file whatever its mode says; the tests run as whoever they are.
bool ProcessReadsAnything() {
  static const bool root = ::geteuid() == 0;
  return root;
}

// Builds the mode that lstat would give, from which Advance gets the DOS attributes. A link's own
// permissions play no part, so it gets 0777.
mode_t StatMode(const MemoryFileSystem::Entry& entry) {
  switch (entry.kind) {
    case MemoryFileSystem::Kind::kFile: return S_IFREG | entry.permissions;
    case MemoryFileSystem::Kind::kDirectory: return S_IFDIR | entry.permissions;
    case MemoryFileSystem::Kind::kLink: return S_IFLNK | 0777;
    case MemoryFileSystem::Kind::kPipe: return S_IFIFO | entry.permissions;
  }
  return 0;
}

// Tests the owner's write bit alone. Open, Delete and Rename use it to keep a file from being
// written, removed or replaced.
bool Writable(const MemoryFileSystem::Entry& entry) { return (entry.permissions & 0200) != 0; }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// A byte of a name as CompareDosNames folds it (unless it follows a lead
// byte).
uint8_t Folded(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? static_cast<uint8_t>(u - 'a' + 'A') : u;
}

// Byte by byte: memcmp and the string compares that call it are hooked by
// the fuzzer, at a cost per call that the lookups of a scan would pay
// thousands of times an input.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The same for a kept directory, whose separators are all "/", eight bytes
// at a time where they are the same as they stand.
bool SameDirectory(std::string_view path, const std::string& known) {
  // known must be at least as long as path, which DirectoryIndex makes sure of by the lengths. It
  // may have one separator more at its end, which is not compared.
  size_t at = 0;
  for (; at + 8 <= path.size(); at += 8) {
    uint64_t have = 0;
    uint64_t want = 0;
    std::memcpy(&have, path.data() + at, 8);
    std::memcpy(&want, known.data() + at, 8);
    // Unequal blocks may differ just by "\" against "/", so they are gone over byte by byte before
    // the answer is no.
    if (have == want) continue;
    for (size_t i = at; i < at + 8; ++i) {
      if ((path[i] == '\\' ? '/' : path[i]) != known[i]) return false;
    }
  }
  for (; at < path.size(); ++at) {
    if ((path[at] == '\\' ? '/' : path[at]) != known[at]) return false;
  }
  return true;
}

// FNV-1a: the names are short.
size_t NameHash(uint32_t directory, std::string_view name) {
  // The directory goes into the start value, so that one name kept in many directories does not
  // crowd one place of the table.
  uint64_t hash = 0xcbf29ce484222325u ^ (uint64_t{directory} * 0x9E3779B97F4A7C15u);
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  // The table takes its slot from the low bits alone, so the high ones are mixed into them.
  return static_cast<size_t>(hash ^ (hash >> 29));
}

// A directory's text as it is kept: "/" as separator, and one at its end
// ("" for a path without any).
std::string DirectoryText(std::string_view directory) {
  // "a\b" and "a/b/" both become "a/b/", so a directory has one spelling in directories_.
  std::string text(directory);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (!text.empty() && text.back() != '/') text += '/';
  return text;
}

// The path up to and with its last separator (the directory), and after it.
bool SplitText(std::string_view path, std::string_view& directory, std::string_view& name) {
  // Both results are views into path and live no longer than its text. "a\b/x.txt" gives "a\b/"
  // and "x.txt"; "a/" has no name and gives false.
  size_t at = path.size();
  while (at > 0 && !IsSeparator(path[at - 1])) --at;
  directory = path.substr(0, at);
  name = path.substr(at);
  return !name.empty();
}

// A mail's own name ("MLBOXFIL." and three digits or lower-case hex
// letters, as MailFileName spells it) under the pattern "MLBOXFIL.*": a
// reportable 8.3 name the pattern matches, told at once.
bool PlainMailUnderMailPattern(const std::string& pattern, const std::string& name) {
  // False means just that the shortcut does not apply, and FindFirst then makes the full check.
  // The 12 bytes are the nine of the prefix and the three digits.
  if (pattern != "MLBOXFIL.*" || name.size() != 12 || name.compare(0, 9, "MLBOXFIL.") != 0) return false;
  for (size_t i = 9; i < 12; ++i) {
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The file system in place before is remembered and put back by the destructor, so nested objects
// must go in the reverse order of their making.
MemoryFileSystem::MemoryFileSystem() : replaced_(TheFileSystem()) { InstallFileSystem(this); }
MemoryFileSystem::~MemoryFileSystem() { InstallFileSystem(&replaced_); }

// --- Filling -------------------------------------------------------------

void MemoryFileSystem::Reset() {
  store_.clear();
  entries_.clear();
  live_.clear();
  own_tail_.clear();
  Changed();
  // Open slots hold indexes into entries_, which is now empty, so they are freed too and handles
  // given out earlier find nothing.
  open_.fill(OpenSlot{});
  open_count_ = 0;
  searching_ = false;
  next_found_ = 0;
  mask_ = 0;
  next_handle_ = 5;
  asked_.clear();
  opened_.clear();
  // The generation runs on: find data kept from before must not resume a
  // search of what is here now.
  ++generation_;
}

// Makes the entry cover what was put into the store from start on: with start 100 and a store
// grown to 120, offset 100 and size 20. Both are kept as 32-bit numbers, hence the limit on the
// store.
void MemoryFileSystem::NewContent(size_t start, Entry& entry) const {
  if (start > store_.size() || store_.size() > UINT32_MAX) Misuse("the store is out of bounds", "");
  entry.offset = static_cast<uint32_t>(start);
  entry.size = static_cast<uint32_t>(store_.size() - start);
}

uint32_t MemoryFileSystem::AddDirectory(std::string_view directory) {
  // A new directory goes to the end of the list, so the indexes that entries already hold stay
  // right.
  const uint32_t known = DirectoryIndex(directory);
  if (known != kNone) return known;
  directories_.push_back(DirectoryText(directory));
  return static_cast<uint32_t>(directories_.size() - 1);
}

void MemoryFileSystem::Add(std::string_view directory, std::string_view name, const Entry& entry) {
  // A "\" is part of a name on disk, which no program path can name.
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos) {
    Misuse("an entry's name must hold no NUL and no \"/\"", name);
  }
  // Written as a subtraction, after the offset is known to be in range, so that no sum can
  // overflow.
  if (entry.offset > store_.size() || entry.size > store_.size() - entry.offset) {
    Misuse("an entry's bytes lie outside the store", name);
  }
  entries_.push_back(Named{AddDirectory(directory), std::string(name), entry});
  live_.push_back(true);
  // Several entries may be given the same bytes, so the first Write copies them instead of
  // changing them under the others.
  own_tail_.push_back(false);
  Changed();
}

void MemoryFileSystem::AddFile(const std::string& path, std::string_view bytes) {
  std::string_view directory, name;
  if (!SplitText(path, directory, name)) Misuse("a file needs a name", path);
  // Links are not followed: an entry of this name is replaced itself, even when it is a link to
  // another file.
  const uint32_t replaced = Lookup(DirectoryIndex(directory), name);
  if (replaced != kNone) Remove(replaced);
  Entry entry;
  const size_t start = store_.size();
  store_.insert(store_.end(), bytes.begin(), bytes.end());
  NewContent(start, entry);
  Add(directory, name, entry);
  // The bytes were just appended for this file alone, so Write need not copy them first while they
  // are the last in the store.
  own_tail_.back() = true;
}

void MemoryFileSystem::MakeUnopenable(const std::string& path) {
  uint32_t directory = kNone;
  std::string_view name;
  // The mark goes on the entry named, not on a link's target. Open and OpenableForReading heed it,
  // while FileExists and a search still show the file.
  const uint32_t entry = Split(path.c_str(), directory, name) ? Lookup(directory, name) : kNone;
  if (entry == kNone) Misuse("only a file that was added can be made unopenable", path);
  entries_[entry].entry.unopenable = true;
}

bool MemoryFileSystem::HasFile(const std::string& path) const {
  uint32_t directory = kNone;
  std::string_view name;
  if (!Split(path.c_str(), directory, name)) return false;
  const uint32_t entry = Lookup(directory, name);
  return entry != kNone && entries_[entry].entry.kind == Kind::kFile;
}

std::string MemoryFileSystem::Contents(const std::string& path) const {
  uint32_t directory = kNone;
  std::string_view name;
  const uint32_t entry = Split(path.c_str(), directory, name) ? Lookup(directory, name) : kNone;
  if (entry == kNone || entries_[entry].entry.kind != Kind::kFile) throw std::out_of_range("no file " + path);
  const std::span<const uint8_t> bytes = Bytes(entries_[entry].entry);
  return std::string(bytes.begin(), bytes.end());
}

// --- Lookups ---------------------------------------------------------------

uint32_t MemoryFileSystem::DirectoryIndex(std::string_view directory) const {
  // Without its closing separator, as a path's directory may come.
  size_t length = directory.size();
  const bool closed = length > 0 && IsSeparator(directory[length - 1]);
  for (uint32_t i = 0; i < directories_.size(); ++i) {
    const std::string& known = directories_[i];
    // A known directory ends in "/" unless it is empty, so "mail/" must have the same length, 5,
    // and "mail" be one shorter. This also keeps SameDirectory within known.
    if (known.size() != length + (closed || length == 0 ? 0 : 1)) continue;
    if (SameDirectory(directory, known)) return i;
  }
  return kNone;
}

// True means that there is a name; directory may still be kNone, for which Lookup finds nothing.
bool MemoryFileSystem::Split(const char* path, uint32_t& directory, std::string_view& name) const {
  if (path == nullptr) return false;
  std::string_view text;
  if (!SplitText(path, text, name)) return false;
  directory = DirectoryIndex(text);
  return true;
}

void MemoryFileSystem::Index() const {
  // The order and the table are built when first asked for, so a run of Add calls costs one sort
  // at the next lookup.
  if (indexed_) return;
  indexed_ = true;
  // The keys of CompareDosNames: the name folded to upper case (the byte
  // after a lead byte of a double-byte character left as it is), then the
  // name itself.  Padded with NUL (which no name holds), a shorter name goes
  // first as strcmp puts it.
  keys_.resize(static_cast<size_t>(std::count(live_.begin(), live_.end(), true)));
  size_t made = 0;
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    if (!live_[i]) continue;
    const std::string& name = entries_[i].name;
    SortKey& key = keys_[made++];
    key.index = i;
    key.directory = entries_[i].directory;
    key.words.fill(0);
    key.whole = name.size() <= kKeyBytes;
    // A name too long for the key leaves its words at zero, and the comparison below goes to
    // CompareDosNames for it.
    if (!key.whole) continue;
    std::array<unsigned char, kKeyBytes + 1> bytes{};  // one copy: the loop reads it, not the string
    std::memcpy(bytes.data(), name.data(), name.size());
    std::array<unsigned char, kKeyBytes> folded{};
    for (size_t at = 0; at < name.size(); ++at) {
      // The second byte of such a pair can have the value of a lower-case letter, and folding it
      // would make another character of the two.
      if (IsLeadByte(bytes[at]) && at + 1 < name.size()) {
        folded[at] = bytes[at];
        ++at;
        folded[at] = bytes[at];
      } else {
        folded[at] = Folded(static_cast<char>(bytes[at]));
      }
    }
    for (size_t at = 0; at < kKeyBytes; ++at) {
      // The first byte goes into the highest bits, so comparing words as numbers compares names
      // byte by byte: "AB" starts with 0x4142000000000000. The first half of the words holds the
      // folded name, the second the name as written, which puts "A" before "a".
      const unsigned shift = 8 * (7 - at % 8);
      key.words[at / 8] |= uint64_t{folded[at]} << shift;
      key.words[kKeyBytes / 8 + at / 8] |= uint64_t{bytes[at]} << shift;
    }
  }
  // Directory by directory in search order, and of two entries of one name
  // the later first.
  const auto before = [this](const SortKey& x, const SortKey& y) {
    if (x.directory != y.directory) return x.directory < y.directory;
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
  order_.clear();
  for (const SortKey& key : keys_) {
    const Named& named = entries_[key.index];
    if (!order_.empty()) {
      const Named& last = entries_[order_.back()];
      if (last.directory == named.directory && SameName(last.name, named.name)) {
        // Marked dead for good and not just left out of order_: otherwise the earlier entry would
        // come back at the next indexing once the later one is deleted or renamed.
        live_[key.index] = false;  // taken by a later one
        continue;
      }
    }
    order_.push_back(key.index);
  }

  // A power of two lets a mask pick the slot, and at most half the slots are taken, so a probe
  // ends at an empty one. 100 entries get 256 slots.
  size_t size = 16;
  while (size < 2 * order_.size()) size *= 2;
  index_.assign(size, 0);
  for (const uint32_t i : order_) {
    size_t at = NameHash(entries_[i].directory, entries_[i].name) & (size - 1);
    while (index_[at] != 0) at = (at + 1) & (size - 1);
    // Stored plus one, since 0 marks an empty slot.
    index_[at] = i + 1;
  }
}

// Walks the slots from the name's hash on, as Index filled them, until the name or an empty slot
// turns up. Upper and lower case are distinct, and a link is returned as itself.
uint32_t MemoryFileSystem::Lookup(uint32_t directory, std::string_view name) const {
  if (directory == kNone) return kNone;
  Index();
  const size_t mask = index_.size() - 1;
  for (size_t at = NameHash(directory, name) & mask;; at = (at + 1) & mask) {
    if (index_[at] == 0) return kNone;
    const Named& named = entries_[index_[at] - 1];
    if (named.directory == directory && SameName(named.name, name)) return index_[at] - 1;
  }
}

uint32_t MemoryFileSystem::Follow(uint32_t directory, std::string_view name) const {
  // Makes nine lookups at most: a chain of eight links still reaches its file at the ninth, and a
  // link to itself ends with kNone.
  for (int links = 0; links <= kMostLinks; ++links) {
    const uint32_t found = Lookup(directory, name);
    if (found == kNone || entries_[found].entry.kind != Kind::kLink) return found;
    const std::string& target = entries_[found].entry.target;
    if (target.find('/') != std::string::npos) return kNone;  // leads out: nothing there
    // The target is a bare name here, looked for in the link's own directory.
    name = target;
  }
  return kNone;
}

// Gives a link itself, not what it leads to. The pointer leads into entries_, not to a copy.
const MemoryFileSystem::Entry* MemoryFileSystem::EntryNamed(std::string_view directory, std::string_view name) const {
  const uint32_t found = Lookup(DirectoryIndex(directory), name);
  return found == kNone ? nullptr : &entries_[found].entry;
}

const MemoryFileSystem::Entry* MemoryFileSystem::OpenableForReading(std::string_view directory,
                                                                    std::string_view name) const {
  const uint32_t found = Follow(DirectoryIndex(directory), name);
  if (found == kNone) return nullptr;
  const Entry& entry = entries_[found].entry;
  switch (entry.kind) {
    case Kind::kPipe:
      // The report is made only when refusal_ is set; a pipe counts as not openable either way.
      if (refusal_ != nullptr) refusal_("opening a named pipe, which waits for a writer,", std::string(name).c_str());
      return nullptr;
    case Kind::kFile:
      // The owner's read bit decides, whoever runs the tests, except that root passes without it.
      return !entry.unopenable && ((entry.permissions & 0400) != 0 || ProcessReadsAnything()) ? &entry : nullptr;
    default: return nullptr;
  }
}

// Writes the entries of one directory to disk under the same path. The directory itself is not
// made here, and an entry that cannot be made aborts the test.
void MemoryFileSystem::Materialize(const std::string& directory) const {
  const uint32_t at = DirectoryIndex(directory);
  for (const Named& named : Entries()) {
    if (named.directory != at) continue;
    const Entry& entry = named.entry;
    const std::span<const uint8_t> bytes = Bytes(entry);
    const std::string path = directory + "/" + named.name;
    bool ok = true;
    switch (entry.kind) {
      case Kind::kFile:
        ok = WriteWholeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                            entry.permissions);
        break;
      case Kind::kDirectory: {
        // A directory holding a mail, never looked into.
        ok = ::mkdir(path.c_str(), entry.permissions) == 0;
        // The length is given because the bytes hold NULs, at which a view made from the bare
        // literal would end.
        if (ok) ok = WriteWholeFile(path + "/MLBOXFIL.000", std::string_view("\x1A\0\1\0\x21\0\0", 7));
        break;
      }
      case Kind::kLink: ok = ::symlink(entry.target.c_str(), path.c_str()) == 0; break;
      case Kind::kPipe: ok = ::mkfifo(path.c_str(), entry.permissions) == 0; break;
    }
    if (!ok) Misuse("cannot make", path);
  }
}

// --- Changes -------------------------------------------------------------

bool MemoryFileSystem::MayChange(const char* what, const char* path) const {
  // Without refusal_ changes are allowed. With it, opening for writing, creating, deleting and
  // renaming are reported and fail.
  if (refusal_ == nullptr) return true;
  refusal_(what, path != nullptr ? path : "(null)");
  return false;
}

// Does not look for an entry of that name; that is the callers' part. The file starts empty at the
// store's end, where Write can grow it without a copy if nothing was stored in between.
uint32_t MemoryFileSystem::NewFile(uint32_t directory, std::string_view name) {
  Entry entry;
  entry.offset = static_cast<uint32_t>(store_.size());
  entries_.push_back(Named{directory, std::string(name), entry});
  live_.push_back(true);
  own_tail_.push_back(true);
  Changed();
  return static_cast<uint32_t>(entries_.size() - 1);
}

void MemoryFileSystem::Remove(uint32_t entry) {
  // The entry keeps its place and its bytes, so indexes held by open files stay right and a
  // deleted file can still be read through its handle.
  live_[entry] = false;
  Changed();
}

// --- Open files ------------------------------------------------------------

FileHandle MemoryFileSystem::NewHandle(const OpenFile& open) {
  for (OpenSlot& slot : open_) {
    if (slot.handle != 0) continue;
    // Handles count up instead of naming the slot, so one kept after Close does not find the next
    // file put into that slot.
    slot.handle = next_handle_++;
    if (next_handle_ <= 0) next_handle_ = 5;
    slot.file = open;
    ++open_count_;
    return slot.handle;
  }
  Misuse("too many files open at once", "");
}

MemoryFileSystem::OpenFile* MemoryFileSystem::Find(FileHandle file) {
  // A free slot has handle 0, which a search for 0 would match.
  if (file <= 0) return nullptr;
  for (OpenSlot& slot : open_) {
    if (slot.handle == file) return &slot.file;
  }
  return nullptr;
}

FileHandle MemoryFileSystem::Open(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return kNoFile;
  // Noted before the checks that follow, so an attempt that fails there is in the list too.
  if (keep_names_) opened_.emplace_back(path);
  // "rb", "r+b", "wb", "wb+" or "ab", told apart without a string compare.
  const bool plus = mode[0] != 0 && mode[1] == '+' && mode[2] == 'b' && mode[3] == 0;
  const bool binary = mode[0] != 0 && mode[1] == 'b' && (mode[2] == 0 || (mode[2] == '+' && mode[3] == 0));
  const bool read = mode[0] == 'r' && ((binary && mode[2] == 0) || plus);
  const bool truncate = mode[0] == 'w' && binary;
  const bool append = mode[0] == 'a' && binary && mode[2] == 0;
  if (!read && !truncate && !append) return kNoFile;
  const bool reading = read;
  // Everything but plain "rb" writes, so "r+b" has to pass both permission checks below.
  const bool writing = !(read && !plus);
  if (writing && !MayChange("opening for writing", path)) return kNoFile;
  uint32_t directory = kNone;
  std::string_view name;
  if (!Split(path, directory, name)) return kNoFile;
  uint32_t found = Follow(directory, name);
  if (found != kNone) {
    const Entry& entry = entries_[found].entry;
    if (entry.kind == Kind::kPipe) {
      // Called for its report alone; the open fails whatever it returns.
      MayChange("opening a named pipe, which waits for a writer,", path);
      return kNoFile;
    }
    if (entry.kind != Kind::kFile || entry.unopenable) return kNoFile;
    if (reading && (entry.permissions & 0400) == 0 && !ProcessReadsAnything()) return kNoFile;
    if (writing && !Writable(entry)) return kNoFile;
  } else if (reading) {
    return kNoFile;
  } else {
    const uint32_t link = Lookup(directory, name);
    if (link != kNone) {
      // A dangling link: the file is made under the name it points to.
      const std::string& target = entries_[link].entry.target;
      if (entries_[link].entry.kind != Kind::kLink || target.find('/') != std::string::npos) return kNoFile;
      name = target;
    }
    std::string_view text, ignored;
    // Split gave the directory's index but not its text, which AddDirectory needs when the
    // directory is not known yet.
    SplitText(path, text, ignored);
    found = NewFile(directory != kNone ? directory : AddDirectory(text), std::string(name));
  }
  if (truncate) {
    Entry& entry = entries_[found].entry;
    // The old bytes stay where they are, since another entry may share them; this file goes on as
    // an empty one at the store's end.
    entry.offset = static_cast<uint32_t>(store_.size());
    entry.size = 0;
    own_tail_[found] = true;
  }
  // The position starts at 0 for "ab" too, because Write moves it to the end itself.
  return NewHandle(OpenFile{found, 0, reading || (truncate && mode[2] == '+'), writing, append});
}

// Fails when the name is taken, as O_EXCL does, and otherwise gives a handle that both reads and
// writes a new, empty file.
FileHandle MemoryFileSystem::CreateExclusive(const char* path) {
  if (path == nullptr) return kNoFile;
  if (keep_names_) opened_.emplace_back(path);
  if (!MayChange("creating", path)) return kNoFile;
  std::string_view text, name;
  if (!SplitText(path, text, name)) return kNoFile;
  const uint32_t directory = AddDirectory(text);
  if (Lookup(directory, name) != kNone) return kNoFile;  // whatever it is, a link too
  return NewHandle(OpenFile{NewFile(directory, name), 0, true, true, false});
}

FileHandle MemoryFileSystem::OpenRegular(const char* path, const char* mode) {
  uint32_t directory = kNone;
  std::string_view name;
  if (Split(path, directory, name)) {
    // Lookup and not Follow, so a link is refused even when it leads to a file. A name not found
    // goes on to Open, which decides by the mode.
    const uint32_t found = Lookup(directory, name);
    if (found != kNone && entries_[found].entry.kind != Kind::kFile) {
      if (mode == nullptr || std::strcmp(mode, "rb") != 0) MayChange("opening for writing", path);
      return kNoFile;
    }
  }
  return Open(path, mode);
}

int32_t MemoryFileSystem::Read(FileHandle file, void* buffer, uint32_t count) {
  OpenFile* open = Find(file);
  if (open == nullptr || !open->readable || (buffer == nullptr && count > 0)) return -1;
  const std::span<const uint8_t> bytes = Bytes(entries_[open->entry].entry);
  // Seek may have left the position past the end; from is then the size and nothing is read. With
  // 10 bytes, position 8 and a count of 5, take is 2.
  const size_t from = std::min(open->position, bytes.size());
  const size_t take = std::min<size_t>(count, bytes.size() - from);
  if (take > 0) std::memcpy(buffer, bytes.data() + from, take);
  open->position = from + take;
  return static_cast<int32_t>(take);
}

int32_t MemoryFileSystem::Write(FileHandle file, const void* buffer, uint32_t count) {
  OpenFile* open = Find(file);
  if (open == nullptr || !open->writable || (buffer == nullptr && count > 0)) return -1;
  Entry& entry = entries_[open->entry].entry;
  // In append mode each write goes to the end as it is now, whatever Seek has set.
  if (open->append) open->position = entry.size;
  // The file's bytes at the store's end, its own, so that it can grow there.
  if (!own_tail_[open->entry] || size_t{entry.offset} + entry.size != store_.size()) {
    // Four bytes at offset 0 in a store of 10 are copied to offset 10. Three more written at
    // position 4 then make end 7, the store 17 bytes long and the size 7.
    const size_t start = store_.size();
    store_.resize(start + entry.size);
    std::memmove(store_.data() + start, store_.data() + entry.offset, entry.size);
    entry.offset = static_cast<uint32_t>(start);
    own_tail_[open->entry] = true;
  }
  const size_t end = open->position + count;
  if (end > entry.size) {
    store_.resize(entry.offset + end);  // a gap past the end reads as NUL bytes
    entry.size = static_cast<uint32_t>(end);
  }
  // Comes after the resizes, which may move the store in memory; entry.offset is an index and
  // stays right.
  if (count > 0) std::memcpy(store_.data() + entry.offset + open->position, buffer, count);
  open->position = end;
  searched_valid_ = false;  // the sizes a search reports
  return static_cast<int32_t>(count);
}

int32_t MemoryFileSystem::ReadLine(FileHandle file, char* buffer, int32_t size) {
  OpenFile* open = Find(file);
  if (open == nullptr || !open->readable || buffer == nullptr || size <= 0) return -1;
  const std::span<const uint8_t> bytes = Bytes(entries_[open->entry].entry);
  int32_t stored = 0;
  // One byte is kept for the NUL: with size 4, "abcdef" comes as "abc" and then "def". The newline
  // is stored as well, and 0 means the end of the file or a size of 1.
  while (stored < size - 1 && open->position < bytes.size()) {
    const char c = static_cast<char>(bytes[open->position++]);
    buffer[stored++] = c;
    if (c == '\n') break;
  }
  buffer[stored] = 0;
  return stored;
}

int16_t MemoryFileSystem::Seek(FileHandle file, int32_t position, int16_t origin) {
  OpenFile* open = Find(file);
  if (open == nullptr) return -1;
  int64_t base = 0;
  switch (origin) {
    case kSeekSet: base = 0; break;
    case kSeekCur: base = static_cast<int64_t>(open->position); break;
    case kSeekEnd: base = static_cast<int64_t>(entries_[open->entry].entry.size); break;
    default: return -1;
  }
  // Summed in 64 bits, so no overflow can pass for a valid position. A refused seek leaves the
  // position alone, and one past the end is allowed: Write fills the gap.
  if (base + position < 0) return -1;
  open->position = static_cast<size_t>(base + position);
  return 0;
}

int32_t MemoryFileSystem::Length(FileHandle file) {
  OpenFile* open = Find(file);
  return open == nullptr ? -1 : static_cast<int32_t>(entries_[open->entry].entry.size);
}

int16_t MemoryFileSystem::Close(FileHandle file) {
  if (file <= 0) return -1;
  for (OpenSlot& slot : open_) {
    if (slot.handle != file) continue;
    // The whole slot must be reset to be free for NewHandle, which Find, giving just the file in
    // it, could not do.
    slot = OpenSlot{};
    --open_count_;
    return 0;
  }
  return -1;
}

// --- Names -----------------------------------------------------------------

int16_t MemoryFileSystem::Delete(const char* path) {
  if (!MayChange("deleting", path)) return -1;
  uint32_t directory = kNone;
  std::string_view name;
  if (!Split(path, directory, name)) return -1;
  const uint32_t found = Lookup(directory, name);  // a link itself, not what it leads to
  if (found == kNone) return -1;
  const Entry& entry = entries_[found].entry;
  // A write-protected file stays, while a link or a pipe goes whatever its permissions are.
  if (entry.kind == Kind::kDirectory || (entry.kind == Kind::kFile && !Writable(entry))) return -1;
  Remove(found);
  return 0;
}

int16_t MemoryFileSystem::Rename(const char* from, const char* to) {
  if (!MayChange("renaming", from)) return -1;
  uint32_t directory = kNone;
  std::string_view name, to_text, to_name;
  if (!Split(from, directory, name) || to == nullptr || !SplitText(to, to_text, to_name)) return -1;
  // The entry changes its name and directory but keeps its index and bytes, so a file open under
  // the old name can be used on.
  const uint32_t moved = Lookup(directory, name);
  if (moved == kNone) return -1;
  const uint32_t to_directory = AddDirectory(to_text);
  const uint32_t replaced = Lookup(to_directory, to_name);
  // The same place, perhaps spelled with other separators: going on would reach Remove and delete
  // the very file being renamed.
  if (replaced == moved) return 0;
  if (replaced != kNone) {
    // Checked before either entry is touched, so a refused rename leaves both files under their
    // names.
    const Entry& entry = entries_[replaced].entry;
    if (entry.kind == Kind::kDirectory || (entry.kind == Kind::kFile && !Writable(entry))) return -1;
    Remove(replaced);
  }
  entries_[moved].directory = to_directory;
  entries_[moved].name = std::string(to_name);
  Changed();
  return 0;
}

bool MemoryFileSystem::FileExists(const char* path) {
  if (path == nullptr) return false;
  if (keep_names_) asked_.emplace_back(path);
  uint32_t directory = kNone;
  std::string_view name;
  if (!Split(path, directory, name)) return false;
  // Links are followed, so a dangling one does not exist, while a pipe does, and so does a file
  // marked unopenable.
  const uint32_t found = Follow(directory, name);
  return found != kNone && entries_[found].entry.kind != Kind::kDirectory;
}

int16_t MemoryFileSystem::CurrentDirectory(char* buffer, size_t size) {
  // The size must leave room for the NUL: a directory of 5 bytes needs 6. A buffer too small is
  // left untouched.
  if (buffer == nullptr || current_.size() + 1 > size) return -1;
  std::memcpy(buffer, current_.c_str(), current_.size() + 1);
  return 0;
}

// --- Directory search ------------------------------------------------------

int16_t MemoryFileSystem::FindFirst(const char* pattern, uint16_t attribute_mask, FindData& find_data) {
  std::string_view last;
  uint32_t directory = kNone;
  searching_ = false;
  next_found_ = 0;
  // One search runs at a time: the new number makes FindNext refuse data from the search before,
  // even when this call finds nothing.
  ++generation_;
  if (!Split(pattern, directory, last) || directory == kNone) return -1;
  Index();
  // The matches are kept for a repeat of the same search. The attribute mask is left to Advance,
  // so a search with another mask can use the same list.
  if (!searched_valid_ || searched_directory_ != directory || !SameName(searched_pattern_, last)) {
    searched_directory_ = directory;
    searched_pattern_ = std::string(last);
    searched_.clear();
    // The entries are in search order already.
    for (const uint32_t i : order_) {
      const Named& named = entries_[i];
      if (named.directory != directory) continue;
      const char* name = named.name.c_str();
      if (PlainMailUnderMailPattern(searched_pattern_, named.name) ||
          (IsReportableName(name) && MatchesDosPattern(searched_pattern_.c_str(), NameForMatching(name)))) {
        searched_.push_back(i);
      }
    }
    searched_valid_ = true;
  }
  searching_ = true;
  mask_ = attribute_mask;
  return Advance(find_data);
}

int16_t MemoryFileSystem::FindNext(FindData& find_data) {
  // After searches 7 and 8, data from 7 gives -1. The place reached is in next_found_ and not in
  // the data, so an older copy from the same search does not go back.
  if (find_data[0] != kMark0 || find_data[1] != kMark1 || GetLong(find_data.data() + kGenerationOffset) != generation_) {
    return -1;
  }
  return Advance(find_data);
}

int16_t MemoryFileSystem::Advance(FindData& find_data) {
  // Every entry carries the same stamp (SetFileStamp); a search on disk
  // reports each file's own.
  while (searching_ && next_found_ < searched_.size()) {
    const uint32_t i = searched_[next_found_++];
    if (!live_[i]) continue;  // removed while the search ran
    const std::string& name = entries_[i].name;
    const Entry& entry = entries_[i].entry;
    uint8_t attributes = 0;
    // An entry the mask leaves out is passed over and does not end the search.
    if (!DosAttributes(StatMode(entry), name[0] == '.', attributes) || !MaskAdmits(attributes, mask_)) continue;
    // Cleared first, so that the name, copied below without a NUL, is followed by zero bytes.
    find_data.fill(0);
    find_data[0] = kMark0;
    find_data[1] = kMark1;
    PutLong(find_data.data() + kGenerationOffset, generation_);
    find_data[kFindAttributeOffset] = attributes;
    PutWord(find_data.data() + kFindTimeOffset, stamp_time_);
    PutWord(find_data.data() + kFindDateOffset, stamp_date_);
    PutLong(find_data.data() + kFindSizeOffset,
            entry.kind == Kind::kDirectory ? 0 : DosFileSize(static_cast<off_t>(entry.size)));
    std::memcpy(&find_data[kFindNameOffset], name.data(), name.size());  // at most 12 bytes: reportable
    return 0;
  }
  // The end is final: FindNext gives -1 from here until another FindFirst, even if files are
  // added.
  searching_ = false;
  return -1;
}

}  // namespace tq::testing
