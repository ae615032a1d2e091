// The transfer operations' areas and results.  The FileServiceMessage they
// send and receive is laid down in wire/file_service_message.h, the
// PacketHeader in wire/packet_header.h.
#ifndef TQ_TRANSFER_PACKETS_H_
#define TQ_TRANSFER_PACKETS_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/byte_order.h"
#include "wire/file_service_message.h"
#include "wire/packet_header.h"

namespace tq {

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
constexpr int16_t kDeliveryNotRunning = 11;   // no station daemon answers: the LAN is not in operation
constexpr int16_t kDeliveryLineBusy = 12;     // the socket "file" is held by another program

}  // namespace tq

#endif  // TQ_TRANSFER_PACKETS_H_
