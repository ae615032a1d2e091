// Helpers for the mailbox tests: mail files on disk, a file system whose
// directory search reports chosen records, and a model of the screen.
#ifndef TQ_TESTS_MAILBOX_MAILBOX_FILES_H_
#define TQ_TESTS_MAILBOX_MAILBOX_FILES_H_

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mailbox/mail_file.h"
#include "platform/files.h"
#include "tests/support/wrapped_file_system.h"
#include "tests/support/scratch_dir.h"

namespace tq::testing {

inline std::string MailBytes(uint8_t read_flag, PackedStamp stamp, uint8_t sender, const std::string& text) {
  MailHeader header;
  header.read_flag = read_flag;
  header.stamp = stamp;
  header.sender = sender;
  std::string bytes(kMailHeaderSize, '\0');
  EncodeMailHeader(header, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes + text;
}

inline void WriteMail(const std::filesystem::path& path, uint8_t read_flag, PackedStamp stamp, uint8_t sender,
                      const std::string& text) {
  WriteWholeFile(path, MailBytes(read_flag, stamp, sender, text));
}

// A stamp from its calendar pieces.
inline PackedStamp Stamp(int year, int month, int day, int hour, int minute, int second = 0) {
  return {static_cast<uint16_t>(hour * 2048 + minute * 32 + second / 2),
          static_cast<uint16_t>((year - 1980) * 512 + month * 32 + day)};
}

// The name bytes of an entry up to the first NUL, at most 12.
inline std::string EntryName(const MailboxEntry& entry) {
  const char* name = reinterpret_cast<const char*>(entry.data() + kEntryNameOffset);
  return std::string(name, std::find(name, name + kEntryNameSize, '\0'));
}

// One record of a directory search.
struct FoundRecord {
  uint8_t attribute;
  uint16_t time;
  uint16_t date;
  uint32_t size;
  std::string name;  // up to 12 characters
};

inline FindData MakeFindData(const FoundRecord& record) {
  FindData data;
  data.fill(0xA5);  // search state and the name field's tail: anything
  data[kFindAttributeOffset] = record.attribute;
  data[kFindTimeOffset] = static_cast<uint8_t>(record.time);
  data[kFindTimeOffset + 1] = static_cast<uint8_t>(record.time >> 8);
  data[kFindDateOffset] = static_cast<uint8_t>(record.date);
  data[kFindDateOffset + 1] = static_cast<uint8_t>(record.date >> 8);
  for (int i = 0; i < 4; ++i) data[kFindSizeOffset + i] = static_cast<uint8_t>(record.size >> (8 * i));
  std::fill(data.begin() + kFindNameOffset, data.end(), 0);
  std::memcpy(data.data() + kFindNameOffset, record.name.data(), std::min<size_t>(record.name.size(), 12));
  return data;
}

// The directory search reports the records a test chose (files and their
// headers are still real).
class ScriptedSearch : public WrappedFileSystem {
 public:
  explicit ScriptedSearch(std::vector<FoundRecord> records) : records_(std::move(records)) {}

  int16_t FindFirst(const char* pattern, uint16_t attribute_mask, FindData& find_data) override {
    ++searches;
    last_pattern = pattern;
    last_mask = attribute_mask;
    next_ = 0;
    return Deliver(find_data);
  }
  int16_t FindNext(FindData& find_data) override { return Deliver(find_data); }

  int searches = 0;
  std::string last_pattern;
  uint16_t last_mask = 0;

 private:
  int16_t Deliver(FindData& find_data) {
    if (next_ >= records_.size()) return -1;
    find_data = MakeFindData(records_[next_++]);
    return 0;
  }
  std::vector<FoundRecord> records_;
  size_t next_ = 0;
};

// A disk that fills up: files made or opened for writing under a directory
// take a given number of bytes in all, and then every write fails.
class FillingDisk : public WrappedFileSystem {
 public:
  FillingDisk(std::string directory, uint32_t room) : directory_(std::move(directory)), room_(room) {}

  FileHandle Open(const char* path, const char* mode) override {
    FileHandle file = real_.Open(path, mode);
    if (file != kNoFile && Under(path) && std::strpbrk(mode, "wa+") != nullptr) limited_.push_back(file);
    return file;
  }
  FileHandle CreateExclusive(const char* path) override { return Limited(path, real_.CreateExclusive(path)); }
  FileHandle CreateHeld(const char* path) override { return Limited(path, real_.CreateHeld(path)); }
  int32_t Write(FileHandle file, const void* buffer, uint32_t count) override {
    if (std::find(limited_.begin(), limited_.end(), file) != limited_.end()) {
      if (count > room_) {
        room_ = 0;
        return -1;
      }
      room_ -= count;
    }
    return real_.Write(file, buffer, count);
  }
  int16_t Close(FileHandle file) override {
    limited_.erase(std::remove(limited_.begin(), limited_.end(), file), limited_.end());
    return real_.Close(file);
  }

 private:
  bool Under(const char* path) const { return std::string(path).rfind(directory_, 0) == 0; }
  FileHandle Limited(const char* path, FileHandle file) {
    if (file != kNoFile && Under(path)) limited_.push_back(file);
    return file;
  }
  std::string directory_;
  uint32_t room_;
  std::vector<FileHandle> limited_;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_MAILBOX_MAILBOX_FILES_H_
