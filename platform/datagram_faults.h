// Faults put on the datagrams a program's session sends from its own
// socket, as its station daemon puts them on its own (tqnetd --drop, --dup,
// --delay, --seed; tqnetd/fault_injection.h): for the tests of what the
// block path does under loss, doubling and reordering.  For each datagram
// one draw says whether it is dropped, one whether it goes twice, and each
// copy gets its own delay; the draws are made in that order whatever their
// outcome, so a seed repeats a run.  Delayed copies wait in a queue (at most
// kMaxWaiting) until the timer (fd()) says they are due and SendDue sends
// them.  Send and SendDue may be called from different threads.
#ifndef TQ_PLATFORM_DATAGRAM_FAULTS_H_
#define TQ_PLATFORM_DATAGRAM_FAULTS_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <queue>
#include <random>
#include <vector>

namespace tq {

class DatagramFaults {
 public:
  DatagramFaults() = default;
  ~DatagramFaults();
  DatagramFaults(const DatagramFaults&) = delete;
  DatagramFaults& operator=(const DatagramFaults&) = delete;

  // Chances in billionths; delays in milliseconds.  False when the timer
  // that delays need cannot be made.
  bool Configure(uint32_t drop_ppb, uint32_t duplicate_ppb, uint32_t delay_ms, uint32_t jitter_ms,
                 uint64_t seed);
  // Everything off again, the queue emptied and the timer closed.
  void Reset();
  bool Active() const { return drop_ > 0 || duplicate_ > 0 || delay_ms_ > 0 || jitter_ms_ > 0; }
  // Readable when a delayed copy is due; -1 when nothing is delayed.
  int fd() const { return timer_fd_; }

  // Sends one datagram from `socket` to `to` as the faults say; false only
  // when a copy that was to go at once could not be sent.
  bool Send(int socket, const sockaddr_storage& to, socklen_t to_length, const uint8_t* bytes,
            size_t size);
  void SendDue(int socket);

  static constexpr size_t kMaxWaiting = 4096;

 private:
  struct Waiting {
    int64_t due_ns;
    uint64_t order;
    sockaddr_storage to;
    socklen_t to_length;
    std::vector<uint8_t> bytes;
    bool operator>(const Waiting& other) const {
      return due_ns != other.due_ns ? due_ns > other.due_ns : order > other.order;
    }
  };
  bool Chance(uint32_t ppb);
  uint32_t DrawDelay();
  void ArmTimer();

  std::mutex mutex_;
  uint32_t drop_ = 0, duplicate_ = 0, delay_ms_ = 0, jitter_ms_ = 0;
  std::mt19937_64 random_;
  int timer_fd_ = -1;
  uint64_t next_order_ = 0;
  std::priority_queue<Waiting, std::vector<Waiting>, std::greater<Waiting>> waiting_;
};

// One datagram sent as it is; true when all of it went.
bool SendDatagram(int socket, const sockaddr_storage& to, socklen_t to_length, const uint8_t* bytes,
                  size_t size);

}  // namespace tq

#endif  // TQ_PLATFORM_DATAGRAM_FAULTS_H_
