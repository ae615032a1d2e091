// Faults put on the datagrams a program's session sends from its own
// socket, as its station daemon puts them on its own (tqnetd --drop, --dup,
// --delay, --seed): for the tests of what the block path does under loss,
// doubling and reordering.  What becomes of each datagram is drawn by the
// one fault plan of wire/fault_plan.h; here are the clock, the sending and
// the timer (fd()) that says when a delayed copy is due, for SendDue.
// Send and SendDue may be called from different threads.
#ifndef TQ_PLATFORM_DATAGRAM_FAULTS_H_
#define TQ_PLATFORM_DATAGRAM_FAULTS_H_

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/file_descriptor.h"
#include "wire/fault_plan.h"

namespace tq {

// Where a session adds what its faults did, for the station to tell:
// three words (datagrams, dropped, duplicated), shared with the daemon.
struct FaultFigureWords {
  std::atomic<uint64_t>* datagrams = nullptr;
  std::atomic<uint64_t>* dropped = nullptr;
  std::atomic<uint64_t>* duplicated = nullptr;
};

class DatagramFaults {
 public:
  DatagramFaults() = default;
  ~DatagramFaults();
  DatagramFaults(const DatagramFaults&) = delete;
  DatagramFaults& operator=(const DatagramFaults&) = delete;

  // False when the timer that delays need cannot be made.
  bool Configure(const tqnet::FaultChances& chances, uint64_t seed, FaultFigureWords shared = {});
  // Everything off again, the queue emptied and the timer closed.
  void Reset();
  bool Active() const;
  // Readable when a delayed copy is due; -1 when nothing is delayed.
  int fd() const { return timer_.get(); }
  tqnet::FaultFigures figures() const;

  // Sends one datagram from `socket` to `to` as the faults say; false only
  // when a copy that was to go at once could not be sent.  `connected`: the
  // socket is connected to `to`, so a copy that goes at once is sent
  // without the address (a delayed one keeps it: the socket may be
  // connected elsewhere by then).
  bool Send(int socket, const sockaddr_storage& to, socklen_t to_length, const uint8_t* bytes,
            size_t size, bool connected = false);
  void SendDue(int socket);

 private:
  struct Address {
    sockaddr_storage to;
    socklen_t length;
  };
  void ArmTimer();

  mutable std::mutex mutex_;
  tqnet::FaultPlan<Address> plan_;
  FaultFigureWords shared_;
  FileDescriptor timer_;
};

// Sets a delay timer (timerfd on the monotonic clock) to fire at the plan's
// next due time in nanoseconds; 0, nothing due, disarms it.
void ArmDueTimer(int timer_fd, int64_t due_ns);

// One datagram sent as it is, to `to`, or with to_length 0 to the peer the
// socket is connected to; true when all of it went.  A connected socket
// keeps the error of an ICMP message that came back for an earlier
// datagram (its peer's port was closed) and fails the next send with it,
// sending nothing: that send is made once more.
bool SendDatagram(int socket, const sockaddr_storage& to, socklen_t to_length, const uint8_t* bytes,
                  size_t size);

}  // namespace tq

#endif  // TQ_PLATFORM_DATAGRAM_FAULTS_H_
