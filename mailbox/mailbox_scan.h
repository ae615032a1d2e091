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

struct FindRequest {
  uint16_t attribute_mask;
  FindData* find_data;
  const char* pattern;
};

int16_t FindEntry(int16_t continuation, FindRequest& request);
// Returns false when the file cannot be opened or holds fewer than 7 bytes.
bool ReadMailHeader(const char* path, MailHeader& header);
uint16_t ClassifyMail(uint16_t mode, const char* path);
uint16_t ScanMailbox(uint16_t mode, const char* directory);

}  // namespace tq

#endif  // TQ_MAILBOX_MAILBOX_SCAN_H_
