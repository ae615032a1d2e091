// The LAN echo between station daemons (`tqnetd ping`): an echo request
// datagram (kind 1, wire/station_datagram.h) carries an 8-byte nonce and no
// sockets; the peer's daemon sends it back as an echo reply (kind 2), at most
// kAnswersPerSecond a second to one peer, so echoes cannot be used to make a
// station send without bound.  Both are sealed like every datagram on a
// sealed LAN.  This keeps the probes under way on the asking side and the
// answer budget on the answering side; the daemon sends the datagrams.
#ifndef TQ_TQNETD_OPERATOR_ECHO_H_
#define TQ_TQNETD_OPERATOR_ECHO_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "wire/per_second_budget.h"

namespace tq::station {

constexpr size_t kEchoMessageSize = 8;

class Echo {
 public:
  static constexpr uint32_t kAnswersPerSecond = 10;
  static constexpr size_t kMostProbes = 64;       // under way on this station
  static constexpr uint64_t kProbeUs = 1000000;   // an answer's time

  struct Probe {
    int fd = -1;          // the asking connection
    size_t peer = 0;
    uint16_t sequence = 0;
    uint64_t nonce = 0;
    uint64_t sent_us = 0;
  };

  explicit Echo(uint64_t seed) : next_nonce_(seed | 1) {}

  // Whether an echo request of peer is answered now (monotonic ms).
  bool MayAnswer(size_t peer, uint64_t now_ms);

  // A new probe and its nonce; nullopt when kMostProbes are under way.
  std::optional<uint64_t> Begin(int fd, size_t peer, uint16_t sequence, uint64_t now_us);
  // The probe a reply of peer with nonce answers, taken out; nullopt for
  // none (late, doubled, or never asked).
  std::optional<Probe> Answered(size_t peer, uint64_t nonce);
  // A probe that was not sent after all.
  void Forget(uint64_t nonce);
  // The probes whose time is over, taken out.
  void Expired(uint64_t now_us, std::vector<Probe>& out);
  // Milliseconds until the next probe's time is over; -1 for none.
  int MsUntilDue(uint64_t now_us) const;
  // The connection fd has ended: its probes go.
  void Gone(int fd);

 private:
  std::vector<Probe> probes_;
  std::vector<tqnet::PerSecondBudget> budgets_;  // by peer, grown to the highest asked
  uint64_t next_nonce_;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_OPERATOR_ECHO_H_
