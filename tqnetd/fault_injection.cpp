/*
 * Passes outgoing datagrams through a fault plan on their way to the UDP link. Open comes first,
 * since it configures the plan and makes the timer; Send then hands each datagram to the plan, and
 * SendDue sends the waiting copies when the timer fires. Both end by setting the timer to the
 * plan's next due time.
 */
#include "tqnetd/fault_injection.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/datagram_faults.h"
#include "platform/host_clocks.h"
#include "tqnetd/log.h"

namespace tq::station {

FaultInjector::~FaultInjector() {
  if (timer_fd_ >= 0) close(timer_fd_);
}

bool FaultInjector::Open(const FaultSettings& settings, std::string& error) {
  settings_ = settings;
  if (settings.seed) {
    seed_ = *settings.seed;
  } else {
    std::random_device device;
    seed_ = (uint64_t(device()) << 32) ^ device() ^ uint64_t(MonotonicNanoseconds());
  }
  const tqnet::FaultChances chances{tqnet::Billionths(settings.drop), tqnet::Billionths(settings.duplicate),
                                    settings.delay_ms, settings.jitter_ms};
  plan_.Configure(chances, seed_);
  // Without delays fd() stays -1, and SendDue and ArmTimer do nothing.
  if (!chances.Delays()) return true;
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer_fd_ < 0) {
    error = std::string("cannot make the delay timer: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool FaultInjector::Send(const Endpoint& to, const uint8_t* bytes, size_t size) {
  if (!Active()) return link_.Send(to, bytes, size);
  const bool sent = plan_.Put(MonotonicNanoseconds(), to, bytes, size, [this](const Endpoint& e, const uint8_t* b, size_t n) {
    return link_.Send(e, b, n);
  });
  // The new copy may be due sooner than the one the timer was set for.
  ArmTimer();
  return sent;
}

void FaultInjector::SendDue() {
  if (timer_fd_ < 0) return;
  uint64_t expirations;
  // Takes the expiry off the descriptor; being non-blocking, it returns at once even when nothing
  // has expired, and the count is not needed.
  [[maybe_unused]] ssize_t n = read(timer_fd_, &expirations, sizeof expirations);
  plan_.SendDue(MonotonicNanoseconds(), [this](const Endpoint& e, const uint8_t* b, size_t size) {
    if (link_.Send(e, b, size)) return true;
    Log("a delayed datagram for %s was not sent: %s", e.text.c_str(), std::strerror(errno));
    return false;
  });
  ArmTimer();
}

void FaultInjector::ArmTimer() {
  if (timer_fd_ >= 0) ArmDueTimer(timer_fd_, plan_.NextDue());
}

}  // namespace tq::station
