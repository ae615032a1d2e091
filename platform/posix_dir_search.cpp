/*
 * Takes a snapshot of the names in a directory that match a pattern, sorts it, and hands out one
 * entry per call. FindFirst reads the directory before it takes the lock, so a slow listing holds
 * up no other search, then stores the names in a slot and lets Advance report the first. FindNext
 * finds the slot again from the caller's find data alone and calls Advance too. Slots and
 * generations are shared between callers; TakeSlot and Advance touch them without locking and must
 * be called with mutex_ held.
 */
#include "platform/posix_dir_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/dos_file_info.h"
#include "platform/dos_names.h"
#include "platform/host_path.h"
#include "wire/byte_order.h"

namespace tq {
namespace {

// Layout of the 21 state bytes: a mark, the slot, the generation.
constexpr uint8_t kStateMark0 = 'T';
constexpr uint8_t kStateMark1 = 'Q';
constexpr size_t kStateSlot = 2;
constexpr size_t kStateGeneration = 3;
constexpr size_t kStateSize = kFindAttributeOffset;

// Splits a host path into its directory and its last part.
bool SplitPattern(const HostPath& path, std::string& directory, std::string& last) {
  const char* text = path.data();
  const char* slash = std::strrchr(text, '/');
  if (slash == nullptr) {
    directory = ".";
    last = text;
  } else {
    directory.assign(text, static_cast<size_t>(slash - text));
    if (directory.empty()) directory = "/";
    last = slash + 1;
  }
  return !last.empty();
}

}  // namespace

int16_t DirectorySearch::FindFirst(const char* pattern, uint16_t attribute_mask, FindData& find_data) {
  HostPath host;
  std::string directory;
  std::string last;
  if (!ToHostPath(pattern, host) || !SplitPattern(host, directory, last)) return -1;

  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return -1;
  std::vector<StoredName> names;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (!IsReportableName(name) || !MatchesDosPattern(last.c_str(), NameForMatching(name))) continue;
    StoredName stored{};
    std::memcpy(stored.data(), name, std::strlen(name));  // at most 12 bytes: reportable
    names.push_back(stored);
  }
  closedir(dir);
  std::sort(names.begin(), names.end(),
            [](const StoredName& a, const StoredName& b) { return CompareDosNames(a.data(), b.data()) < 0; });

  std::lock_guard<std::mutex> lock(mutex_);
  // The slot may still belong to an abandoned search, so each of its fields is overwritten below.
  size_t slot = TakeSlot();
  Search& search = searches_[slot];
  search.used = true;
  search.generation = ++last_generation_;
  // After 0xFFFFFFFF the first increment wraps to 0 and this one gives 1.
  if (search.generation == 0) search.generation = ++last_generation_;  // 0 never names a search
  search.mask = attribute_mask;
  search.directory = directory;
  search.names = std::move(names);
  search.next = 0;
  return Advance(slot, find_data);
}

int16_t DirectorySearch::FindNext(FindData& find_data) {
  if (find_data[0] != kStateMark0 || find_data[1] != kStateMark1) return -1;
  size_t slot = find_data[kStateSlot];
  // The slot byte comes from the caller's memory and must be in range before it indexes the table.
  if (slot >= kMaxSearches) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  const Search& search = searches_[slot];
  // If generation 5 in slot 2 was dropped for generation 13, find data still holding 5 fails here
  // instead of continuing the newer search.
  if (!search.used || search.generation != GetLong(find_data.data() + kStateGeneration)) return -1;
  return Advance(slot, find_data);
}

size_t DirectorySearch::OpenSearches() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(searches_.begin(), searches_.end(), [](const Search& s) { return s.used; }));
}

size_t DirectorySearch::TakeSlot() {
  size_t oldest = 0;
  for (size_t i = 0; i < kMaxSearches; ++i) {
    if (!searches_[i].used) return i;
    if (searches_[i].generation < searches_[oldest].generation) oldest = i;
  }
  return oldest;
}

int16_t DirectorySearch::Advance(size_t slot, FindData& find_data) {
  Search& search = searches_[slot];
  while (search.next < search.names.size()) {
    // The index moves on before the checks, so an entry that is skipped is not looked at again.
    const StoredName& name = search.names[search.next++];
    std::string path = search.directory;
    if (path.back() != '/') path += '/';
    path += name.data();
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;  // removed meanwhile
    uint8_t attributes = 0;
    if (!DosAttributes(info.st_mode, name[0] == '.', attributes)) continue;
    if (!MaskAdmits(attributes, search.mask)) continue;

    uint16_t time_word = 0;
    uint16_t date_word = 0;
    DosStamp(info.st_mtime, time_word, date_word);
    // Clears what the previous entry left, so this must come before the fields are stored.
    find_data.fill(0);
    find_data[0] = kStateMark0;
    find_data[1] = kStateMark1;
    find_data[kStateSlot] = static_cast<uint8_t>(slot);
    PutLong(find_data.data() + kStateGeneration, search.generation);
    find_data[kFindAttributeOffset] = attributes;
    PutWord(find_data.data() + kFindTimeOffset, time_word);
    PutWord(find_data.data() + kFindDateOffset, date_word);
    PutLong(find_data.data() + kFindSizeOffset, S_ISDIR(info.st_mode) ? 0 : DosFileSize(info.st_size));
    std::memcpy(&find_data[kFindNameOffset], name.data(), name.size());
    static_assert(kFindNameOffset + 13 == kFindDataSize);
    static_assert(kStateGeneration + 4 <= kStateSize);
    return 0;
  }
  // Frees the names and marks the slot unused, so another FindNext with the same find data returns
  // -1.
  search = Search{};
  return -1;
}

}  // namespace tq
