#include "platform/posix_lan_device.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <memory>
#include <thread>
#include <utility>

#include "platform/console.h"
#include "platform/datagram_faults.h"
#include "platform/device_owner.h"
#include "platform/device_socket.h"
#include "platform/far_address.h"
#include "platform/host_clocks.h"
#include "platform/resident_pool.h"
#include "platform/secret_pages.h"
#include "platform/session_receive.h"
#include "platform/stage_stamps.h"
#include "wire/datagram_seal.h"
#include "wire/device_frames.h"
#include "wire/lan_command.h"
#include "wire/lan_key.h"
#include "wire/peer_epoch.h"
#include "wire/replay_check.h"
#include "wire/replay_window.h"
#include "wire/station_datagram.h"

namespace tq {
namespace {

using namespace tqnet;

constexpr size_t kMaxHandles = 8;
// How long the program's thread tries for a packet that the receiving
// thread is delivering before it waits its turn asleep.
constexpr int kDeliverySpins = 200;
// How long after sending a sealed packet the program's thread keeps looking
// for the reply before it falls asleep.  On a LAN a reply takes tens of
// microseconds, about what waking a sleeping thread costs; a reply that is
// later than this is waited for as any other event.
constexpr uint64_t kReplySpinUs = 300;

// ---------------------------------------------------------------------------
// Commands as LanCall builds them (wire/lan_command.h), with their far
// addresses resolved to what they point at.

struct DecodedCommand {
  CommandKind kind = kStartCard;
  std::string socket;        // kRegister, kRemove
  FarAddress routine;        // kRegister
  const uint8_t* header = nullptr;   // kSend: 44 bytes
  const uint8_t* message = nullptr;  // kSend: header's length of bytes
  uint16_t length = 0;
};

// A socket name behind a far address: up to its NUL, at most 8 bytes.
bool ReadSocketName(FarAddress address, std::string& name) {
  const uint8_t* p = static_cast<const uint8_t*>(ResolveFar(address));
  if (p == nullptr) return false;
  name = FieldText(p, kSocketNameSize);
  return !name.empty();
}

// A command whose addresses lead nowhere, or whose packet is longer than
// any station carries, is not understood.
int16_t Resolve(const uint8_t* bytes, size_t count, DecodedCommand& out) {
  DecodedLanCommand decoded;
  if (!DecodeLanCommand(bytes, count, decoded)) return kNotUnderstood;
  out.kind = decoded.layout->kind;
  switch (out.kind) {
    case kRegister:
      if (!ReadSocketName(decoded.p1, out.socket)) return kNotUnderstood;
      out.routine = decoded.p2;
      if (out.routine.IsNull()) return kNotUnderstood;
      return kAccepted;
    case kRemove:
      return ReadSocketName(decoded.p1, out.socket) ? kAccepted : kNotUnderstood;
    case kSend: {
      out.header = static_cast<const uint8_t*>(ResolveFar(decoded.p1));
      if (out.header == nullptr) return kNotUnderstood;
      out.length = GetWord(out.header + kHeaderLengthOffset);
      if (out.length > kMaxMessage) return kNotUnderstood;
      if (out.length > 0) {
        out.message = static_cast<const uint8_t*>(ResolveFar(decoded.p2));
        if (out.message == nullptr) return kNotUnderstood;
      }
      return kAccepted;
    }
    default:
      return kAccepted;
  }
}

bool BuildCommandFrame(const DecodedCommand& c, uint32_t session, Frame& frame) {
  PutCommandHead(frame.bytes.data(), session, c.kind);
  frame.size = kCommandHeadSize;
  bool ok = true;
  if (c.kind == kRegister || c.kind == kRemove) {
    std::array<uint8_t, kSocketNameSize> name{};
    std::memcpy(name.data(), c.socket.data(), c.socket.size());
    ok = ok && frame.Append(name.data(), name.size());
  } else if (c.kind == kSend) {
    ok = ok && frame.Append(c.header, kPacketHeaderSize) && frame.Append(c.message, c.length);
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Talking to the daemon.

// "TQ-NET に接続しているプログラムが多すぎるため、接続できません。"
constexpr char kTooManySessionsText[] =
    "\x54\x51\x2d\x4e\x45\x54\x20\x82\xc9\x90\xda\x91\xb1\x82\xb5\x82\xc4\x82\xa2\x82\xe9\x83\x76"
    "\x83\x8d\x83\x4f\x83\x89\x83\x80\x82\xaa\x91\xbd\x82\xb7\x82\xac\x82\xe9\x82\xbd\x82\xdf\x81\x41"
    "\x90\xda\x91\xb1\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x81\x42\n";
// "応答がないため、TQ-NET から接続を切られました。"
constexpr char kLetGoText[] =
    "\x89\x9e\x93\x9a\x82\xaa\x82\xc8\x82\xa2\x82\xbd\x82\xdf\x81\x41\x54\x51\x2d\x4e\x45\x54\x20"
    "\x82\xa9\x82\xe7\x90\xda\x91\xb1\x82\xf0\x90\xd8\x82\xe7\x82\xea\x82\xdc\x82\xb5\x82\xbd\x81\x42\n";

// The daemon ends the connection and says why: the user is told on
// standard error, before whatever the program makes of the failure.
void SayRefused(const uint8_t* payload, ssize_t size) {
  if (size < 2) return;
  const char* text = nullptr;
  switch (GetWord(payload)) {
    case kTooManySessions: text = kTooManySessionsText; break;
    case kLetGo: text = kLetGoText; break;
    default: return;
  }
  [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
}

// Receives one frame; with fds != nullptr also up to `count` descriptors
// passed along.  The frame's payload size, or -1.  A refusal is told to the
// user.
ssize_t ReceiveAnswer(int fd, std::array<uint8_t, kMaxFrame>& buffer, uint16_t& type, int* fds = nullptr,
                      size_t count = 1) {
  size_t size = 0;
  if (ReceiveFrame(fd, buffer, type, size, 0, true, fds, count) != Received::kFrame) return -1;
  if (type == kRefusal) SayRefused(buffer.data() + kFrameHeadSize, static_cast<ssize_t>(size));
  return static_cast<ssize_t>(size);
}

// One request and its answer on a connection of its own.
int16_t ExchangeCommand(int fd, const Frame& frame) {
  if (!SendFrame(fd, frame)) return kUnreachable;
  std::array<uint8_t, kMaxFrame> buffer;
  uint16_t type = 0;
  ssize_t n = ReceiveAnswer(fd, buffer, type);
  if (n < 2 || type != kResult) return kUnreachable;
  return static_cast<int16_t>(GetWord(buffer.data() + kFrameHeadSize));
}

}  // namespace

// ---------------------------------------------------------------------------

struct PosixLanDevice::State {
  explicit State(std::string path) : configured_path(std::move(path)) { handles.fill(-1); }

  std::string configured_path;

  std::mutex mutex;  // handles and the session's setting up and ending
  std::array<int, kMaxHandles> handles;

  // The session (the resident driver).
  int session_fd = -1;
  uint32_t session_id = 0;
  std::atomic<uint16_t> tick_ms{kDefaultTickMs};
  int slot = -1;
  std::thread receiver;

  // The resident commands travel on a connection of their own, on which the
  // calling thread waits for each result itself.
  int command_fd = -1;
  std::mutex command_mutex;  // one resident command at a time
  std::atomic<bool> session_ended{false};
  // When the program's thread last sent a sealed packet, and how many
  // packets the receiving thread has handed over: a waiting program that
  // expects its reply looks for it a moment before it sleeps.
  std::atomic<uint64_t> sent_direct_us{0};
  std::atomic<uint32_t> delivered_by_receiver{0};
  bool AwaitReplyBriefly();

  // Packets are taken from the session's connection by the receiving
  // thread, or by the program's own thread while it waits for an event;
  // one at a time, each taken and handed to its routine before the next.
  std::mutex deliver_mutex;

  SessionBindings bindings;

  int event_fd = -1;  // signalled after the receiving thread's routine returns

  // Both threads wait for the session's connection and socket, each on an
  // epoll set of its own, in which both are exclusive: a packet wakes one
  // waiter, the program's thread when it waits in WaitForEvent (its set was
  // made first, so the kernel tries it first), the receiving thread only
  // otherwise.  A packet costs the program one wake-up, not two.
  int wait_epoll = -1;     // the program's thread's; with the event and the key
  int receive_epoll = -1;  // the receiving thread's; with the delayed datagrams
  int wait_key = -1;       // the key's descriptor in wait_epoll
  bool MakeWaitSets();
  bool WatchKey(int key);

  // The sealed path (the station has a LAN key): the session's own UDP
  // socket, on which its packets for the peers go out sealed and their
  // replies come in, with what sealing needs.  udp_fd is -1 otherwise, and
  // everything goes through the daemon.
  int udp_fd = -1;
  uint8_t* sequence = nullptr;  // the station's sequence page, shared
  // The key, while the seal prepares its MAC, and the prepared states, in
  // pages left out of core dumps; ended after seal.
  std::unique_ptr<SecretPages> secrets;
  std::unique_ptr<tqnet::DatagramSeal> seal;
  // The seal, this station's name, the socket's port, the peers and what
  // was learned of their epochs, by which the datagrams that arrive are
  // checked (under deliver_mutex; its peer_seals under epoch_mutex).
  SessionReceiving direct;
  // The session's own epochs and counter windows (wire/replay_check.h),
  // drawn here, not shared with the daemon or another session: what the
  // peers send to this socket is sealed for them, so a later session on the
  // same port takes nothing sealed for this one, and they keep their age
  // bound whatever the daemon does.  Under epoch_mutex; own_epoch and
  // own_issued may be read without it.
  std::unique_ptr<tqnet::ReplayCheck> replay;
  std::mutex epoch_mutex;
  std::atomic<uint64_t> own_epoch{0}, own_issued{0};
  // The epoch to seal with now, rotated first when its time is up.
  uint64_t OwnEpoch(uint64_t now_us);
  void RotateIfDue(uint64_t now_us);
  uint64_t Page(size_t offset) const {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(sequence + offset))
        .load(std::memory_order_acquire);
  }
  std::atomic<uint64_t>& LastCounter() {
    return *reinterpret_cast<std::atomic<uint64_t>*>(sequence + kSequenceCounterOffset);
  }
  DatagramFaults faults;
  tqnet::SealedDatagram sending;    // under command_mutex
  tqnet::SealedDatagram receiving;  // under deliver_mutex
  std::array<std::atomic<uint64_t>, kSessionDropKinds> drops{};  // by PosixLanDevice::SessionDrop

  bool EnsureSession(PosixLanDevice* device);
  bool TakeSealing(const uint8_t* payload, size_t size, int sequence_fd, int udp);
  void EndSealing();
  void EndSession();
  void Receive();
  enum class Taken { kPacket, kNothing, kEnd };
  Taken TakePacket(bool program_thread);
  Taken TakeDatagram(bool program_thread);
  // The delivery lock; the program's thread spins for it a moment first.
  std::unique_lock<std::mutex> LockDelivery(bool program_thread);
  void Drop(SessionDrop why) { drops[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed); }
  int16_t SendDirect(const DecodedCommand& command, const DirectPeer& peer, const tqnet::SealFields& fields);
  // The epochs to seal a datagram for peer i with; false when they are not
  // known well enough here (the daemon, which asks, sends it then).
  bool EpochsFor(size_t peer, tqnet::SealFields& fields);
  bool Deliver(size_t length, bool program_thread);
  int16_t SessionCommand(const DecodedCommand& command, uint32_t session);
};

bool PosixLanDevice::State::EnsureSession(PosixLanDevice* device) {
  if (session_fd >= 0 && !session_ended.load(std::memory_order_acquire)) return true;
  // The daemon has gone away (or never was): start over.
  EndSession();
  int fd = ConnectDevice(DevicePath(configured_path));
  if (fd < 0) return false;
  Frame hello(kHello);
  std::array<uint8_t, kMaxFrame> buffer;
  uint16_t type = 0;
  // The shared page; with a LAN key the sequence page and the session's
  // socket too.
  std::array<int, 3> passed{-1, -1, -1};
  int& memfd = passed[0];
  StatusInfo info;
  ssize_t n = SendFrame(fd, hello) ? ReceiveAnswer(fd, buffer, type, passed.data(), passed.size()) : -1;
  struct stat st {};
  bool ok = n >= 0 && type == kHelloReply &&
            ParseStatusInfo(buffer.data() + kFrameHeadSize, static_cast<size_t>(n), info) && memfd >= 0 &&
            fstat(memfd, &st) == 0 && st.st_size >= static_cast<off_t>(kSharedPageSize);
  direct.station = info.station;
  if (ok && passed[2] >= 0) {
    ok = TakeSealing(buffer.data() + kFrameHeadSize, static_cast<size_t>(n), passed[1], passed[2]);
    passed[2] = -1;  // the session's now, or closed
  }
  // The key came in this buffer.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (passed[1] >= 0) close(passed[1]);
  if (passed[2] >= 0) close(passed[2]);
  // The resident commands' connection says whose they are, so that the
  // daemon keeps it as long as the session.
  int commands = ok ? ConnectDevice(DevicePath(configured_path)) : -1;
  if (commands >= 0) {
    Frame attach(kAttach);
    attach.Append32(info.session);
    if (ExchangeCommand(commands, attach) != kAccepted) {
      close(commands);
      commands = -1;
    }
  }
  int index = commands >= 0 ? AcquireResidentSlot(device, memfd, info.station) : -1;
  if (memfd >= 0) close(memfd);
  if (index < 0) {
    if (commands >= 0) close(commands);
    close(fd);
    EndSealing();
    return false;
  }
  // The receiving thread waits as long as the session lasts.
  timeval forever{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
  session_fd = fd;
  command_fd = commands;
  session_id = info.session;
  tick_ms = info.tick_ms;
  slot = index;
  session_ended.store(false, std::memory_order_release);
  if (!MakeWaitSets()) {
    // Without them both threads poll, as they may.
    if (wait_epoll >= 0) close(wait_epoll);
    if (receive_epoll >= 0) close(receive_epoll);
    wait_epoll = receive_epoll = -1;
  }
  // The receiving thread takes no signals: the break key and the like stay
  // with the program's own thread, as in a program without threads.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  receiver = std::thread([this] { Receive(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return true;
}

// The words of the sequence page where the sessions add what their faults
// did.
static FaultFigureWords SharedFaultFigures(uint8_t* page) {
  auto word = [page](size_t k) {
    return reinterpret_cast<std::atomic<uint64_t>*>(page + kSequenceSessionFaultsOffset + 8 * k);
  };
  return {word(0), word(1), word(2)};
}

// What a hello reply brings for the sealed path; the session socket is
// taken (closed when the rest is malformed).
bool PosixLanDevice::State::TakeSealing(const uint8_t* payload, size_t size, int sequence_fd, int udp) {
  static SessionSealing sealing;  // not on the stack: it holds the key, and is wiped
  secrets = std::make_unique<SecretPages>(sizeof(tqnet::LanKey) + tqnet::DatagramSeal::StateSize() + 64);
  // The key only until the seal has prepared its MAC.
  tqnet::LanKey* key = secrets->ok() ? secrets->Make<tqnet::LanKey>() : nullptr;
  void* state = secrets->Take(tqnet::DatagramSeal::StateSize(), tqnet::DatagramSeal::StateAlign());
  bool ok = ParseSessionSealing(payload, size, sealing) && sequence_fd >= 0 && key != nullptr &&
            state != nullptr && key->Assign(sealing.key.data(), sealing.key_size);
  OPENSSL_cleanse(sealing.key.data(), sealing.key.size());
  if (ok) seal = std::make_unique<tqnet::DatagramSeal>(*key, state);
  if (key != nullptr) key->~LanKey();
  void* page = MAP_FAILED;
  if (ok) page = mmap(nullptr, kSequencePageSize, PROT_READ | PROT_WRITE, MAP_SHARED, sequence_fd, 0);
  if (page == MAP_FAILED ||
      !faults.Configure({sealing.drop_ppb, sealing.duplicate_ppb, sealing.delay_ms, sealing.jitter_ms},
                        sealing.seed, SharedFaultFigures(static_cast<uint8_t*>(page)))) {
    if (page != MAP_FAILED) munmap(page, kSequencePageSize);
    close(udp);
    seal.reset();
    secrets.reset();
    faults.Reset();
    return false;
  }
  sequence = static_cast<uint8_t*>(page);
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  direct.port = getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0 ? PortOf(bound) : 0;
  const uint64_t now = MonotonicMicroseconds();
  replay = std::make_unique<tqnet::ReplayCheck>(kMaxSessionPeers, RandomWord(), now);
  own_epoch.store(replay->epoch(), std::memory_order_release);
  own_issued.store(now, std::memory_order_release);
  direct.seal = seal.get();
  direct.replay = replay.get();
  direct.peer_seals.fill(PeerSealState{});
  direct.peer_count = 0;
  for (size_t i = 0; i < sealing.peer_count; ++i) {
    if (MakeDirectPeer(sealing.peers[i], direct.peers[direct.peer_count])) ++direct.peer_count;
  }
  udp_fd = udp;
  return true;
}

void PosixLanDevice::State::EndSealing() {
  if (udp_fd >= 0) close(udp_fd);
  udp_fd = -1;
  if (sequence != nullptr) munmap(sequence, kSequencePageSize);
  sequence = nullptr;
  direct.seal = nullptr;
  direct.replay = nullptr;
  seal.reset();  // wipes the prepared MAC
  secrets.reset();
  replay.reset();
  own_epoch.store(0, std::memory_order_release);
  faults.Reset();
  direct.peer_count = 0;
  OPENSSL_cleanse(sending.data(), sending.size());
  OPENSSL_cleanse(receiving.data(), receiving.size());
}

void PosixLanDevice::State::EndSession() {
  if (session_fd < 0) return;
  shutdown(session_fd, SHUT_RDWR);
  if (udp_fd >= 0) shutdown(udp_fd, SHUT_RDWR);
  if (receiver.joinable()) receiver.join();
  close(session_fd);
  session_fd = -1;
  close(command_fd);
  command_fd = -1;
  if (wait_epoll >= 0) close(wait_epoll);
  if (receive_epoll >= 0) close(receive_epoll);
  wait_epoll = receive_epoll = wait_key = -1;
  EndSealing();
  ReleaseResidentSlot(slot);
  slot = -1;
}

namespace {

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
  wait_epoll = epoll_create1(EPOLL_CLOEXEC);
  receive_epoll = epoll_create1(EPOLL_CLOEXEC);
  wait_key = -1;
  return wait_epoll >= 0 && receive_epoll >= 0 && Watch(wait_epoll, event_fd, kWaitEvent, 0) &&
         Watch(wait_epoll, session_fd, kWaitSession, EPOLLEXCLUSIVE) &&
         Watch(wait_epoll, udp_fd, kWaitDatagrams, EPOLLEXCLUSIVE) &&
         Watch(receive_epoll, session_fd, kWaitSession, EPOLLEXCLUSIVE) &&
         Watch(receive_epoll, udp_fd, kWaitDatagrams, EPOLLEXCLUSIVE) &&
         Watch(receive_epoll, faults.fd(), kWaitDelayed, 0);
}

// The key's descriptor in the program's thread's set; false when epoll
// cannot watch it (a file: poll finds it always ready).
bool PosixLanDevice::State::WatchKey(int key) {
  if (key == wait_key) return true;
  if (wait_key >= 0) epoll_ctl(wait_epoll, EPOLL_CTL_DEL, wait_key, nullptr);
  wait_key = -1;
  if (key < 0) return true;
  if (!Watch(wait_epoll, key, kWaitKey, 0)) return false;
  wait_key = key;
  return true;
}

void PosixLanDevice::State::Receive() {
  if (receive_epoll >= 0) {
    for (;;) {
      std::array<epoll_event, 3> ready{};
      int n = epoll_wait(receive_epoll, ready.data(), static_cast<int>(ready.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      uint32_t seen = 0;
      for (int i = 0; i < n; ++i) seen |= 1u << ready[static_cast<size_t>(i)].data.u32;
      if ((seen & (1u << kWaitDelayed)) != 0) faults.SendDue(udp_fd);
      if ((seen & (1u << kWaitDatagrams)) != 0) TakeDatagram(false);
      if ((seen & (1u << kWaitSession)) != 0 && TakePacket(false) == Taken::kEnd) break;
    }
    session_ended.store(true, std::memory_order_release);
    return;
  }
  enum { kSession, kDatagrams, kDelayed };
  for (;;) {
    std::array<pollfd, 3> ready{{{session_fd, POLLIN, 0}, {udp_fd, POLLIN, 0}, {faults.fd(), POLLIN, 0}}};
    if (poll(ready.data(), ready.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready[kDelayed].revents != 0) faults.SendDue(udp_fd);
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
  // A packet is received straight into the resident block, where its
  // routine is shown it: the header copy, then the message.
  uint8_t* block = ResidentBlock(slot);
  std::array<uint8_t, kFrameHeadSize> head{};
  std::array<iovec, 3> parts{{{head.data(), head.size()},
                              {block + kBlockHeaderCopyOffset, kPacketHeaderSize},
                              {block + kBlockMessageOffset, kMaxMessage}}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  ssize_t n;
  do {
    n = recvmsg(session_fd, &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Taken::kNothing : Taken::kEnd;
  if (n == 0) return Taken::kEnd;
  if ((message.msg_flags & MSG_TRUNC) == 0 && GetWord(head.data()) == kPacket &&
      n >= static_cast<ssize_t>(kFrameHeadSize + kPacketHeaderSize)) {
    Deliver(static_cast<size_t>(n) - kFrameHeadSize - kPacketHeaderSize, program_thread);
  }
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
    [[maybe_unused]] ssize_t ignored = write(event_fd, &one, sizeof one);
  }
  return true;
}

// Right after a sealed packet went out, the reply is most likely microseconds
// away: the program's thread looks for it on the session socket without
// sleeping, for at most kReplySpinUs after the send, yielding the processor
// to anything else that is ready to run.  True when a datagram was taken (or
// the receiving thread handed one over) meanwhile.
bool PosixLanDevice::State::AwaitReplyBriefly() {
  const uint64_t sent = sent_direct_us.load(std::memory_order_relaxed);
  if (sent == 0) return false;
  if (receive_epoll < 0 || MonotonicMicroseconds() - sent >= kReplySpinUs) return false;
  // Counted before the socket is taken away: a datagram the receiving
  // thread was woken for just before is then seen as handed over.
  const uint32_t handed = delivered_by_receiver.load(std::memory_order_acquire);
  // Meanwhile the receiving thread does not wait for the socket: the reply
  // would wake it (and cost its sender that wake-up) for nothing.  It gets
  // the socket back however the look ends, also when a routine called here
  // throws: else nothing would take the socket's datagrams while the
  // program does not wait.
  epoll_ctl(receive_epoll, EPOLL_CTL_DEL, udp_fd, nullptr);
  struct GiveBack {
    State& state;
    ~GiveBack() { Watch(state.receive_epoll, state.udp_fd, kWaitDatagrams, EPOLLEXCLUSIVE); }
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

// Takes one datagram from the session socket without waiting, and hands a
// packet to its routine as the daemon would: its header with the length,
// the sending station in the machine field and both sockets, in the
// resident block.  Anything not sealed with the key, not from a peer's
// host under that peer's name, replayed, not for this station or for no
// socket of this session is dropped and counted.
PosixLanDevice::State::Taken PosixLanDevice::State::TakeDatagram(bool program_thread) {
  std::unique_lock<std::mutex> lock = LockDelivery(program_thread);
  if (udp_fd < 0) return Taken::kNothing;
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  ssize_t n;
  do {
    n = recvfrom(udp_fd, receiving.data(), receiving.size(), MSG_DONTWAIT | MSG_TRUNC,
                 reinterpret_cast<sockaddr*>(&from), &from_length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Taken::kNothing;  // nothing waits, or an ICMP error of an earlier send
  TQ_STAGE(kReplyReceived);
  const uint64_t now = MonotonicMicroseconds();
  {
    std::lock_guard<std::mutex> epochs(epoch_mutex);
    RotateIfDue(now);
  }
  tqnet::Packet packet;
  size_t peer = 0;
  SessionDrop why = SessionDrop::kMalformed;
  if (!CheckSessionDatagram(direct, receiving.data(), static_cast<size_t>(n), receiving.size(), from, epoch_mutex,
                            now, packet, peer, why)) {
    Drop(why);
    return Taken::kPacket;
  }
  TQ_STAGE(kReplyOpened);
  PlaceSessionPacket(packet, ResidentBlock(slot));
  if (!Deliver(packet.length, program_thread)) Drop(SessionDrop::kNotOurs);
  TQ_STAGE(kReplyHanded);
  return Taken::kPacket;
}

void PosixLanDevice::State::RotateIfDue(uint64_t now_us) {
  if (!replay->RotationDue(now_us)) return;
  replay->Rotate(RandomWord(), now_us);
  own_epoch.store(replay->epoch(), std::memory_order_release);
  own_issued.store(now_us, std::memory_order_release);
}

uint64_t PosixLanDevice::State::OwnEpoch(uint64_t now_us) {
  if (now_us - own_issued.load(std::memory_order_acquire) >= tqnet::kEpochLifetimeUs) {
    std::lock_guard<std::mutex> epochs(epoch_mutex);
    RotateIfDue(now_us);
  }
  return own_epoch.load(std::memory_order_acquire);
}

bool PosixLanDevice::State::EpochsFor(size_t peer, tqnet::SealFields& fields) {
  const uint64_t now = MonotonicMicroseconds();
  fields.from_epoch = OwnEpoch(now);
  uint64_t learned_epoch, learned_us;
  {
    std::lock_guard<std::mutex> epochs(epoch_mutex);
    learned_epoch = direct.peer_seals[peer].learned_epoch;
    learned_us = direct.peer_seals[peer].learned_us;
  }
  // What the daemon confirmed lately comes first: it hears the peer's
  // epoch notices (a restart of the peer) and asks; else the epoch of the
  // newest datagram this session took from the peer, while it may still be
  // taken.
  fields.to_epoch = Page(kSequencePeerEpochOffset + 8 * peer);
  if (fields.to_epoch == 0 && learned_epoch != 0 && now - learned_us < tqnet::kEpochTrustUs) {
    fields.to_epoch = learned_epoch;
  }
  return fields.from_epoch != 0 && fields.to_epoch != 0;
}

// A packet for a peer, sealed and sent from the session socket (with the
// station's faults on it); the daemon does not see it.
int16_t PosixLanDevice::State::SendDirect(const DecodedCommand& command, const DirectPeer& peer,
                                          const tqnet::SealFields& fields) {
  tqnet::Packet packet;
  packet.source_station = direct.station;
  packet.destination_station = peer.name;
  packet.destination_socket = FieldText(command.header + kHeaderDestSocketOffset, kSocketNameSize);
  packet.source_socket = FieldText(command.header + kHeaderSourceSocketOffset, kSocketNameSize);
  packet.message = command.message;
  packet.length = command.length;
  if (packet.destination_socket.empty()) return kNotUnderstood;
  std::array<uint8_t, tqnet::kMaxDatagram> plain;
  size_t size = tqnet::EncodeDatagram(packet, plain);
  if (size == 0) return kRefused;
  TQ_STAGE(kEncoded);
  tqnet::SealFields sealed_with = fields;
  sealed_with.counter = tqnet::TakeCounter(LastCounter(), RealTimeMicroseconds());
  sealed_with.to_port = PortOf(peer.address);
  sealed_with.from_port = direct.port;
  // 0 when the counter is used up: nothing is sealed then.
  size = seal->Seal(plain.data(), size, sealed_with, sending);
  if (size == 0) return kRefused;
  TQ_STAGE(kSealed);
  const bool sent = faults.Send(udp_fd, peer.address, peer.length, sending.data(), size);
  TQ_STAGE(kSent);
  if (sent) sent_direct_us.store(MonotonicMicroseconds(), std::memory_order_relaxed);
  return sent ? kAccepted : kRefused;
}

// One command and its result on the command connection.  The command goes
// out gathered from where LanCall's arguments point: a packet's header and
// message are not copied on the way.
int16_t PosixLanDevice::State::SessionCommand(const DecodedCommand& command, uint32_t session) {
  // A receiving routine that calls the driver would wait for itself.
  if (std::this_thread::get_id() == receiver.get_id()) return kUnreachable;
  std::lock_guard<std::mutex> one_at_a_time(command_mutex);
  if (session_ended.load(std::memory_order_acquire)) return kUnreachable;
  if (command.kind == kSend && udp_fd >= 0) {
    const DirectPeer* peer =
        direct.PeerNamed(FieldText(command.header + kHeaderMachineOffset, kHeaderMachineSize));
    tqnet::SealFields fields;
    if (peer != nullptr && peer->name != direct.station &&
        EpochsFor(static_cast<size_t>(peer - direct.peers.data()), fields)) {
      return SendDirect(command, *peer, fields);
    }
  }
  std::array<uint8_t, kCommandHeadSize + kSocketNameSize> head{};
  PutCommandHead(head.data(), session, command.kind);
  size_t head_size = kCommandHeadSize;
  std::array<iovec, 3> parts{};
  size_t count = 1;
  if (command.kind == kRegister || command.kind == kRemove) {
    std::memcpy(head.data() + head_size, command.socket.data(), command.socket.size());
    head_size += kSocketNameSize;
  } else if (command.kind == kSend) {
    parts[count++] = iovec{const_cast<uint8_t*>(command.header), kPacketHeaderSize};
    if (command.length > 0) parts[count++] = iovec{const_cast<uint8_t*>(command.message), command.length};
  }
  parts[0] = iovec{head.data(), head_size};
  if (SendGathered(command_fd, parts.data(), count, 0) < 0) return kUnreachable;
  std::array<uint8_t, kMaxFrame> answer;
  uint16_t type = 0;
  ssize_t n = ReceiveAnswer(command_fd, answer, type);
  if (n < 2 || type != kResult) return kUnreachable;
  return static_cast<int16_t>(GetWord(answer.data() + kFrameHeadSize));
}

// ---------------------------------------------------------------------------

PosixLanDevice::PosixLanDevice(std::string device_path)
    : state_(std::make_unique<State>(std::move(device_path))) {
  state_->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

PosixLanDevice::~PosixLanDevice() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->EndSession();
  for (int& fd : state_->handles) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (state_->event_fd >= 0) close(state_->event_fd);
}

int16_t PosixLanDevice::Open(const char* device_name) {
  if (device_name == nullptr || std::strcmp(device_name, kDeviceName) != 0) return -1;
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (size_t i = 0; i < kMaxHandles; ++i) {
    if (state_->handles[i] >= 0) continue;
    const std::string path = DevicePath(state_->configured_path);
    int fd = ConnectDevice(path);
    if (fd < 0) {
      const long owner = OtherUserOfDevice(path);
      if (owner >= 0) SayDeviceOfAnotherUser(owner);
      return -1;
    }
    state_->handles[i] = fd;
    return static_cast<int16_t>(i);
  }
  return -1;
}

int16_t PosixLanDevice::Close(int16_t handle) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (handle < 0 || static_cast<size_t>(handle) >= kMaxHandles || state_->handles[handle] < 0) {
    return -1;
  }
  int fd = state_->handles[handle];
  state_->handles[handle] = -1;
  return close(fd) == 0 ? 0 : -1;
}

int16_t PosixLanDevice::IoctlRead(int16_t handle, void* buffer, uint16_t count) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (handle < 0 || static_cast<size_t>(handle) >= kMaxHandles || state_->handles[handle] < 0 ||
      buffer == nullptr) {
    return -1;
  }
  int fd = state_->handles[handle];
  std::array<uint8_t, kMaxFrame> reply;
  uint16_t type = 0;
  StatusInfo info;
  ssize_t n = SendFrame(fd, Frame(kStatus)) ? ReceiveAnswer(fd, reply, type) : -1;
  if (n < 0 || type != kStatusReply || !ParseStatusInfo(reply.data() + kFrameHeadSize, static_cast<size_t>(n), info)) {
    return -1;
  }
  if (!state_->EnsureSession(this)) return -1;

  DriverStatus record{};
  uint16_t segment = ResidentSegment(state_->slot);
  PutWord(&record[kStatusSegmentOffset], segment);
  StoreFarAddress(&record[kStatusStationNameOffset], FarAddress{kBlockStationOffset, segment});
  PutWord(&record[kStatusStateOffset], info.state);
  StoreFarAddress(&record[kStatusTickCounterOffset], FarAddress{kBlockTickOffset, segment});
  size_t n_copy = std::min<size_t>(count, record.size());
  std::memcpy(buffer, record.data(), n_copy);
  return static_cast<int16_t>(n_copy);
}

int16_t PosixLanDevice::IoctlWrite(int16_t handle, const void* buffer, uint16_t count) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (handle < 0 || static_cast<size_t>(handle) >= kMaxHandles || state_->handles[handle] < 0) {
    return -1;
  }
  DecodedCommand command;
  if (Resolve(static_cast<const uint8_t*>(buffer), count, command) != kAccepted) return -1;
  // A registration outlives this connection: it belongs to the session,
  // whose thread calls the routine.
  uint32_t session = 0;
  if (command.kind == kRegister) {
    if (!state_->EnsureSession(this)) return -1;
    if (!state_->bindings.Bind(command.socket, command.routine)) return -1;
  }
  if (command.kind == kRemove) state_->bindings.Unbind(command.socket);
  if (command.kind == kRegister || command.kind == kRemove) session = state_->session_id;
  Frame frame(kCommand);
  if (!BuildCommandFrame(command, session, frame)) return -1;
  int16_t result = ExchangeCommand(state_->handles[handle], frame);
  if (result != kAccepted) {
    if (command.kind == kRegister) state_->bindings.Unbind(command.socket);
    return -1;
  }
  return static_cast<int16_t>(count);
}

int16_t PosixLanDevice::PerformResident(const uint8_t* bytes, uint16_t count) {
  DecodedCommand command;
  int16_t decoded = Resolve(bytes, count, command);
  if (decoded != kAccepted) return decoded;
  // The command connection is not the session itself: registrations name it.
  uint32_t session = command.kind == kRegister || command.kind == kRemove ? state_->session_id : 0;
  if (command.kind == kRegister && !state_->bindings.Bind(command.socket, command.routine)) return kRefused;
  if (command.kind == kRemove) state_->bindings.Unbind(command.socket);
  int16_t result = state_->SessionCommand(command, session);
  if (command.kind == kRegister && result != kAccepted) state_->bindings.Unbind(command.socket);
  return result;
}

void PosixLanDevice::WaitForEvent() {
  // The program's thread waits on the session's connection and socket too
  // and takes a packet that arrives meanwhile itself: the reply it waits
  // for wakes it directly, not through the receiving thread.
  const bool ended = state_->session_ended.load(std::memory_order_acquire);
  int key = TheConsole().InputDescriptor();
  const int timeout = state_->tick_ms.load(std::memory_order_relaxed);
  bool session_ready = false, datagrams_ready = false, event_ready = false;
  if (!ended && state_->udp_fd >= 0 && state_->AwaitReplyBriefly()) return;
  if (!ended && state_->wait_epoll >= 0 && state_->WatchKey(key)) {
    std::array<epoll_event, 4> ready{};
    // A signal cuts the wait short, which the caller allows for.
    int n = epoll_wait(state_->wait_epoll, ready.data(), static_cast<int>(ready.size()), timeout);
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
    fds[kEvent] = pollfd{state_->event_fd, POLLIN, 0};
    fds[kSession] = pollfd{ended ? -1 : state_->session_fd, POLLIN, 0};  // a negative descriptor is left out
    fds[kDatagrams] = pollfd{ended ? -1 : state_->udp_fd, POLLIN, 0};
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
    [[maybe_unused]] ssize_t ignored = read(state_->event_fd, &drained, sizeof drained);
  }
}

}  // namespace tq

namespace tq {

bool PosixLanDevice::SessionSealed() const { return state_->udp_fd >= 0; }

uint64_t PosixLanDevice::SessionDrops(SessionDrop why) const {
  return state_->drops[static_cast<size_t>(why)].load(std::memory_order_relaxed);
}

}  // namespace tq
