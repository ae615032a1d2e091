// The waiting of the POSIX LAN device.  The program's thread sleeps in the
// kernel on everything that may end its wait at once: the session
// connection (packets through the daemon, and the daemon's going away),
// the session socket (sealed replies), the timer of delayed
// datagrams, the terminal, and the moment the TickCounter runs out.  What
// wakes it is taken on the same thread: one wake-up per reply, and a
// packet handed to its routine as the driver would, before the wait
// returns to the caller's next pass.  The set is made once per session, so
// a wait costs no call but the one that sleeps, and, while that pays, the
// looks of a short spin before it (platform/wait_spin.h), the last of
// which takes the reply it finds.
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/console.h"
#include "platform/host_clocks.h"
#include "platform/posix_lan_device.h"
#include "platform/posix_lan_device_state.h"
#include "platform/resident_pool.h"
#include "platform/stage_stamps.h"
#include "platform/wait_spin.h"

namespace tq {
namespace {

enum WaitedFor : uint32_t { kWaitSession, kWaitDatagrams, kWaitDelayed, kWaitKey };

bool Watch(int epoll, int fd, WaitedFor what, uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.u32 = what;
  return fd < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
}

}  // namespace

bool PosixLanDevice::State::MakeWaitSet() {
  wait_set.reset(epoll_create1(EPOLL_CLOEXEC));
  watched_key = -1;
  return wait_set.ok() && Watch(wait_set.get(), daemon.session_fd(), kWaitSession, EPOLLIN | EPOLLRDHUP) &&
         Watch(wait_set.get(), session_socket.fd(), kWaitDatagrams, EPOLLIN) &&
         Watch(wait_set.get(), session_socket.faults_fd(), kWaitDelayed, EPOLLIN);
}

// The key's descriptor in the set; false when epoll cannot watch it (a
// file: poll finds it always ready).
bool PosixLanDevice::State::WatchKey(int key) {
  if (key == watched_key) return true;
  if (watched_key >= 0) epoll_ctl(wait_set.get(), EPOLL_CTL_DEL, watched_key, nullptr);
  watched_key = -1;
  if (key < 0) return true;
  if (!Watch(wait_set.get(), key, kWaitKey, EPOLLIN)) return false;
  watched_key = key;
  return true;
}

// One frame from the session connection; a packet is handed to its routine.
// The connection's end is the daemon's: the session ends here, and the
// next command makes a new one.
void PosixLanDevice::State::TakePacket() {
  size_t length = 0;
  switch (daemon.TakePacket(ResidentBlock(slot), length)) {
    case DaemonConnection::Taken::kPacket:
      Deliver(length);
      return;
    case DaemonConnection::Taken::kOther:
    case DaemonConnection::Taken::kNothing:
      return;
    case DaemonConnection::Taken::kEnd:
      EndSession();
      return;
  }
}

// One datagram from the session socket: a packet that passed the checks is
// handed to its routine as the daemon would hand it.
bool PosixLanDevice::State::TakeDatagram() {
  size_t length = 0;
  bool deliver = false;
  if (session_socket.TakeDatagram(ResidentBlock(slot), length, deliver) == SessionSocket::Taken::kNothing) {
    return false;
  }
  if (!deliver) return true;
  if (!Deliver(length)) session_socket.Drop(tqnet::DropKind::kUndelivered);
  TQ_STAGE(kReplyHanded);
  return true;
}

// The driver hands a packet to the routine bound when the packet arrives;
// this device hands it over in the program's next wait.  So before a
// registration changes, whatever came under the bindings as they were is
// handed over under them: a reply that came for an operation that is over
// is not kept for the next one, which may send the very same request (the
// same block of a mail under the same name) and take it for its answer.
void PosixLanDevice::State::DeliverWaiting() {
  for (int bound = 0; attached && bound < 1024; ++bound) {
    size_t length = 0;
    bool deliver = false;
    if (session_socket.active() && session_socket.TakeDatagram(ResidentBlock(slot), length, deliver) == SessionSocket::Taken::kPacket) {
      if (deliver && !Deliver(length)) session_socket.Drop(tqnet::DropKind::kUndelivered);
      continue;
    }
    const DaemonConnection::Taken taken = daemon.TakePacket(ResidentBlock(slot), length);
    if (taken == DaemonConnection::Taken::kPacket) Deliver(length);
    if (taken == DaemonConnection::Taken::kNothing) return;
    if (taken == DaemonConnection::Taken::kEnd) EndSession();
  }
}

bool PosixLanDevice::State::Deliver(size_t length) {
  return HandToRoutine(bindings, ResidentBlock(slot), ResidentSegment(slot), length);
}

void PosixLanDevice::WaitForEvent() {
  State& s = *state_;
  uint64_t now = MonotonicMicroseconds();
  s.ticks.Count(now);
  const int key = TheConsole().InputDescriptor();
  const int timeout = s.ticks.MsUntilDue(now);
  // At most one packet is handed over per wait: the caller's pass looks at
  // what its routine did before the next one comes.
  bool session_ready = false, datagram_ready = false, delayed_due = false, session_gone = false, key_ready = false;
  if (s.attached && s.wait_set.ok() && s.WatchKey(key)) {
    std::array<epoll_event, 4> ready{};
    // A short look before the sleep, while that pays (platform/wait_spin.h);
    // a signal cuts the wait short, which the caller allows for.
    int n = 0;
    bool spin_took = false;
    if (s.spin.Due(now)) {
      // The first look is at the whole set, the terminal included, so a key
      // still ends a send at the next pass; the later ones, with a session
      // socket, at that socket alone, where a reply is taken by the very
      // call that finds it.
      const uint64_t until = now + WaitSpin::kSpinUs;
      n = epoll_wait(s.wait_set.get(), ready.data(), static_cast<int>(ready.size()), 0);
      const bool on_socket = s.session_socket.active();
      while (n == 0 && MonotonicMicroseconds() < until) {
        if (!on_socket) {
          n = epoll_wait(s.wait_set.get(), ready.data(), static_cast<int>(ready.size()), 0);
        } else if (s.TakeDatagram()) {
          spin_took = true;
          break;
        }
      }
      s.spin.Spun(n != 0 || spin_took);
    }
    if (n == 0 && !spin_took) n = epoll_wait(s.wait_set.get(), ready.data(), static_cast<int>(ready.size()), timeout);
    for (int i = 0; i < n; ++i) {
      const epoll_event& e = ready[static_cast<size_t>(i)];
      switch (e.data.u32) {
        case kWaitSession:
          session_ready = (e.events & EPOLLIN) != 0;
          session_gone = (e.events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) != 0;
          break;
        case kWaitDatagrams: datagram_ready = true; break;
        case kWaitDelayed: delayed_due = true; break;
        case kWaitKey: key_ready = true; break;
        default: break;
      }
    }
    // What the wait found on the terminal spares the key check of the
    // caller's next pass a call (Console::NoteInputReadiness); a wait cut
    // short by a signal found nothing out.
    if (n >= 0 && key >= 0) TheConsole().NoteInputReadiness(key_ready);
  } else {
    enum { kSession, kDatagrams, kDelayed, kKey };
    const bool on = s.attached;
    std::array<pollfd, 4> fds{};
    // A negative descriptor is left out.
    fds[kSession] = pollfd{on ? s.daemon.session_fd() : -1, POLLIN | POLLRDHUP, 0};
    fds[kDatagrams] = pollfd{on ? s.session_socket.fd() : -1, POLLIN, 0};
    fds[kDelayed] = pollfd{on ? s.session_socket.faults_fd() : -1, POLLIN, 0};
    fds[kKey] = pollfd{key, POLLIN, 0};
    const int n = poll(fds.data(), fds.size(), timeout);
    if (n > 0) {
      session_ready = (fds[kSession].revents & POLLIN) != 0;
      session_gone = (fds[kSession].revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
      datagram_ready = (fds[kDatagrams].revents & POLLIN) != 0;
      delayed_due = (fds[kDelayed].revents & POLLIN) != 0;
    }
    // This wait looked at the terminal too: what an earlier wait noted of it
    // (quiet) no longer holds, and a key that ended this one must be seen by
    // the caller's next key check (with the daemon gone every wait is made
    // here, and Esc would wait out a send's retries).
    if (n >= 0 && key >= 0) TheConsole().NoteInputReadiness(n > 0 && fds[kKey].revents != 0);
  }
  if (delayed_due) s.session_socket.SendDue();
  if (datagram_ready) {
    s.TakeDatagram();
  } else if (session_ready) {
    s.TakePacket();
  } else if (session_gone) {
    s.EndSession();
  }
  s.ticks.Count(MonotonicMicroseconds());
}

}  // namespace tq
