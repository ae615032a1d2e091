// The mail file's 7-byte MailHeader and the packed MS-DOS time stamp it
// shares with directory entries and the mail management file (whose 4 bytes
// are one stamp).  Numbers are little-endian (wire/byte_order.h).
//
//   offset  size
//    0       1    mark, 0x1A
//    1       1    read flag: 0 unread, any other value saved
//    2       2    time word  \ the stamp
//    4       2    date word  /
//    6       1    sender (machine number)
//
// The mail's text follows the header.
#ifndef TQ_WIRE_MAIL_HEADER_H_
#define TQ_WIRE_MAIL_HEADER_H_

#include <cstddef>
#include <cstdint>

#include "wire/byte_order.h"

namespace tq {

// Time word, then date word; ordered by date, then time.
struct PackedStamp {
  uint16_t time = 0;
  uint16_t date = 0;
};
// True when a is later than b.
inline bool StampLater(const PackedStamp& a, const PackedStamp& b) {
  if (a.date != b.date) return a.date > b.date;
  return a.time > b.time;
}

// A stamp stored on its own: time word, then date word.
constexpr size_t kStampSize = 4;
inline void PutStamp(uint8_t* p, const PackedStamp& stamp) {
  PutWord(p, stamp.time);
  PutWord(p + 2, stamp.date);
}
inline PackedStamp GetStamp(const uint8_t* p) {
  PackedStamp stamp;
  stamp.time = GetWord(p);
  stamp.date = GetWord(p + 2);
  return stamp;
}

constexpr size_t kMailHeaderSize = 7;
constexpr size_t kMailMarkOffset = 0;
constexpr size_t kMailReadFlagOffset = 1;
constexpr size_t kMailStampOffset = 2;   // 4 bytes: time, date
constexpr size_t kMailSenderOffset = 6;
static_assert(kMailSenderOffset == kMailStampOffset + kStampSize);
static_assert(kMailHeaderSize == kMailSenderOffset + 1);

constexpr uint8_t kMailMark = 0x1A;
struct MailHeader {
  uint8_t mark = kMailMark;
  uint8_t read_flag = 0;  // 0 unread, any other value saved
  PackedStamp stamp;
  uint8_t sender = 0;
};

// Writes the kMailHeaderSize bytes at bytes.
inline void EncodeMailHeader(const MailHeader& header, uint8_t* bytes) {
  bytes[kMailMarkOffset] = header.mark;
  bytes[kMailReadFlagOffset] = header.read_flag;
  PutStamp(bytes + kMailStampOffset, header.stamp);
  bytes[kMailSenderOffset] = header.sender;
}

// Reads the kMailHeaderSize bytes at bytes.
inline MailHeader DecodeMailHeader(const uint8_t* bytes) {
  MailHeader header;
  header.mark = bytes[kMailMarkOffset];
  header.read_flag = bytes[kMailReadFlagOffset];
  header.stamp = GetStamp(bytes + kMailStampOffset);
  header.sender = bytes[kMailSenderOffset];
  return header;
}

}  // namespace tq

#endif  // TQ_WIRE_MAIL_HEADER_H_
