/*
 * Keeps file contents in one map and open handles in another, where a handle holds a name, a
 * position and its rights but no bytes. Open and CreateExclusive give handles out; Read, Write,
 * ReadLine, Seek and Length look up the handle, then the bytes by name, so handles on one file see
 * each other's writes. FindFirst gathers the matching names into a list that FindNext steps
 * through, so a new search replaces the running one.
 */
#include "tests/support/memory_file_system.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tq::testing {
namespace {

bool Matches(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  // A star either stands for nothing or takes one more character and stays in force. "*.TXT" on
  // "a.txt" lets the star take "a", then compares the rest without case.
  if (*pattern == '*') return Matches(pattern + 1, name) || (*name != '\0' && Matches(pattern, name + 1));
  if (*name == '\0') return false;
  if (*pattern != '?' && std::toupper(static_cast<unsigned char>(*pattern)) !=
                             std::toupper(static_cast<unsigned char>(*name))) {
    return false;
  }
  return Matches(pattern + 1, name + 1);
}

// At most 8 characters, then at most one dot with up to 3 after it. "README" and "A.TXT" fit;
// ".TXT" does not, as its dot is at 0.
bool FitsEightThree(const std::string& name) {
  size_t dot = name.find('.');
  if (dot == std::string::npos) return !name.empty() && name.size() <= 8;
  return dot >= 1 && dot <= 8 && name.size() - dot - 1 <= 3 && name.find('.', dot + 1) == std::string::npos;
}

}  // namespace

MemoryFileSystem::MemoryFileSystem() { InstallFileSystem(this); }
MemoryFileSystem::~MemoryFileSystem() { InstallFileSystem(nullptr); }

FileHandle MemoryFileSystem::NewHandle(const std::string& name, bool readable, bool writable, bool append) {
  FileHandle handle = next_handle_++;
  handles_[handle] = OpenFile{name, 0, readable, writable, append};
  return handle;
}

MemoryFileSystem::OpenFile* MemoryFileSystem::Find(FileHandle file) {
  auto it = handles_.find(file);
  return it == handles_.end() ? nullptr : &it->second;
}

FileHandle MemoryFileSystem::Open(const char* path, const char* mode) {
  std::string name(path);
  std::string m(mode);
  // Noted before any check, so failed attempts are in the list too.
  opened_.push_back(name);
  if (unopenable_.count(name) != 0) return kNoFile;
  bool exists = files_.count(name) != 0;
  if (m == "rb") {
    if (!exists) return kNoFile;
    return NewHandle(name, true, false, false);
  }
  if (m == "r+b") {
    if (!exists) return kNoFile;
    return NewHandle(name, true, true, false);
  }
  if (m == "wb" || m == "wb+") {
    files_[name].clear();
    return NewHandle(name, m == "wb+", true, false);
  }
  if (m == "ab") {
    // The lookup alone makes a missing file, empty, and leaves the bytes of an existing one as
    // they are.
    files_[name];
    return NewHandle(name, false, true, true);
  }
  return kNoFile;
}

FileHandle MemoryFileSystem::CreateExclusive(const char* path) {
  std::string name(path);
  opened_.push_back(name);
  if (files_.count(name) != 0 || unopenable_.count(name) != 0) return kNoFile;
  files_[name];
  return NewHandle(name, true, true, false);
}

int32_t MemoryFileSystem::Read(FileHandle file, void* buffer, uint32_t count) {
  OpenFile* f = Find(file);
  if (f == nullptr || !f->readable) return -1;
  const std::string& bytes = files_[f->name];
  // Seek may have put the position past the end; that counts as nothing left, and the read returns
  // 0.
  size_t available = f->position < bytes.size() ? bytes.size() - f->position : 0;
  size_t taken = std::min<size_t>(available, count);
  std::memcpy(buffer, bytes.data() + f->position, taken);
  f->position += taken;
  return static_cast<int32_t>(taken);
}

int32_t MemoryFileSystem::Write(FileHandle file, const void* buffer, uint32_t count) {
  OpenFile* f = Find(file);
  if (f == nullptr || !f->writable) return -1;
  std::string& bytes = files_[f->name];
  // An appending handle writes at the current end, whatever Seek set before.
  if (f->append) f->position = bytes.size();
  // Writing past the end fills the gap with zero bytes: 3 bytes at position 10 of a 4-byte file
  // make it 13 long, with 4 to 9 zero.
  if (bytes.size() < f->position + count) bytes.resize(f->position + count);
  std::memcpy(bytes.data() + f->position, buffer, count);
  f->position += count;
  return static_cast<int32_t>(count);
}

int32_t MemoryFileSystem::ReadLine(FileHandle file, char* buffer, int32_t size) {
  OpenFile* f = Find(file);
  if (f == nullptr || !f->readable || size < 1) return -1;
  const std::string& bytes = files_[f->name];
  int32_t stored = 0;
  // One byte is kept for the terminator, and the newline is stored. With size 4, "ABCDE\n" comes
  // back as "ABC", then "DE\n", then 0 with an empty string.
  while (stored < size - 1 && f->position < bytes.size()) {
    char c = bytes[f->position++];
    buffer[stored++] = c;
    if (c == '\n') break;
  }
  buffer[stored] = '\0';
  return stored;
}

int16_t MemoryFileSystem::Seek(FileHandle file, int32_t position, int16_t origin) {
  OpenFile* f = Find(file);
  if (f == nullptr) return -1;
  // An origin other than kSeekSet and kSeekCur counts from the end of the file.
  int64_t base = origin == kSeekSet ? 0 : origin == kSeekCur ? static_cast<int64_t>(f->position)
                                                              : static_cast<int64_t>(files_[f->name].size());
  int64_t target = base + position;
  if (target < 0) return -1;
  f->position = static_cast<size_t>(target);
  return 0;
}

int32_t MemoryFileSystem::Length(FileHandle file) {
  OpenFile* f = Find(file);
  if (f == nullptr) return -1;
  return static_cast<int32_t>(files_[f->name].size());
}

int16_t MemoryFileSystem::Close(FileHandle file) { return handles_.erase(file) == 1 ? 0 : -1; }

int16_t MemoryFileSystem::Delete(const char* path) { return files_.erase(path) == 1 ? 0 : -1; }

int16_t MemoryFileSystem::Rename(const char* from, const char* to) {
  auto it = files_.find(from);
  if (it == files_.end()) return -1;
  // The bytes are copied before the erase, which ends the life of the entry. A file already under
  // the new name is replaced.
  std::string bytes = it->second;
  files_.erase(it);
  files_[to] = bytes;
  return 0;
}

bool MemoryFileSystem::FileExists(const char* path) {
  asked_.emplace_back(path);
  return files_.count(path) != 0;
}

int16_t MemoryFileSystem::CurrentDirectory(char* buffer, size_t size) {
  if (current_.size() + 1 > size) return -1;
  std::memcpy(buffer, current_.c_str(), current_.size() + 1);
  return 0;
}

int16_t MemoryFileSystem::FindFirst(const char* pattern, uint16_t, FindData& find_data) {
  std::string text(pattern);
  size_t separator = text.rfind('\\');
  // The directory keeps its closing separator: "C:\DATA\*.TXT" splits into "C:\DATA\" and "*.TXT".
  // Without a separator it is empty, and each name passes the prefix test.
  std::string directory = separator == std::string::npos ? "" : text.substr(0, separator + 1);
  std::string wildcards = separator == std::string::npos ? text : text.substr(separator + 1);
  found_.clear();
  next_found_ = 0;
  for (const auto& [name, bytes] : files_) {
    if (name.compare(0, directory.size(), directory) != 0) continue;
    std::string rest = name.substr(directory.size());
    // A separator in the rest means that the file lies in a deeper directory.
    if (rest.find('\\') != std::string::npos || !FitsEightThree(rest)) continue;
    if (Matches(wildcards.c_str(), rest.c_str())) found_.push_back(name);
  }
  return FindNext(find_data);
}

int16_t MemoryFileSystem::FindNext(FindData& find_data) {
  if (next_found_ >= found_.size()) return -1;
  const std::string& name = found_[next_found_++];
  const std::string& bytes = files_[name];
  std::string short_name = name.substr(name.rfind('\\') == std::string::npos ? 0 : name.rfind('\\') + 1);
  find_data.fill(0);
  find_data[kFindAttributeOffset] = kAttrArchive;
  // Time, date and size are stored low byte first, whatever the byte order of the machine.
  find_data[kFindTimeOffset] = static_cast<uint8_t>(stamp_time_);
  find_data[kFindTimeOffset + 1] = static_cast<uint8_t>(stamp_time_ >> 8);
  find_data[kFindDateOffset] = static_cast<uint8_t>(stamp_date_);
  find_data[kFindDateOffset + 1] = static_cast<uint8_t>(stamp_date_ >> 8);
  uint32_t size = static_cast<uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) find_data[kFindSizeOffset + i] = static_cast<uint8_t>(size >> (8 * i));
  // The 8.3 test in FindFirst limits the name to 12 characters, so at most 13 bytes are copied
  // with the terminator.
  std::memcpy(find_data.data() + kFindNameOffset, short_name.c_str(), short_name.size() + 1);
  return 0;
}

}  // namespace tq::testing
