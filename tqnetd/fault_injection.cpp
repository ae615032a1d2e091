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

constexpr uint32_t kMostDelayMs = 60000;

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Plain decimal notation only: "0.25", "1", ".5"; nothing strtod would
// also take (exponents, "inf", hexadecimal).
bool ParseProbability(const std::string& text, double& value) {
  if (text.empty() || text.size() > 20) return false;
  bool point = false;
  bool digit = false;
  for (char c : text) {
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  double v = std::strtod(text.c_str(), nullptr);
  if (!(v >= 0.0 && v <= 1.0)) return false;
  value = v;
  return true;
}

bool ParseMilliseconds(const std::string& text, uint32_t& value) {
  if (!AllDigits(text) || text.size() > 5) return false;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v > kMostDelayMs) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

bool IsFaultSetting(const std::string& key) {
  return key == "drop" || key == "dup" || key == "delay" || key == "seed";
}

bool ApplyFaultSetting(const std::string& key, const std::string& value, FaultSettings& faults,
                       std::string& error) {
  if (key == "drop" || key == "dup") {
    double p;
    if (!ParseProbability(value, p)) {
      error = key + " must be a probability from 0 to 1, not '" + value + "'";
      return false;
    }
    (key == "drop" ? faults.drop : faults.duplicate) = p;
    return true;
  }
  if (key == "delay") {
    const size_t colon = value.find(':');
    uint32_t delay = 0, jitter = 0;
    if (!ParseMilliseconds(value.substr(0, colon), delay) ||
        (colon != std::string::npos && !ParseMilliseconds(value.substr(colon + 1), jitter))) {
      error = "delay must be MS or MS:JITTER, each 0 to 60000 milliseconds, not '" + value + "'";
      return false;
    }
    faults.delay_ms = delay;
    faults.jitter_ms = jitter;
    return true;
  }
  if (key == "seed") {
    bool ok = AllDigits(value) && value.size() <= 20;
    unsigned long long v = 0;
    if (ok) {
      errno = 0;
      v = std::strtoull(value.c_str(), nullptr, 10);
      ok = errno == 0;
    }
    if (!ok) {
      error = "seed must be a number from 0 to 18446744073709551615, not '" + value + "'";
      return false;
    }
    faults.seed = static_cast<uint64_t>(v);
    return true;
  }
  error = "unknown fault setting '" + key + "'";
  return false;
}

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
