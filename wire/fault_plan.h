// Faults put on sent datagrams, for the tests of what the LAN does under
// loss, doubling, delay and reordering: the one drawing of them, used by the
// station daemon for its own socket (tqnetd/fault_injection.h) and by a
// program's session for its session socket (platform/datagram_faults.h).
//
// For each datagram one draw says whether it is dropped, one whether it goes
// twice, and each of the two copies gets its own delay (a fixed part and a
// random jitter); the draws are made in that order whatever their outcome,
// so one seed always gives the same run of faults.  Copies with a delay wait
// in a queue (at most kMaxWaiting) ordered by their due time, copies due at
// the same moment in the order queued.
//
// Bytes and numbers only: the caller gives the time (nanoseconds of a clock
// of its own) and the way to send; the plan never sends nor reads a clock.
#ifndef TQ_WIRE_FAULT_PLAN_H_
#define TQ_WIRE_FAULT_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <utility>
#include <vector>

namespace tq::tqnet {

// Chances in billionths (1000000000: always), delays in milliseconds.
struct FaultChances {
  uint32_t drop_ppb = 0;
  uint32_t duplicate_ppb = 0;
  uint32_t delay_ms = 0;   // every copy waits this long
  uint32_t jitter_ms = 0;  // and a further 0 to this many milliseconds
  bool Active() const { return drop_ppb > 0 || duplicate_ppb > 0 || Delays(); }
  bool Delays() const { return delay_ms > 0 || jitter_ms > 0; }
};

// A probability (0 to 1) in billionths.
uint32_t Billionths(double chance);

// What is to become of one datagram.
struct FaultDraw {
  bool drop = false;
  bool twice = false;
  uint32_t delay_ms[2] = {0, 0};  // of the first and the second copy
};

// The seeded draws.
class FaultDraws {
 public:
  void Configure(const FaultChances& chances, uint64_t seed);
  const FaultChances& chances() const { return chances_; }
  FaultDraw Next();

 private:
  bool Chance(uint32_t ppb);
  uint32_t Delay();

  FaultChances chances_;
  std::mt19937_64 random_;
};

struct FaultFigures {
  uint64_t datagrams = 0;   // put through the plan
  uint64_t dropped = 0;
  uint64_t duplicated = 0;
  uint64_t delayed = 0;     // copies that waited in the queue
  uint64_t overflowed = 0;  // copies dropped because the queue was full
  uint64_t failed = 0;      // delayed copies that could not be sent
};

// The draws, the queue of delayed copies and the figures.  Destination is
// whatever the caller sends to (an address); Send functions are called as
// send(const Destination&, const uint8_t* bytes, size_t size) -> bool.
template <typename Destination>
class FaultPlan {
 public:
  static constexpr size_t kMaxWaiting = 4096;

  void Configure(const FaultChances& chances, uint64_t seed) {
    Clear();
    draws_.Configure(chances, seed);
  }
  // Everything off, the queue emptied; the figures stay.
  void Clear() {
    draws_.Configure(FaultChances{}, 0);
    while (!waiting_.empty()) waiting_.pop();
  }
  bool Active() const { return draws_.chances().Active(); }
  bool Delays() const { return draws_.chances().Delays(); }
  const FaultFigures& figures() const { return figures_; }

  // Puts one datagram through at `now_ns`: the copies without a delay are
  // sent at once, the others queued.  False only when a copy that was to
  // go at once could not be sent; a dropped datagram counts as sent.
  template <typename Send>
  bool Put(int64_t now_ns, const Destination& to, const uint8_t* bytes, size_t size, Send&& send) {
    if (!Active()) return send(to, bytes, size);
    ++figures_.datagrams;
    const FaultDraw draw = draws_.Next();
    if (draw.drop) {
      ++figures_.dropped;
      return true;
    }
    if (draw.twice) ++figures_.duplicated;
    bool sent = true;
    for (int copy = 0; copy < (draw.twice ? 2 : 1); ++copy) {
      if (draw.delay_ms[copy] == 0) {
        sent = send(to, bytes, size) && sent;
      } else if (waiting_.size() >= kMaxWaiting) {
        ++figures_.overflowed;
      } else {
        ++figures_.delayed;
        waiting_.push(Waiting{now_ns + int64_t(draw.delay_ms[copy]) * 1000000, next_order_++, to,
                              std::vector<uint8_t>(bytes, bytes + size)});
      }
    }
    return sent;
  }

  // Sends the delayed copies due by `now_ns`, in their order.
  template <typename Send>
  void SendDue(int64_t now_ns, Send&& send) {
    while (!waiting_.empty() && waiting_.top().due_ns <= now_ns) {
      const Waiting& next = waiting_.top();
      if (!send(next.to, next.bytes.data(), next.bytes.size())) ++figures_.failed;
      waiting_.pop();
    }
  }

  // The due time of the next delayed copy (always after 0); 0 when none
  // waits.
  int64_t NextDue() const { return waiting_.empty() ? 0 : waiting_.top().due_ns; }

 private:
  struct Waiting {
    int64_t due_ns;
    uint64_t order;  // copies due at the same moment go in the order queued
    Destination to;
    std::vector<uint8_t> bytes;
    bool operator>(const Waiting& other) const {
      return due_ns != other.due_ns ? due_ns > other.due_ns : order > other.order;
    }
  };

  FaultDraws draws_;
  uint64_t next_order_ = 0;
  std::priority_queue<Waiting, std::vector<Waiting>, std::greater<Waiting>> waiting_;
  FaultFigures figures_;
};

}  // namespace tq::tqnet

#endif  // TQ_WIRE_FAULT_PLAN_H_
