// Faults put on the datagrams a station sends, for tests of what the LAN
// does under loss, duplication, delay and reordering: each datagram is
// dropped with one probability, sent twice with another, and every copy that
// goes out waits its own delay (a fixed part and a random jitter), so that
// datagrams overtake each other.  The random draws come from one seed, so a
// run can be repeated (the one fault plan of wire/fault_plan.h, which a
// session socket uses too).  Delayed copies wait in a timer queue served
// by the daemon's event loop; nothing blocks.
#ifndef TQ_TQNETD_FAULT_INJECTION_H_
#define TQ_TQNETD_FAULT_INJECTION_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tqnetd/options.h"
#include "tqnetd/udp_link.h"
#include "wire/fault_plan.h"

namespace tq::station {

class FaultInjector {
 public:
  explicit FaultInjector(UdpLink& link) : link_(link) {}
  ~FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  // Takes the settings and, when copies are to be delayed, makes the timer;
  // false with a reason.  Without a seed one is drawn, so a run can always
  // be repeated from the seed logged at start-up.
  bool Open(const FaultSettings& settings, std::string& error);
  bool Active() const { return settings_.Active(); }
  uint64_t seed() const { return seed_; }
  // Readable when a delayed copy is due; -1 when nothing is ever delayed.
  int fd() const { return timer_fd_; }

  // Sends one datagram as the faults say.  False only when a copy that was
  // to go out at once could not be sent; a dropped datagram counts as sent.
  bool Send(const Endpoint& to, const uint8_t* bytes, size_t size);
  // Sends the delayed copies whose time has come and sets the timer for the
  // next one.
  void SendDue();

  using Figures = tqnet::FaultFigures;
  const Figures& figures() const { return plan_.figures(); }

  // The most copies that wait at once; more are dropped (and counted).
  static constexpr size_t kMaxWaiting = tqnet::FaultPlan<Endpoint>::kMaxWaiting;

 private:
  void ArmTimer();

  UdpLink& link_;
  FaultSettings settings_;
  uint64_t seed_ = 0;
  int timer_fd_ = -1;
  tqnet::FaultPlan<Endpoint> plan_;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_FAULT_INJECTION_H_
