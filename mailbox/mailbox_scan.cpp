/*
 * Searches a mailbox directory, sorts out files by attribute and then by the header read from
 * each, and copies the directory records of the rest into MailboxTable. ScanMailbox drives the
 * search and calls the path, header and classification helpers for each file found. The table, its
 * count and the find buffer are globals, so each scan replaces the list of the one before.
 */
#include "mailbox/mailbox_scan.h"

#include <cstring>

#include "platform/files.h"

namespace tq {

std::array<MailboxEntry, kMailboxTableSize> MailboxTable{};
uint16_t MailboxCount = 0;
PackedStamp LastCheckStamp{};
FindData FindDataArea{};

namespace {

constexpr uint16_t kScanAttributeMask = 0x16;  // hidden, system and directories too

// Ordinary files whose archive bit is set, and read-only files (hidden,
// system, volume and directory clear; archive and the top bits free).
bool AcceptedAttribute(uint8_t attribute) {
  // With the MS-DOS bits, 0x21 (archive and read-only) fails the first test but passes the second;
  // 0x03 fails both, because hidden survives the mask.
  return attribute == kAttrArchive || (attribute & 0x1F) == kAttrReadOnly;
}

}  // namespace

size_t BoundedLength(const char* text, size_t limit) { return strnlen(text, limit); }

bool MailboxDirectoryUsable(const char* directory) {
  return directory != nullptr && BoundedLength(directory, kPathBufferSize) <= kMaxMailboxDirectory;
}

bool JoinPath(PathBuffer& path, const char* directory, const char* name, size_t name_limit) {
  // Emptied before the lengths are taken, so neither text may lie in path itself.
  path[0] = '\0';
  if (directory == nullptr || name == nullptr) return false;
  size_t directory_length = BoundedLength(directory, path.size());
  size_t name_length = BoundedLength(name, name_limit);
  // One byte stays free for the NUL: 79 characters together fit, 80 do not.
  if (directory_length + name_length >= path.size()) return false;
  std::memcpy(path.data(), directory, directory_length);
  std::memcpy(path.data() + directory_length, name, name_length);
  path[directory_length + name_length] = '\0';
  return true;
}

bool BuildEntryPath(PathBuffer& path, const char* directory, const MailboxEntry& entry) {
  return JoinPath(path, directory, reinterpret_cast<const char*>(entry.data() + kEntryNameOffset),
                  kEntryNameSize);
}

int16_t FindEntry(int16_t continuation, FindRequest& request) {
  int16_t found = continuation == 0
                      ? TheFileSystem().FindFirst(request.pattern, request.attribute_mask, *request.find_data)
                      : TheFileSystem().FindNext(*request.find_data);
  return found == 0 ? 0 : -1;
}

bool ReadMailHeader(FileHandle file, MailHeader& header) {
  std::array<uint8_t, kMailHeaderSize> bytes{};
  if (TheFileSystem().Read(file, bytes.data(), kMailHeaderSize) != static_cast<int32_t>(kMailHeaderSize)) {
    return false;
  }
  header = DecodeMailHeader(bytes.data());
  return true;
}

bool ReadMailHeader(const char* path, MailHeader& header) {
  FileHandle file = TheFileSystem().Open(path, "rb");
  if (file == kNoFile) return false;
  const bool read = ReadMailHeader(file, header);
  TheFileSystem().Close(file);
  return read;
}

uint16_t ClassifyMail(uint16_t mode, const char* path) {
  MailHeader header;
  // A file that does not even hold a header is no mail of any kind.
  if (!ReadMailHeader(path, header)) return 0;
  // The read flag decides first: a read mail can only count as saved. For the others unread goes
  // before new, so mode 5 gives ScanUnread whatever the stamp.
  if (header.read_flag != 0) return (mode & ScanSaved) ? ScanSaved : 0;
  if (mode & ScanUnread) return ScanUnread;
  if ((mode & ScanNew) && StampLater(header.stamp, LastCheckStamp)) return ScanNew;
  return 0;
}

uint16_t ScanMailbox(uint16_t mode, const char* directory) {
  MailboxCount = 0;
  uint16_t result = 0;
  PathBuffer path;
  if (!MailboxDirectoryUsable(directory) || !JoinPath(path, directory, kMailPattern, sizeof kMailPattern)) {
    return result;
  }
  FindRequest request{kScanAttributeMask, &FindDataArea, path.data()};
  int16_t continuation = 0;
  while (FindEntry(continuation, request) == 0) {
    // Set before the first continue; otherwise a skipped first file would start the search over,
    // with a pattern already overwritten.
    continuation = 1;
    if (!AcceptedAttribute(FindDataArea[kFindAttributeOffset])) continue;
    // The pattern has been read by the first call; its buffer now takes the
    // mail's path.
    if (!JoinPath(path, directory, reinterpret_cast<const char*>(FindDataArea.data() + kFindNameOffset),
                  kEntryNameSize)) {
      continue;
    }
    if (ClassifyMail(mode, path.data()) == 0) continue;
    // The whole mode is returned, not the mail's class: mode 5 with one match gives 5, and 0 means
    // nothing matched.
    result = mode;
    std::memcpy(MailboxTable[MailboxCount].data(), FindDataArea.data() + kFindEntryOffset,
                kMailboxEntrySize);
    ++MailboxCount;
    // A full table ends the scan, so the index stays below 255 and further files are not looked
    // at.
    if (MailboxCount == kMailboxTableSize) return result;
  }
  return result;
}

}  // namespace tq
