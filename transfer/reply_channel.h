// The reply callback and what it shares with the waiting loops: ReplyFlag
// and ReceiveArea.  FileSocketCallback runs whenever the driver calls it
// (the POSIX device: inside the program's waits; a driver may do so on a
// thread of its own), so ReplyFlag is atomic: stored with release order
// after the copies, loaded with acquire order in the loops.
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

// The request being sent: its FileServiceMessage (82-byte head and up to
// 1024 data bytes) and its PacketHeader.  Kept apart from ReceiveArea so that
// a reply arriving while a request is built cannot alter it, and static so
// that the far addresses handed to the driver stay the same for the run.
using RequestMessage = std::array<uint8_t, kRequestAreaSize>;
extern RequestMessage RequestArea;
extern PacketHeader RequestHeader;

// Copies a packet for the socket "file" into ReceiveArea and then sets
// ReplyFlag to 1.  A packet for another socket, or one whose message is
// longer than the message part of ReceiveArea, is left alone: a cut reply
// would be a corrupt one.  So is a packet that comes while ReplyFlag is 1:
// the loop may be reading the reply already there, and ReceiveArea does not
// change under it.  (Such a packet, if it was the answer, costs one wait.)
void FileSocketCallback(FarAddress header, FarAddress message);

// True when the reply in ReceiveArea answers the request in RequestArea: it
// carries a whole message head that echoes the request's command, position
// and name field, and it comes from the machine the request went to.
// Anything else is a late or doubled answer to an earlier request (of this
// operation, of an earlier one, or to another machine), or no answer at
// all, and is not to be taken for this one.
bool ReplyAnswersRequest();

// The loops' side of a request and its reply.  A reply is taken only while
// its request is out and its answer not yet taken: a reply that comes while
// none is (a doubled answer landing after its twin was taken and before the
// next request is built) is no answer to anything, even though it echoes
// the request still in RequestArea.
class AwaitedReply {
 public:
  // The request in RequestArea goes out now: ReplyFlag becomes 0.
  void Sent();
  // The request will not be answered (its wait ran out, or the driver did
  // not take it): nothing is awaited, and ReplyFlag becomes 9.
  void Lost();
  // A reply has arrived (ReplyFlag 1).  True when it answers the request
  // that is out, which is then answered; otherwise the reply is let go and
  // ReplyFlag is 0 again while a request is out, 9 when none is.
  bool Take();
  // The answer has been dealt with and a further request is due: ReplyFlag
  // becomes 9.
  void RequestNext();
  bool awaiting() const { return awaiting_; }

 private:
  bool awaiting_ = false;
};

// A test seam: a routine RequestNext calls after it made a request due,
// the moment a doubled reply can land unawaited.  None in the program.
void InstallReplyDueHook(void (*hook)());

// Remove "file", then register it with FileSocketCallback; and remove it.
// RegisterFileSocket returns the driver's result for the registration: 0
// when "file" is this program's now, anything else when the driver refused
// it (another program of this machine holds it, or the driver is gone).
// Replies to a program that does not hold "file" would reach the one that
// does, so an operation whose registration is refused sends nothing.
int16_t RegisterFileSocket();
void RemoveFileSocket();
// What an operation whose registration was refused returns: 11 when the
// driver could not be reached (LanCall's -1: no daemon answers), 12 when
// it refused the name (another program holds it).
int16_t RefusedRegistration(int16_t registration);

// Clears the header and fills machine name, "fserv", "file" and the length.
void BuildRequestHeader(PacketHeader& header, const char* machine_name, uint16_t length);

}  // namespace tq

#endif  // TQ_TRANSFER_REPLY_CHANNEL_H_
