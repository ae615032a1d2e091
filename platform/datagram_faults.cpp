#include "platform/datagram_faults.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace tq {
namespace {

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

bool SendDatagram(int socket, const sockaddr_storage& to, socklen_t to_length, const uint8_t* bytes,
                  size_t size) {
  ssize_t n;
  do {
    n = sendto(socket, bytes, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), to_length);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

DatagramFaults::~DatagramFaults() { Reset(); }

bool DatagramFaults::Configure(uint32_t drop_ppb, uint32_t duplicate_ppb, uint32_t delay_ms,
                               uint32_t jitter_ms, uint64_t seed) {
  Reset();
  std::lock_guard<std::mutex> lock(mutex_);
  drop_ = drop_ppb;
  duplicate_ = duplicate_ppb;
  delay_ms_ = delay_ms;
  jitter_ms_ = jitter_ms;
  random_.seed(seed);
  if (delay_ms == 0 && jitter_ms == 0) return true;
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  return timer_fd_ >= 0;
}

void DatagramFaults::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_ = duplicate_ = delay_ms_ = jitter_ms_ = 0;
  if (timer_fd_ >= 0) close(timer_fd_);
  timer_fd_ = -1;
  while (!waiting_.empty()) waiting_.pop();
}

bool DatagramFaults::Chance(uint32_t ppb) {
  return random_() % 1000000000u < ppb;
}

uint32_t DatagramFaults::DrawDelay() {
  uint32_t delay = delay_ms_;
  if (jitter_ms_ > 0) delay += uint32_t(random_() % (uint64_t(jitter_ms_) + 1));
  return delay;
}

bool DatagramFaults::Send(int socket, const sockaddr_storage& to, socklen_t to_length,
                          const uint8_t* bytes, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Active()) return SendDatagram(socket, to, to_length, bytes, size);
  const bool drop = Chance(drop_);
  const bool twice = Chance(duplicate_);
  const uint32_t delays[2] = {DrawDelay(), DrawDelay()};
  if (drop) return true;
  bool sent = true;
  const int64_t now = MonotonicNs();
  for (int copy = 0; copy < (twice ? 2 : 1); ++copy) {
    if (delays[copy] == 0 || timer_fd_ < 0) {
      sent = SendDatagram(socket, to, to_length, bytes, size) && sent;
      continue;
    }
    if (waiting_.size() >= kMaxWaiting) continue;
    waiting_.push(Waiting{now + int64_t(delays[copy]) * 1000000, next_order_++, to, to_length,
                          std::vector<uint8_t>(bytes, bytes + size)});
  }
  ArmTimer();
  return sent;
}

void DatagramFaults::SendDue(int socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (timer_fd_ < 0) return;
  uint64_t expirations;
  [[maybe_unused]] ssize_t n = read(timer_fd_, &expirations, sizeof expirations);
  const int64_t now = MonotonicNs();
  while (!waiting_.empty() && waiting_.top().due_ns <= now) {
    const Waiting& next = waiting_.top();
    SendDatagram(socket, next.to, next.to_length, next.bytes.data(), next.bytes.size());
    waiting_.pop();
  }
  ArmTimer();
}

void DatagramFaults::ArmTimer() {
  if (timer_fd_ < 0) return;
  itimerspec when{};
  if (!waiting_.empty()) {
    const int64_t due = waiting_.top().due_ns > 0 ? waiting_.top().due_ns : 1;
    when.it_value.tv_sec = time_t(due / 1000000000);
    when.it_value.tv_nsec = long(due % 1000000000);
  }
  timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace tq
