// The mail file: a 7-byte MailHeader followed by the text, and the packed
// MS-DOS time stamp it shares with directory entries and the mail
// management file.
#ifndef TQ_MAILBOX_MAIL_FILE_H_
#define TQ_MAILBOX_MAIL_FILE_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/mail_name.h"  // kMailPattern, kMailNamePrefix

namespace tq {

// Time word, then date word; ordered by date, then time.
struct PackedStamp {
  uint16_t time = 0;
  uint16_t date = 0;
};
// True when a is later than b.
bool StampLater(const PackedStamp& a, const PackedStamp& b);

// Fills stamp with the current local time, then date (two separate requests).
void MakeStamp(PackedStamp& stamp);

constexpr size_t kMailHeaderSize = 7;
constexpr uint8_t kMailMark = 0x1A;
struct MailHeader {
  uint8_t mark = kMailMark;
  uint8_t read_flag = 0;  // 0 unread, any other value saved
  PackedStamp stamp;
  uint8_t sender = 0;
};
void EncodeMailHeader(const MailHeader& header, uint8_t* bytes);
MailHeader DecodeMailHeader(const uint8_t* bytes);

// MailboxEntry: 21 bytes, bytes 21 to 41 of the find data.
constexpr size_t kMailboxEntrySize = 21;
constexpr size_t kEntryAttributeOffset = 0;
constexpr size_t kEntryTimeOffset = 1;
constexpr size_t kEntryDateOffset = 3;
constexpr size_t kEntrySizeOffset = 5;
constexpr size_t kEntryNameOffset = 9;
constexpr size_t kEntryNameSize = 12;  // NUL-terminated only when shorter
using MailboxEntry = std::array<uint8_t, kMailboxEntrySize>;
// The size field: the file size in bytes, header included.
uint32_t EntryFileSize(const MailboxEntry& entry);


}  // namespace tq

#endif  // TQ_MAILBOX_MAIL_FILE_H_
