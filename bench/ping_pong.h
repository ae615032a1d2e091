// A bare UDP request/reply ping-pong on loopback between two processes of
// its own: what the wire alone costs, a block's datagram out and its
// reply's back, with no work on either side.
//
// Blocking: both ends sleep in recv until the datagram is there, and each
// wake-up costs what the machine's scheduler takes (the wire as a program
// that sleeps sees it).  Busy polling: both ends spin on a non-blocking
// recv, so nobody sleeps (the physical limit, at a core per end).
#ifndef TQ_BENCH_PING_PONG_H_
#define TQ_BENCH_PING_PONG_H_

#include <sys/types.h>

#include <cstddef>

namespace tq::bench {

enum class PingPongWait { kBlocking, kBusyPolling };

// What a run of exchanges gave.
struct PingPongRun {
  bool ok = false;
  size_t rounds = 0;      // exchanges made (fewer than asked when timed out)
  double seconds = 0;     // for those rounds
  long client_switches = 0;  // context switches of the client end
};

class PingPong {
 public:
  // Forks both ends: the client takes its orders from this process.
  explicit PingPong(PingPongWait wait);
  ~PingPong();
  PingPong(const PingPong&) = delete;
  PingPong& operator=(const PingPong&) = delete;
  bool Started() const { return client_ > 0 && server_ > 0; }

  // `rounds` exchanges of `request_bytes` out and `reply_bytes` back, each
  // sent as soon as the last reply came; stops after `limit_seconds`.
  PingPongRun Exchange(size_t rounds, size_t request_bytes, size_t reply_bytes, double limit_seconds);

  pid_t client() const { return client_; }
  pid_t server() const { return server_; }

 private:
  pid_t client_ = -1;
  pid_t server_ = -1;
  int orders_ = -1;   // to the client
  int results_ = -1;  // from the client
};

}  // namespace tq::bench

#endif  // TQ_BENCH_PING_PONG_H_
