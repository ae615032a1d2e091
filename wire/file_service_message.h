// The FileServiceMessage: an 82-byte head shared by requests and replies,
// then the data (a block of a mail file, or the records of a listing), sent
// with the PacketHeader of wire/packet_header.h from the socket "file" to
// the socket "fserv" and back.  Numbers are little-endian
// (wire/byte_order.h); names are NUL-terminated.
//
//   offset  size
//    0       2    command: 3 write block, 5 list directory
//    2       2    status of a reply, 0 = success
//    4       2    count: data bytes of a block; wanted (request) or carried
//                 (reply) bytes of 21-byte records of a listing
//    6       2    origin of the position (0: the start of the file)
//    8       4    position: the block's offset in the file; the first entry
//                 of the listing's batch
//   12      66    name: the mail file, or the listing's pattern
//   78       2    open flags of a write / attribute mask of a listing
//   80       2    permission of a write
//   82            data
#ifndef TQ_WIRE_FILE_SERVICE_MESSAGE_H_
#define TQ_WIRE_FILE_SERVICE_MESSAGE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/byte_order.h"
#include "wire/mailbox_entry.h"

namespace tq {

constexpr size_t kMessageHeadSize = 82;
constexpr size_t kMsgCommandOffset = 0;    // 16-bit
constexpr size_t kMsgStatusOffset = 2;     // 16-bit
constexpr size_t kMsgCountOffset = 4;      // 16-bit
constexpr size_t kMsgOriginOffset = 6;     // 16-bit
constexpr size_t kMsgPositionOffset = 8;   // 32-bit
constexpr size_t kMsgNameOffset = 12;      // 66 bytes
constexpr size_t kMsgNameSize = 66;        // at most 65 characters and a NUL
constexpr size_t kMsgFlagsOffset = 78;     // 16-bit
constexpr size_t kMsgPermissionOffset = 80;// 16-bit
constexpr size_t kMsgDataOffset = 82;
static_assert(kMsgFlagsOffset == kMsgNameOffset + kMsgNameSize);
static_assert(kMessageHeadSize == kMsgDataOffset);

constexpr uint16_t kCommandWriteBlock = 3;
constexpr uint16_t kCommandListDirectory = 5;
constexpr uint16_t kOpenFlags = 0x8102;
constexpr uint16_t kPermission = 0x0180;
constexpr uint16_t kListAttributeMask = 0x0016;
constexpr uint16_t kBlockSize = 1024;
constexpr uint16_t kListBatchEntries = 48;
// A listing's records are MailboxEntry records (wire/mailbox_entry.h).
constexpr uint16_t kListEntrySize = uint16_t(kMailboxEntrySize);
constexpr uint16_t kFullListCount = kListBatchEntries * kListEntrySize;  // 1008
// A listing's later batches (position other than 0) are served from the
// view its first batch took, while that is this young and was taken under
// the same attribute mask; otherwise the batch takes a view of its own.
constexpr int64_t kListingViewSeconds = 10;

// Status words of the replies.  The values are ones the client has messages
// for: 5 "an error status was received", 7 "a write error", 10 "a read error".
constexpr int16_t kServiceOk = 0;
// A request the service does not serve: unknown command, a message shorter
// than its head, a count beyond its data or over 1024, an origin other than
// the start of the file, a name outside the mailbox or not a mail name.
constexpr int16_t kServiceRefused = 5;
// A block could not be stored or its mail could not be published; also a
// block that does not continue an upload the service holds.
constexpr int16_t kServiceWriteError = 7;
// The mailbox directory could not be read for a listing.
constexpr int16_t kServiceReadError = 10;

// The head of a reply to the request of `length` bytes (which may be shorter
// than a head): all zero but the request's command, position and name field,
// so a requester can tell which request an answer belongs to.
inline void EchoRequestHead(const uint8_t* request, size_t length, uint8_t* reply) {
  std::memset(reply, 0, kMessageHeadSize);
  if (request == nullptr) return;
  auto echo = [&](size_t offset, size_t size) {
    if (length > offset) std::memcpy(reply + offset, request + offset, std::min(size, length - offset));
  };
  echo(kMsgCommandOffset, 2);
  echo(kMsgPositionOffset, 4);
  echo(kMsgNameOffset, kMsgNameSize);
}

// True when the head of reply echoes the head of request: the same command,
// position and name (compared up to its NUL or the end of the field).  Both
// are whole heads.
inline bool ReplyEchoesRequest(const uint8_t* request, const uint8_t* reply) {
  if (GetWord(reply + kMsgCommandOffset) != GetWord(request + kMsgCommandOffset)) return false;
  if (GetLong(reply + kMsgPositionOffset) != GetLong(request + kMsgPositionOffset)) return false;
  const uint8_t* a = reply + kMsgNameOffset;
  const uint8_t* b = request + kMsgNameOffset;
  for (size_t i = 0; i < kMsgNameSize; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

}  // namespace tq

#endif  // TQ_WIRE_FILE_SERVICE_MESSAGE_H_
