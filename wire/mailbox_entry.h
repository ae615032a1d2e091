// The 21-byte MailboxEntry: one directory entry as the program's mailbox
// table keeps it (bytes 21 to 41 of the MS-DOS find data) and as a remote
// listing carries it, one record after another.  Numbers are little-endian
// (wire/byte_order.h).
//
//   offset  size
//    0       1    attribute byte
//    1       2    time word of the last write
//    3       2    date word of the last write
//    5       4    file size in bytes (a mail's header included)
//    9      12    8.3 name, NUL-terminated only when shorter
#ifndef TQ_WIRE_MAILBOX_ENTRY_H_
#define TQ_WIRE_MAILBOX_ENTRY_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "wire/byte_order.h"

namespace tq {

constexpr size_t kMailboxEntrySize = 21;
constexpr size_t kEntryAttributeOffset = 0;
constexpr size_t kEntryTimeOffset = 1;
constexpr size_t kEntryDateOffset = 3;
constexpr size_t kEntrySizeOffset = 5;
constexpr size_t kEntryNameOffset = 9;
constexpr size_t kEntryNameSize = 12;  // NUL-terminated only when shorter
static_assert(kMailboxEntrySize == kEntryNameOffset + kEntryNameSize);

// Where the entry lies inside the 43-byte find data (platform/files.h):
// after the search's own 21 bytes of state.
constexpr size_t kFindEntryOffset = 21;

using MailboxEntry = std::array<uint8_t, kMailboxEntrySize>;

// Fills the kMailboxEntrySize bytes at record.  The name (at most 12 bytes
// are taken) is NUL-padded when shorter than 12.
inline void PutMailboxEntry(uint8_t attribute, uint16_t time_word, uint16_t date_word, uint32_t size,
                            std::string_view name, uint8_t* record) {
  record[kEntryAttributeOffset] = attribute;
  PutWord(record + kEntryTimeOffset, time_word);
  PutWord(record + kEntryDateOffset, date_word);
  PutLong(record + kEntrySizeOffset, size);
  std::memset(record + kEntryNameOffset, 0, kEntryNameSize);
  std::memcpy(record + kEntryNameOffset, name.data(), std::min(name.size(), kEntryNameSize));
}

// The size field of a record.
inline uint32_t MailboxEntryFileSize(const uint8_t* record) { return GetLong(record + kEntrySizeOffset); }
// The size field: the file size in bytes, header included.
inline uint32_t EntryFileSize(const MailboxEntry& entry) { return MailboxEntryFileSize(entry.data()); }

// The name field of a record as a NUL-terminated text of at most 12 bytes.
inline void MailboxEntryName(const uint8_t* record, std::array<char, kEntryNameSize + 1>& name) {
  std::memcpy(name.data(), record + kEntryNameOffset, kEntryNameSize);
  name[kEntryNameSize] = '\0';
}

}  // namespace tq

#endif  // TQ_WIRE_MAILBOX_ENTRY_H_
