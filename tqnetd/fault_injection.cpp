#include "tqnetd/fault_injection.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tqnetd/log.h"

namespace tq::station {
namespace {

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

FaultInjector::~FaultInjector() {
  if (timer_fd_ >= 0) close(timer_fd_);
}

bool FaultInjector::Open(const FaultSettings& settings, std::string& error) {
  settings_ = settings;
  if (settings.seed) {
    seed_ = *settings.seed;
  } else {
    std::random_device device;
    seed_ = (uint64_t(device()) << 32) ^ device() ^ uint64_t(MonotonicNs());
  }
  random_.seed(seed_);
  if (settings.delay_ms == 0 && settings.jitter_ms == 0) return true;
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer_fd_ < 0) {
    error = std::string("cannot make the delay timer: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool FaultInjector::Chance(double probability) {
  // 53 random bits make an even draw from [0, 1): a probability of 1 always
  // holds, one of 0 never does.
  const double draw = double(random_() >> 11) * 0x1.0p-53;
  return draw < probability;
}

uint32_t FaultInjector::DrawDelay() {
  uint32_t delay = settings_.delay_ms;
  if (settings_.jitter_ms > 0) delay += uint32_t(random_() % (uint64_t(settings_.jitter_ms) + 1));
  return delay;
}

bool FaultInjector::Send(const Endpoint& to, const uint8_t* bytes, size_t size) {
  if (!Active()) return link_.Send(to, bytes, size);
  ++figures_.datagrams;
  // The draws are made in the same order for every datagram, whatever their
  // outcome, so one seed always gives the same run of faults.
  const bool drop = Chance(settings_.drop);
  const bool twice = Chance(settings_.duplicate);
  const uint32_t delays[2] = {DrawDelay(), DrawDelay()};
  if (drop) {
    ++figures_.dropped;
    return true;
  }
  if (twice) ++figures_.duplicated;
  bool sent = true;
  const int64_t now = MonotonicNs();
  for (int copy = 0; copy < (twice ? 2 : 1); ++copy) {
    if (delays[copy] == 0 || timer_fd_ < 0) {
      sent = link_.Send(to, bytes, size) && sent;
      continue;
    }
    if (waiting_.size() >= kMaxWaiting) {
      ++figures_.overflowed;
      continue;
    }
    ++figures_.delayed;
    waiting_.push(Waiting{now + int64_t(delays[copy]) * 1000000, next_order_++, to,
                          std::vector<uint8_t>(bytes, bytes + size)});
  }
  ArmTimer();
  return sent;
}

void FaultInjector::SendDue() {
  if (timer_fd_ < 0) return;
  uint64_t expirations;
  [[maybe_unused]] ssize_t n = read(timer_fd_, &expirations, sizeof expirations);
  const int64_t now = MonotonicNs();
  while (!waiting_.empty() && waiting_.top().due_ns <= now) {
    const Waiting& next = waiting_.top();
    if (!link_.Send(next.to, next.bytes.data(), next.bytes.size())) {
      ++figures_.failed;
      Log("a delayed datagram for %s was not sent: %s", next.to.text.c_str(), std::strerror(errno));
    }
    waiting_.pop();
  }
  ArmTimer();
}

void FaultInjector::ArmTimer() {
  if (timer_fd_ < 0) return;
  itimerspec when{};  // all zero: disarmed
  if (!waiting_.empty()) {
    // An absolute time already past fires at once; 0 would disarm instead.
    const int64_t due = waiting_.top().due_ns > 0 ? waiting_.top().due_ns : 1;
    when.it_value.tv_sec = time_t(due / 1000000000);
    when.it_value.tv_nsec = long(due % 1000000000);
  }
  timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace tq::station
