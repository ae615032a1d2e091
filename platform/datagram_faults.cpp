/*
 * Passes outgoing datagrams through a fault plan that may drop, double or delay them, and sends
 * delayed copies when a timer fires. Send hands each datagram to the plan, and SendDue is to be
 * called when fd() becomes readable; both set the timer again for the next due copy. One mutex
 * guards plan, timer and shared words. With no faults configured, datagrams go straight to the
 * socket.
 */
#include "platform/datagram_faults.h"
#include "platform/host_clocks.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace tq {
namespace {

void Add(std::atomic<uint64_t>* word, uint64_t n) {
  if (word != nullptr && n != 0) word->fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

bool SendDatagram(int socket, const sockaddr_storage& to, socklen_t to_length, const uint8_t* bytes,
                  size_t size) {
  const sockaddr* address = to_length != 0 ? reinterpret_cast<const sockaddr*>(&to) : nullptr;
  bool reported = false;
  ssize_t n;
  for (;;) {
    n = sendto(socket, bytes, size, MSG_DONTWAIT, address, to_length);
    // An interrupted send is repeated without limit, a refused one once: a second ECONNREFUSED
    // leaves n at -1 and the result false.
    if (n >= 0 || (errno != EINTR && (errno != ECONNREFUSED || reported))) break;
    reported = reported || errno == ECONNREFUSED;
  }
  return n == static_cast<ssize_t>(size);
}

DatagramFaults::~DatagramFaults() { Reset(); }

bool DatagramFaults::Configure(const tqnet::FaultChances& chances, uint64_t seed, FaultFigureWords shared) {
  // Reset takes the mutex itself, so it has to run before the lock below. If the timer then cannot
  // be made, the plan stays cleared.
  Reset();
  std::lock_guard<std::mutex> lock(mutex_);
  if (chances.Delays()) {
    timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer_.ok()) return false;
  }
  plan_.Configure(chances, seed);
  shared_ = shared;
  return true;
}

void DatagramFaults::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  plan_.Clear();
  shared_ = {};
  timer_.reset();
}

bool DatagramFaults::Active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plan_.Active();
}

tqnet::FaultFigures DatagramFaults::figures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plan_.figures();
}

bool DatagramFaults::Send(int socket, const sockaddr_storage& to, socklen_t to_length,
                          const uint8_t* bytes, size_t size, bool connected) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!plan_.Active()) return SendDatagram(socket, to, connected ? 0 : to_length, bytes, size);
  // Has to be a copy: a reference would follow the plan's counters and make every difference below
  // 0.
  const tqnet::FaultFigures before = plan_.figures();
  const bool sent = plan_.Put(MonotonicNanoseconds(), Address{to, to_length}, bytes, size,
                              [socket](const Address& a, const uint8_t* b, size_t n) {
                                return SendDatagram(socket, a.to, a.length, b, n);
                              });
  const tqnet::FaultFigures& after = plan_.figures();
  // The plan's figures are running totals, so only the growth is added: from 7 to 9 adds 2.
  Add(shared_.datagrams, after.datagrams - before.datagrams);
  Add(shared_.dropped, after.dropped - before.dropped);
  Add(shared_.duplicated, after.duplicated - before.duplicated);
  ArmTimer();
  return sent;
}

void DatagramFaults::SendDue(int socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!timer_.ok()) return;
  uint64_t expirations;
  // Reading takes the expiration off the timer, which would otherwise stay readable. The count is
  // not needed, and a timer that has not fired just fails the read without blocking.
  [[maybe_unused]] ssize_t n = read(timer_.get(), &expirations, sizeof expirations);
  plan_.SendDue(MonotonicNanoseconds(), [socket](const Address& a, const uint8_t* b, size_t size) {
    return SendDatagram(socket, a.to, a.length, b, size);
  });
  ArmTimer();
}

void DatagramFaults::ArmTimer() {
  // Runs under the lock its callers already hold.
  if (timer_.ok()) ArmDueTimer(timer_.get(), plan_.NextDue());
}

void ArmDueTimer(int timer_fd, int64_t due_ns) {
  itimerspec when{};  // all zero: disarmed
  if (due_ns != 0) {
    // An absolute time already past fires at once; 0 would disarm instead.
    when.it_value.tv_sec = time_t(due_ns / 1000000000);
    // For example, 2500000000 becomes 2 seconds and 500000000 nanoseconds.
    when.it_value.tv_nsec = long(due_ns % 1000000000);
  }
  timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace tq
