// File-service packets: the FileServiceMessage with its 82-byte head, shared
// by requests and replies, sent with the PacketHeader of wire/packet_header.h.
// Multi-byte numbers are little-endian (wire/byte_order.h); names are
// NUL-terminated.  The station daemon's file service uses the same layout.
#ifndef TQ_TRANSFER_PACKETS_H_
#define TQ_TRANSFER_PACKETS_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/byte_order.h"
#include "wire/packet_header.h"

namespace tq {

// FileServiceMessage head.
constexpr size_t kMessageHeadSize = 82;
constexpr size_t kMsgCommandOffset = 0;    // 16-bit: 3 write block, 5 list directory
constexpr size_t kMsgStatusOffset = 2;     // 16-bit: reply status, 0 = success
constexpr size_t kMsgCountOffset = 4;      // 16-bit
constexpr size_t kMsgOriginOffset = 6;     // 16-bit
constexpr size_t kMsgPositionOffset = 8;   // 32-bit
constexpr size_t kMsgNameOffset = 12;      // 66 bytes
constexpr size_t kMsgNameSize = 66;        // at most 65 characters and a NUL
constexpr size_t kMsgFlagsOffset = 78;     // 16-bit: open flags / attribute mask
constexpr size_t kMsgPermissionOffset = 80;// 16-bit
constexpr size_t kMsgDataOffset = 82;

constexpr uint16_t kCommandWriteBlock = 3;
constexpr uint16_t kCommandListDirectory = 5;
constexpr uint16_t kOpenFlags = 0x8102;
constexpr uint16_t kPermission = 0x0180;
constexpr uint16_t kListAttributeMask = 0x0016;
constexpr uint16_t kBlockSize = 1024;
constexpr uint16_t kListBatchEntries = 48;
constexpr uint16_t kListEntrySize = 21;
constexpr uint16_t kFullListCount = kListBatchEntries * kListEntrySize;  // 1008

constexpr size_t kReceiveMessageSize = kMaxMessage;
constexpr size_t kReceiveAreaSize = kPacketHeaderSize + kReceiveMessageSize;  // 2304
constexpr size_t kRequestAreaSize = kMessageHeadSize + kBlockSize;

// DeliveryResult codes the transfer operations return themselves; any other
// non-zero result is a remote status passed on.
constexpr int16_t kDeliveryStatusError = 5;   // a block's retries ended on an error status
constexpr int16_t kDeliveryNameTooLong = 6;   // a remote name or pattern does not fit the name field
constexpr int16_t kDeliveryEndlessListing = 6;  // a listing went on past what any mailbox holds
constexpr int16_t kDeliveryMailboxFull = 7;   // every mail number 0x000-0xFFF is taken
constexpr int16_t kDeliveryTimedOut = 8;      // the retries ended on a time-out
constexpr int16_t kDeliveryAborted = 9;       // Esc
constexpr int16_t kDeliveryReadError = 10;    // the local file cannot be opened or read
constexpr int16_t kDeliveryLineBusy = 12;     // the socket "file" is held by another program

}  // namespace tq

#endif  // TQ_TRANSFER_PACKETS_H_
