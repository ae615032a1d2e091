// The reply callback and what it shares with the waiting loops: ReplyFlag
// and ReceiveArea.  FileSocketCallback runs on the LAN device's thread, so
// ReplyFlag is atomic: stored with release order after the copies, loaded
// with acquire order in the loops.
#ifndef TQ_TRANSFER_REPLY_CHANNEL_H_
#define TQ_TRANSFER_REPLY_CHANNEL_H_

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/far_address.h"
#include "transfer/packets.h"

namespace tq {

constexpr int16_t kReplyDue = 9;      // a request is due
constexpr int16_t kReplyWaiting = 0;  // a request has gone out
constexpr int16_t kReplyArrived = 1;  // a reply lies in ReceiveArea

extern std::atomic<int16_t> ReplyFlag;
// The received PacketHeader (44 bytes), then the received message (2260).
extern std::array<uint8_t, kReceiveAreaSize> ReceiveArea;
inline uint8_t* ReceivedMessage() { return ReceiveArea.data() + kPacketHeaderSize; }

void FileSocketCallback(FarAddress header, FarAddress message);

// Remove "file", then register it with FileSocketCallback; and remove it.
void RegisterFileSocket();
void RemoveFileSocket();

// Clears the header and fills machine name, "fserv", "file" and the length.
void BuildRequestHeader(PacketHeader& header, const char* machine_name, uint16_t length);

}  // namespace tq

#endif  // TQ_TRANSFER_REPLY_CHANNEL_H_
