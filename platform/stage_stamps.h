// Stamps of a block's stages through the session socket, for the benchmark's stage
// rows (scripts/bench.sh --stages).  Only a build configured with
// -DTQ_STAGE_STAMPS=ON has them: elsewhere TQ_STAGE(point) is nothing at
// all.  With them, and TQ_STAGE_FILE naming a file of StageFile's size,
// every process adds the monotonic clock at each point to that point's sum
// and counts it, in the file, shared: the mean of a point's stamps minus
// the mean of the point before it is that stage's time a block, also across
// processes (the clock is the machine's).
#ifndef TQ_PLATFORM_STAGE_STAMPS_H_
#define TQ_PLATFORM_STAGE_STAMPS_H_

#include <cstddef>
#include <cstdint>

namespace tq::stages {

// In a block's order.
enum Point : uint32_t {
  kBlockDue,         // program: the transfer loop offers the next block
  kBlockRead,        // program: the local file's block is read
  kEncoded,          // program: the driver has the command, the datagram is laid out
  kSealed,           // program: sealed
  kSent,             // program: sendto has returned
  kPeerReceived,     // peer daemon: recvfrom has the datagram
  kPeerOpened,       // peer daemon: seal, name and window checked
  kServiceChecked,   // peer daemon: the request parsed, the mailbox and staging checked
  kBlockWritten,     // peer daemon: the block is in the staging file, or kept to write after the reply
  kReplyLaidOut,     // peer daemon: the reply is laid out, about to be sealed
  kPeerSent,         // peer daemon: the reply's sendto has returned
  kReplyReceived,    // program: recvfrom has the reply
  kReplyOpened,      // program: seal, name and window checked
  kReplyHanded,      // program: the socket's routine has returned
  kPointCount
};

struct StageFile {
  uint64_t sum_ns[kPointCount];
  uint64_t count[kPointCount];
};

void Stamp(Point point);

}  // namespace tq::stages

#ifdef TQ_STAGE_STAMPS
#define TQ_STAGE(point) ::tq::stages::Stamp(::tq::stages::point)
#else
#define TQ_STAGE(point) ((void)0)
#endif

#endif  // TQ_PLATFORM_STAGE_STAMPS_H_
