// The waiting of the POSIX LAN device: the program's thread in WaitForEvent
// and the session's receiving thread, and how a packet reaches its routine
// from either.
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "platform/console.h"
#include "platform/host_clocks.h"
#include "platform/posix_lan_device.h"
#include "platform/posix_lan_device_state.h"
#include "platform/resident_pool.h"
#include "platform/stage_stamps.h"

namespace tq {
namespace {

// How long the program's thread tries for a packet that the receiving
// thread is delivering before it waits its turn asleep.
constexpr int kDeliverySpins = 200;
// How long after sending a sealed packet the program's thread keeps looking
// for the reply before it falls asleep.  On a LAN a reply takes tens of
// microseconds, about what waking a sleeping thread costs; a reply that is
// later than this is waited for as any other event.
constexpr uint64_t kReplySpinUs = 300;

enum WaitedFor : uint32_t { kWaitSession, kWaitDatagrams, kWaitDelayed, kWaitEvent, kWaitKey };

bool Watch(int epoll, int fd, WaitedFor what, uint32_t flags) {
  epoll_event e{};
  e.events = EPOLLIN | flags;
  e.data.u32 = what;
  return fd < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
}

}  // namespace

// The program's thread's set first: the order in which the kernel tries
// the exclusive waiters of a socket is the order they were added in.
bool PosixLanDevice::State::MakeWaitSets() {
  wait_epoll.reset(epoll_create1(EPOLL_CLOEXEC));
  receive_epoll.reset(epoll_create1(EPOLL_CLOEXEC));
  wait_key = -1;
  return wait_epoll.ok() && receive_epoll.ok() && Watch(wait_epoll.get(), event.get(), kWaitEvent, 0) &&
         Watch(wait_epoll.get(), daemon.session_fd(), kWaitSession, EPOLLEXCLUSIVE) &&
         Watch(wait_epoll.get(), sealed.fd(), kWaitDatagrams, EPOLLEXCLUSIVE) &&
         Watch(receive_epoll.get(), daemon.session_fd(), kWaitSession, EPOLLEXCLUSIVE) &&
         Watch(receive_epoll.get(), sealed.fd(), kWaitDatagrams, EPOLLEXCLUSIVE) &&
         Watch(receive_epoll.get(), sealed.faults_fd(), kWaitDelayed, 0);
}

// The key's descriptor in the program's thread's set; false when epoll
// cannot watch it (a file: poll finds it always ready).
bool PosixLanDevice::State::WatchKey(int key) {
  if (key == wait_key) return true;
  if (wait_key >= 0) epoll_ctl(wait_epoll.get(), EPOLL_CTL_DEL, wait_key, nullptr);
  wait_key = -1;
  if (key < 0) return true;
  if (!Watch(wait_epoll.get(), key, kWaitKey, 0)) return false;
  wait_key = key;
  return true;
}

void PosixLanDevice::State::Receive() {
  if (receive_epoll.ok()) {
    for (;;) {
      std::array<epoll_event, 3> ready{};
      int n = epoll_wait(receive_epoll.get(), ready.data(), static_cast<int>(ready.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      uint32_t seen = 0;
      for (int i = 0; i < n; ++i) seen |= 1u << ready[static_cast<size_t>(i)].data.u32;
      if ((seen & (1u << kWaitDelayed)) != 0) sealed.SendDue();
      if ((seen & (1u << kWaitDatagrams)) != 0) TakeDatagram(false);
      if ((seen & (1u << kWaitSession)) != 0 && TakePacket(false) == Taken::kEnd) break;
    }
    session_ended.store(true, std::memory_order_release);
    return;
  }
  enum { kSession, kDatagrams, kDelayed };
  for (;;) {
    std::array<pollfd, 3> ready{
        {{daemon.session_fd(), POLLIN, 0}, {sealed.fd(), POLLIN, 0}, {sealed.faults_fd(), POLLIN, 0}}};
    if (poll(ready.data(), ready.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready[kDelayed].revents != 0) sealed.SendDue();
    if (ready[kDatagrams].revents != 0) TakeDatagram(false);
    if (ready[kSession].revents != 0 && TakePacket(false) == Taken::kEnd) break;
  }
  session_ended.store(true, std::memory_order_release);
}

std::unique_lock<std::mutex> PosixLanDevice::State::LockDelivery(bool program_thread) {
  std::unique_lock<std::mutex> lock(deliver_mutex, std::defer_lock);
  if (program_thread) {
    for (int spins = 0; spins < kDeliverySpins && !lock.try_lock(); ++spins) {
      std::this_thread::yield();
    }
  }
  if (!lock.owns_lock()) lock.lock();
  return lock;
}

// Takes one frame from the session's connection without waiting and hands
// a packet to its routine.  Both threads are woken by a packet; the one
// that loses is done as soon as the other has delivered it.  The program's
// thread waits for that by spinning, as a delivery takes microseconds and
// falling asleep would cost it a wake-up just when its reply is there.
PosixLanDevice::State::Taken PosixLanDevice::State::TakePacket(bool program_thread) {
  std::unique_lock<std::mutex> lock = LockDelivery(program_thread);
  size_t length = 0;
  switch (daemon.TakePacket(ResidentBlock(slot), length)) {
    case DaemonConnection::Taken::kPacket:
      Deliver(length, program_thread);
      return Taken::kPacket;
    case DaemonConnection::Taken::kOther:
      return Taken::kPacket;
    case DaemonConnection::Taken::kNothing:
      return Taken::kNothing;
    case DaemonConnection::Taken::kEnd:
      break;
  }
  return Taken::kEnd;
}

// Takes one datagram from the session socket without waiting, and hands a
// packet to its routine as the daemon would: its header with the length,
// the sending station in the machine field and both sockets, in the
// resident block.
PosixLanDevice::State::Taken PosixLanDevice::State::TakeDatagram(bool program_thread) {
  std::unique_lock<std::mutex> lock = LockDelivery(program_thread);
  size_t length = 0;
  bool deliver = false;
  if (sealed.TakeDatagram(ResidentBlock(slot), length, deliver) == SealedSession::Taken::kNothing) {
    return Taken::kNothing;
  }
  if (deliver && !Deliver(length, program_thread)) sealed.Drop(tqnet::DropKind::kUndelivered);
  if (deliver) TQ_STAGE(kReplyHanded);
  return Taken::kPacket;
}

// Hands the packet that lies in the resident block to its socket's routine.
// A packet the receiving thread delivered is announced to a wait of the
// program's thread; one the program's thread took itself needs no word.
bool PosixLanDevice::State::Deliver(size_t length, bool program_thread) {
  if (!HandToRoutine(bindings, ResidentBlock(slot), ResidentSegment(slot), length)) return false;
  if (!program_thread) {
    delivered_by_receiver.fetch_add(1, std::memory_order_release);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(event.get(), &one, sizeof one);
  }
  return true;
}

// Right after a sealed packet went out, the reply is most likely microseconds
// away: the program's thread looks for it on the session socket without
// sleeping, for at most kReplySpinUs after the send, yielding the processor
// to anything else that is ready to run.  True when a datagram was taken (or
// the receiving thread handed one over) meanwhile.
bool PosixLanDevice::State::AwaitReplyBriefly() {
  const uint64_t sent = sealed.sent_us();
  if (sent == 0) return false;
  if (!receive_epoll.ok() || MonotonicMicroseconds() - sent >= kReplySpinUs) return false;
  // Counted before the socket is taken away: a datagram the receiving
  // thread was woken for just before is then seen as handed over.
  const uint32_t handed = delivered_by_receiver.load(std::memory_order_acquire);
  // Meanwhile the receiving thread does not wait for the socket: the reply
  // would wake it (and cost its sender that wake-up) for nothing.  It gets
  // the socket back however the look ends, also when a routine called here
  // throws: else nothing would take the socket's datagrams while the
  // program does not wait.
  epoll_ctl(receive_epoll.get(), EPOLL_CTL_DEL, sealed.fd(), nullptr);
  struct GiveBack {
    State& state;
    ~GiveBack() { Watch(state.receive_epoll.get(), state.sealed.fd(), kWaitDatagrams, EPOLLEXCLUSIVE); }
  } give_back{*this};
  bool taken = false;
  for (uint64_t now = MonotonicMicroseconds(); !taken && now - sent < kReplySpinUs;
       now = MonotonicMicroseconds()) {
    taken = TakeDatagram(true) == Taken::kPacket ||
            delivered_by_receiver.load(std::memory_order_acquire) != handed;
    if (!taken) std::this_thread::yield();
  }
  return taken;
}

void PosixLanDevice::WaitForEvent() {
  // The program's thread waits on the session's connection and socket too
  // and takes a packet that arrives meanwhile itself: the reply it waits
  // for wakes it directly, not through the receiving thread.
  const bool ended = state_->session_ended.load(std::memory_order_acquire);
  int key = TheConsole().InputDescriptor();
  const int timeout = state_->tick_ms.load(std::memory_order_relaxed);
  bool session_ready = false, datagrams_ready = false, event_ready = false;
  if (!ended && state_->sealed.active() && state_->AwaitReplyBriefly()) return;
  if (!ended && state_->wait_epoll.ok() && state_->WatchKey(key)) {
    std::array<epoll_event, 4> ready{};
    // A signal cuts the wait short, which the caller allows for.
    int n = epoll_wait(state_->wait_epoll.get(), ready.data(), static_cast<int>(ready.size()), timeout);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      switch (ready[static_cast<size_t>(i)].data.u32) {
        case kWaitSession: session_ready = true; break;
        case kWaitDatagrams: datagrams_ready = true; break;
        case kWaitEvent: event_ready = true; break;
        default: break;
      }
    }
  } else {
    enum { kEvent, kSession, kDatagrams, kKey };
    std::array<pollfd, 4> fds{};
    fds[kEvent] = pollfd{state_->event.get(), POLLIN, 0};
    fds[kSession] = pollfd{ended ? -1 : state_->daemon.session_fd(), POLLIN, 0};  // a negative descriptor is left out
    fds[kDatagrams] = pollfd{ended ? -1 : state_->sealed.fd(), POLLIN, 0};
    fds[kKey] = pollfd{key, POLLIN, 0};
    if (poll(fds.data(), fds.size(), timeout) <= 0) return;
    session_ready = (fds[kSession].revents & POLLIN) != 0;
    datagrams_ready = (fds[kDatagrams].revents & POLLIN) != 0;
    event_ready = (fds[kEvent].revents & POLLIN) != 0;
  }
  if (session_ready) state_->TakePacket(true);
  if (datagrams_ready) state_->TakeDatagram(true);
  // The announcement of a packet the receiving thread delivered is used up:
  // it would only end the next wait at once.
  if (event_ready) {
    uint64_t drained;
    [[maybe_unused]] ssize_t ignored = read(state_->event.get(), &drained, sizeof drained);
  }
}

}  // namespace tq
