// The scan of a mailbox directory into MailboxTable, keeping the mails a
// ScanMode asks for.
#ifndef TQ_MAILBOX_MAILBOX_SCAN_H_
#define TQ_MAILBOX_MAILBOX_SCAN_H_

#include <array>
#include <cstdint>

#include "mailbox/mail_file.h"
#include "platform/files.h"

namespace tq {

constexpr uint16_t ScanNew = 1;
constexpr uint16_t ScanSaved = 2;
constexpr uint16_t ScanUnread = 4;

constexpr uint16_t kMailboxTableSize = 255;
extern std::array<MailboxEntry, kMailboxTableSize> MailboxTable;
extern uint16_t MailboxCount;

extern PackedStamp LastCheckStamp;

// The one find-data buffer every scan searches with.
extern FindData FindDataArea;

// Paths are built in 80-byte buffers.  A mailbox directory must leave room
// for a 12-character 8.3 name behind it; a longer one is refused by every
// operation on the mailbox (the scan then finds nothing).
constexpr size_t kPathBufferSize = 80;
using PathBuffer = std::array<char, kPathBufferSize>;
constexpr size_t kMaxMailboxDirectory = kPathBufferSize - 1 - kEntryNameSize;
bool MailboxDirectoryUsable(const char* directory);
// The length of a text, counting at most limit bytes.
size_t BoundedLength(const char* text, size_t limit);
// directory followed by at most name_limit bytes of name (up to its first
// NUL).  False, with an empty buffer, when that does not fit.
bool JoinPath(PathBuffer& path, const char* directory, const char* name, size_t name_limit);
// The path of a listed mail: directory and the entry's name.
bool BuildEntryPath(PathBuffer& path, const char* directory, const MailboxEntry& entry);

struct FindRequest {
  uint16_t attribute_mask;
  FindData* find_data;
  const char* pattern;
};

int16_t FindEntry(int16_t continuation, FindRequest& request);
// Returns false when the file cannot be opened or holds fewer than 7 bytes.
bool ReadMailHeader(const char* path, MailHeader& header);
// The header of a mail open at its start; the file is left just past it.
bool ReadMailHeader(FileHandle file, MailHeader& header);
uint16_t ClassifyMail(uint16_t mode, const char* path);
uint16_t ScanMailbox(uint16_t mode, const char* directory);

}  // namespace tq

#endif  // TQ_MAILBOX_MAILBOX_SCAN_H_
