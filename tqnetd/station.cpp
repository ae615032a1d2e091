#include "tqnetd/station.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

#include "wire/byte_order.h"
#include "wire/device_frames.h"
#include "wire/mail_header.h"
#include "wire/packet_header.h"
#include "wire/socket_address.h"
#include "tqnetd/log.h"
#include "platform/file_descriptor.h"
#include "platform/host_clocks.h"
#include "platform/stage_stamps.h"
#include "platform/wait_spin.h"

namespace tq::station {

using tqnet::Packet;

namespace {

// What the faults did to the sessions' own datagrams (the sealed block
// path), as the sessions added it up in the sequence page.
void LogSessionFaults(uint8_t* page) {
  // k counts 64-bit words, so word(2) reads 16 bytes past the offset. Sessions may still be adding
  // to them, hence the atomic loads; relaxed is enough for figures that are only logged.
  auto word = [page](size_t k) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(page + tqnet::kSequenceSessionFaultsOffset + 8 * k))
        .load(std::memory_order_relaxed);
  };
  Log("session faults: %llu datagrams, %llu dropped, %llu duplicated", static_cast<unsigned long long>(word(0)),
      static_cast<unsigned long long>(word(1)), static_cast<unsigned long long>(word(2)));
}

// Why an echo datagram was not taken, for the log.
const char* EchoDropText(DropKind why) {
  switch (why) {
    case DropKind::kOverBudget:
      return "echo request not answered: more than 10 a second";
    case DropKind::kUnasked:
      return "echo reply to no probe under way";
    default:
      return "malformed echo";
  }
}

// The peers as the operator's desk names them.
std::vector<DeskPeer> DeskPeers(const std::vector<Peer>& peers) {
  std::vector<DeskPeer> named;
  for (const Peer& p : peers) named.push_back(DeskPeer{p.name, p.endpoint.text});
  return named;
}

}  // namespace

Station::Station(StationOptions options)
    : options_(std::move(options)),
      device_(*this),
      desk_(options_.station, options_.listen.text, DeskPeers(options_.peers), [this](const Packet& p) { return Route(p) == tqnet::kAccepted; },
            [this] { return device_.Sessions(); }) {
  device_.SetDesk(&desk_);
}

// The order matters: the device goes first, while the key and the sequence descriptor it was given
// still exist, and the seal goes before the key it was made from. The key was made in place in the
// secret pages, so its destructor is called by hand and nothing deletes it.
Station::~Station() {
  device_.Close();
  seal_.reset();  // wipes the prepared states
  if (key_ != nullptr) key_->~LanKey();  // wipes the key; the pages are wiped as they go
  if (sequence_page_ != nullptr) munmap(sequence_page_, tqnet::kSequencePageSize);
  if (sequence_fd_ >= 0) close(sequence_fd_);
  if (signal_fd_ >= 0) close(signal_fd_);
}

bool Station::Start(std::string& error) {
  SetLogStation(options_.station);
  if (!TakeSignals(error)) return false;
  if (!options_.key_file.empty() && (!LoadSeal(error) || !MakeSequencePage(error))) return false;
  if (options_.listen_fd >= 0 ? !link_.Adopt(options_.listen_fd, error) : !link_.Open(options_.listen, error)) {
    return false;
  }
  if (!faults_.Open(options_.faults, error)) return false;
  if (!tick_.Open(options_.tick_ms, error)) return false;
  OpenFileService();
  ConfigureHook();
  desk_.Start(seal_ != nullptr);
  if (!OpenDevice(error)) return false;
  AcceptPeers();
  LogReady();
  // The device path appears last, once the log says all of the above.
  return device_.Publish(error);
}

bool Station::TakeSignals(std::string& error) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGCHLD);  // the new-mail hooks' ends
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0 ||
      (signal_fd_ = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK)) < 0) {
    error = std::string("cannot take the stop signals: ") + std::strerror(errno);
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  return true;
}

bool Station::LoadSeal(std::string& error) {
  secrets_ = std::make_unique<SecretPages>(sizeof(tqnet::LanKey) + tqnet::DatagramSeal::StateSize() + 64);
  key_ = secrets_->ok() ? secrets_->Make<tqnet::LanKey>() : nullptr;
  void* state = secrets_->Take(tqnet::DatagramSeal::StateSize(), tqnet::DatagramSeal::StateAlign());
  if (key_ == nullptr || state == nullptr) {
    error = std::string("cannot keep the key out of core dumps: ") + std::strerror(errno);
    return false;
  }
  if (!LoadLanKey(options_.key_file, *key_, error)) return false;
  seal_ = std::make_unique<tqnet::DatagramSeal>(*key_, state);
  replay_ = std::make_unique<tqnet::ReplayCheck>(options_.peers.size(), RandomWord(), MonotonicMicroseconds());
  peer_seals_.resize(options_.peers.size());
  return true;
}

bool Station::MakeSequencePage(std::string& error) {
  // Its size is sealed: a session that cut the file short would make the
  // daemon's next touch of the page a SIGBUS.
  sequence_fd_ = memfd_create("tqnet-sequence", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  void* page = MAP_FAILED;
  if (sequence_fd_ >= 0 && ftruncate(sequence_fd_, tqnet::kSequencePageSize) == 0 &&
      fcntl(sequence_fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
    page = mmap(nullptr, tqnet::kSequencePageSize, PROT_READ | PROT_WRITE, MAP_SHARED, sequence_fd_, 0);
  }
  if (page == MAP_FAILED) {
    error = std::string("cannot make the sequence page: ") + std::strerror(errno);
    return false;
  }
  sequence_page_ = static_cast<uint8_t*>(page);
  // The station's counters start at the real-time clock, above all it
  // sealed in an earlier run (wire/seal/datagram_seal.h), and then count the
  // datagrams.
  last_counter_ = new (sequence_page_ + tqnet::kSequenceCounterOffset) std::atomic<uint64_t>(RealTimeMicroseconds());
  PublishEpochs(MonotonicMicroseconds());
  return true;
}

void Station::OpenFileService() {
  FileServiceSettings service;
  service.max_mail_size = options_.max_mail_size;
  service.disk_reserve_bytes = options_.disk_reserve;
  service.staging_age_seconds = options_.staging_age_seconds;
  service.on_upload_begun = [this](const std::string&) { desk_.report().MailReceived(); };
  service.on_published = [this](const std::string& from, const std::string& name) {
    MailPublished(from, name);
  };
  service.on_refused = [this](const std::string& from, const std::string& name, MailRefusal why, uint64_t size) {
    MailRefused(from, name, why, size);
  };
  desk_.report().SetMailSizeLimit(options_.max_mail_size);
  file_service_ = std::make_unique<FileService>(options_.mailbox, service);
}

void Station::ConfigureHook() {
  if (options_.on_mail.empty()) return;
  std::vector<std::string> words;
  SplitHookCommand(options_.on_mail, words);
  hook_.Configure(std::move(words));
  char* absolute = realpath(options_.mailbox.c_str(), nullptr);
  mailbox_path_ = absolute != nullptr ? absolute : options_.mailbox;
  std::free(absolute);
}

bool Station::OpenDevice(std::string& error) {
  DeviceSettings device;
  device.path = options_.device;
  device.station = options_.station;
  device.state = options_.stopped ? 0 : 1;
  device.tick_ms = static_cast<uint16_t>(options_.tick_ms);
  if (seal_ != nullptr) {
    // Each session gets a socket on the listen address and seals with
    // what the station seals with (tqnetd/device_server.h).
    device.key = key_;
    device.listen_length = sizeof device.listen_address;
    if (getsockname(link_.fd(), reinterpret_cast<sockaddr*>(&device.listen_address), &device.listen_length) != 0) {
      error = std::string("cannot read the listen address: ") + std::strerror(errno);
      return false;
    }
    listen_port_ = tqnet::PortOf(device.listen_address);
    device.peers = options_.peers;
    device.faults = options_.faults;
    device.fault_seed = faults_.seed();
    device.sequence_fd = sequence_fd_;
  }
  return device_.Open(device, error);
}

void Station::AcceptPeers() {
  for (const Peer& p : options_.peers) {
    accepted_peers_.push_back({p.name, p.endpoint.address, p.endpoint.length});
  }
  receiver_.seal = seal_.get();
  receiver_.station = options_.station;
  receiver_.port = listen_port_;
  receiver_.peers = accepted_peers_;
  receiver_.replay = replay_.get();
  receiver_.daemon = true;
}

void Station::LogReady() {
  if (seal_ == nullptr) {
    Log("warning: no key file (--key-file): datagrams are not sealed, and any host that can send "
        "datagrams from a peer's address can write mail into %s",
        options_.mailbox.c_str());
  }
  Log("ready: listening on %s, %zu peers, device %s, tick %u ms%s%s", options_.listen.text.c_str(),
      options_.peers.size(), options_.device.c_str(), options_.tick_ms,
      seal_ != nullptr ? ", datagrams sealed with the LAN key" : "",
      options_.stopped ? ", LAN reported stopped" : "");
  if (faults_.Active()) {
    const FaultSettings& f = options_.faults;
    Log("faults on sent datagrams: drop %g, duplicate %g, delay %u+0..%u ms, seed %llu", f.drop,
        f.duplicate, f.delay_ms, f.jitter_ms, static_cast<unsigned long long>(faults_.seed()));
  }
}

namespace {

// What the loop's set says is ready: the station's own descriptors, and
// the clients, whose tag is kClientTag plus the descriptor.
enum Ready : uint64_t { kSignal, kTick, kLink, kListen, kFaults, kClientTag = 1u << 16 };

// Kept from one round to the next: a round allocates nothing.
using ReadySet = std::array<epoll_event, 64>;

bool WatchFor(int epoll, int fd, uint64_t tag) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = tag;
  return fd < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
}

// The events of one round: how many, or -1 with errno.  After a round that
// served a peer's datagram, a short look before the sleep while that pays
// (platform/wait_spin.h): an upload's next block comes a few microseconds
// after its reply.
int WaitForEvents(int epoll, ReadySet& ready, int wait_ms, bool served_datagram, WaitSpin& spin) {
  int n = 0;
  if (served_datagram && spin.Due(MonotonicMicroseconds())) {
    const uint64_t until = MonotonicMicroseconds() + WaitSpin::kSpinUs;
    do {
      n = epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 0);
    } while (n == 0 && MonotonicMicroseconds() < until);
    spin.Spun(n != 0);
  }
  if (n == 0) n = epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), wait_ms);
  return n;
}

// The round's events sorted: the station's own as bits of the result (bit
// `Ready`), the clients' descriptors into `clients`.
uint32_t SortReady(const ReadySet& ready, int n, std::vector<int>& clients) {
  uint32_t own = 0;
  clients.clear();
  for (int i = 0; i < n; ++i) {
    const uint64_t tag = ready[static_cast<size_t>(i)].data.u64;
    if (tag >= kClientTag) {
      clients.push_back(static_cast<int>(tag - kClientTag));
    } else {
      own |= 1u << tag;
    }
  }
  return own;
}

bool IsReady(uint32_t own, Ready what) { return (own & (1u << what)) != 0; }

}  // namespace

void Station::Run() {
  // One set for the whole run: a client is added when it is accepted and
  // leaves the set when its descriptor is closed, so a round makes no call
  // but the one that sleeps and those that serve.
  const FileDescriptor events(epoll_create1(EPOLL_CLOEXEC));
  if (!events.ok() || !WatchOwn(events.get())) {
    Log("cannot make the event set: %s", std::strerror(errno));
    device_.Close();
    FlushLog(true);
    return;
  }
  device_.WatchClientsIn(events.get(), kClientTag);
  ReadySet ready;
  std::vector<int> clients;
  clients.reserve(ready.size());
  WaitSpin spin;
  bool served_datagram = false;
  for (;;) {
    device_.LetGoLate();
    const int n = WaitForEvents(events.get(), ready, MsUntilDue(), served_datagram, spin);
    served_datagram = false;
    if (n < 0) {
      if (errno == EINTR) continue;
      Log("epoll_wait failed: %s", std::strerror(errno));
      break;
    }
    const uint32_t own = SortReady(ready, n, clients);
    desk_.Expire();
    if (IsReady(own, kSignal) && TakeSignal()) break;
    if (IsReady(own, kTick)) OnTick();
    if (IsReady(own, kFaults)) faults_.SendDue();
    if (IsReady(own, kLink)) served_datagram = ReceiveDatagrams() > 0;
    for (int client : clients) device_.Serve(client);
    if (IsReady(own, kListen)) device_.Accept();
  }
  device_.Close();
  FlushLog(true);
}

bool Station::WatchOwn(int epoll) {
  return WatchFor(epoll, signal_fd_, kSignal) && WatchFor(epoll, tick_.fd(), kTick) &&
         WatchFor(epoll, link_.fd(), kLink) && WatchFor(epoll, device_.listen_fd(), kListen) &&
         WatchFor(epoll, faults_.fd(), kFaults);
}

int Station::MsUntilDue() {
  int wait = device_.MsUntilLetGo();
  const int probe = desk_.MsUntilDue();
  if (probe >= 0 && (wait < 0 || probe < wait)) wait = probe;
  return wait;
}

bool Station::TakeSignal() {
  signalfd_siginfo info{};
  if (read(signal_fd_, &info, sizeof info) == sizeof info && info.ssi_signo == SIGCHLD) {
    hook_.Reap(MonotonicMicroseconds() / 1000);
    return false;
  }
  LogStopping(info.ssi_signo);
  return true;
}

void Station::LogStopping(uint32_t signal_number) {
  Log("stopping on signal %u (%s)", signal_number, drops_.Summary().c_str());
  if (!faults_.Active()) return;
  const FaultInjector::Figures& f = faults_.figures();
  Log("faults: %llu datagrams, %llu dropped, %llu duplicated, %llu copies delayed, %llu "
      "over the queue, %llu not sent",
      static_cast<unsigned long long>(f.datagrams), static_cast<unsigned long long>(f.dropped),
      static_cast<unsigned long long>(f.duplicated), static_cast<unsigned long long>(f.delayed),
      static_cast<unsigned long long>(f.overflowed), static_cast<unsigned long long>(f.failed));
  if (sequence_page_ != nullptr) LogSessionFaults(sequence_page_);
}

void Station::OnTick() {
  FlushLog();
  const uint64_t ticks = tick_.Take();
  if (hook_.Running() > 0) hook_.Reap(MonotonicMicroseconds() / 1000);
  if (replay_ != nullptr) KeepEpochs(MonotonicMicroseconds());
  SweepWhenDue(ticks);
}

void Station::SweepWhenDue(uint64_t ticks) {
  // Abandoned uploads are swept about once a minute even when no request
  // comes to do it.
  ticks_since_sweep_ += ticks;
  if (ticks_since_sweep_ * options_.tick_ms < 60000) return;
  ticks_since_sweep_ = 0;
  file_service_->Sweep();
  if (drops_.Total() != drops_logged_) {
    drops_logged_ = drops_.Total();
    Log("%s", drops_.Summary().c_str());
  }
}

int16_t Station::Route(const Packet& packet) { return RouteTo(packet, nullptr); }

// A null to means the peer's configured address. It is set only for a request that came from a
// program's socket, which takes a key, so the unsealed path below has no use for it. kAccepted
// means handed on, sent or held, not that the packet arrived: for this station's own name it is
// the answer even when DeliverHere drops the packet.
int16_t Station::RouteTo(const Packet& packet, const Endpoint* to) {
  if (packet.destination_station == options_.station) {
    DeliverHere(packet);
    return tqnet::kAccepted;
  }
  const Peer* peer = nullptr;
  for (const Peer& p : options_.peers) {
    if (p.name == packet.destination_station) peer = &p;
  }
  if (peer == nullptr) {
    Log("packet for unknown station %s refused", packet.destination_station.c_str());
    return tqnet::kRefused;
  }
  std::array<uint8_t, tqnet::kMaxDatagram> datagram;
  size_t size = tqnet::EncodeDatagram(packet, datagram);
  if (size == 0) return tqnet::kRefused;
  // peer points into options_.peers, so the difference is its index there.
  const size_t index = static_cast<size_t>(peer - options_.peers.data());
  if (seal_ != nullptr) {
    // A reply to a program's socket is sealed for the epoch that program
    // sent with: nothing to ask or hold.
    const bool sent = to != nullptr ? SealAndSend(index, datagram.data(), size, reply_epoch_, to)
                                    : SendSealed(index, datagram.data(), size);
    return sent ? tqnet::kAccepted : tqnet::kRefused;
  }
  if (!faults_.Send(peer->endpoint, datagram.data(), size)) {
    Log("packet for %s not sent: %s", peer->name.c_str(), std::strerror(errno));
    return tqnet::kRefused;
  }
  desk_.report().Sent(index);
  return tqnet::kAccepted;
}

// Sends the datagram or holds it until the peer's epoch is known. True covers both, so a datagram
// reported as accepted may still be dropped by KeepEpochs when no reply comes. A due rotation
// comes first, so that the seal carries the epoch now in force.
bool Station::SendSealed(size_t peer, const uint8_t* datagram, size_t size) {
  const uint64_t now = MonotonicMicroseconds();
  if (replay_->RotationDue(now)) replay_->Rotate(RandomWord(), now);
  PeerSeal& p = peer_seals_[peer];
  const tqnet::PeerEpoch::Plan plan = p.epoch.ForSending(now);
  // Any plan but kSend asks for the epoch, as often as AskDue allows; only kHoldAndAsk keeps the
  // datagram back, the others send it with the epoch known so far.
  if (plan != tqnet::PeerEpoch::Plan::kSend && p.epoch.AskDue(now)) AskEpoch(peer, now);
  if (plan != tqnet::PeerEpoch::Plan::kHoldAndAsk) return SealAndSend(peer, datagram, size, p.epoch.epoch());
  // When the slots are full the new datagram is refused; the older ones stay, in their order.
  if (p.held_count == kHeldPerPeer) {
    Log("packet for %s not sent: %zu datagrams wait already for its epoch", options_.peers[peer].name.c_str(),
        kHeldPerPeer);
    return false;
  }
  // The age runs from the first datagram held. Later ones do not extend it, and all of them are
  // sent or dropped together.
  if (p.held_count == 0) p.held_since = now;
  // Copied, because the caller's buffer is on the stack of RouteTo and is gone before the reply
  // comes.
  std::memcpy(p.held[p.held_count].data(), datagram, size);
  p.held_size[p.held_count++] = size;
  return true;
}

bool Station::SealAndSend(size_t peer, const uint8_t* datagram, size_t size, uint64_t to_epoch,
                          const Endpoint* to) {
  TQ_STAGE(kReplyLaidOut);
  const Peer& p = options_.peers[peer];
  const Endpoint& where = to != nullptr ? *to : p.endpoint;
  tqnet::SealFields fields;
  fields.to_epoch = to_epoch;
  fields.from_epoch = replay_->epoch();
  fields.counter = tqnet::TakeCounter(*last_counter_);
  fields.to_port = tqnet::PortOf(where.address);
  fields.from_port = listen_port_;
  tqnet::SealedDatagram sealed;
  const size_t sealed_size = seal_->Seal(datagram, size, fields, sealed);
  if (sealed_size == 0) {
    if (fields.counter == 0) Log("packet for %s not sent: the station's counters are used up", p.name.c_str());
    return false;
  }
  const bool sent = faults_.Send(where, sealed.data(), sealed_size);
  TQ_STAGE(kPeerSent);
  if (!sent) {
    Log("packet for %s not sent: %s", p.name.c_str(), std::strerror(errno));
    return false;
  }
  desk_.report().Sent(peer);
  return true;
}

// A nonce of 0 stands for none and leaves the message empty, the form TakeEpochDatagram requires
// of a notice; requests and replies carry exactly kEpochNonceSize bytes.
void Station::SendEpochDatagram(size_t peer, uint8_t kind, uint64_t nonce) {
  std::array<uint8_t, tqnet::kEpochNonceSize> message{};
  PutQuad(message.data(), nonce);
  Packet p;
  p.kind = kind;
  p.source_station = options_.station;
  p.destination_station = options_.peers[peer].name;
  p.message = message.data();
  p.length = nonce != 0 ? message.size() : 0;
  std::array<uint8_t, tqnet::kMaxDatagram> datagram;
  const size_t size = tqnet::EncodeDatagram(p, datagram);
  // A request asks for the epoch, so it carries none of the receiver's.
  const uint64_t to_epoch = kind == tqnet::kEpochRequest ? 0 : peer_seals_[peer].epoch.epoch();
  // Straight to SealAndSend: through SendSealed a request could be held waiting for the very epoch
  // it asks for.
  if (size != 0) SealAndSend(peer, datagram.data(), size, to_epoch);
}

// The value that Ask returns travels as the nonce, and the peer has to send it back for Answer to
// take the reply.
void Station::AskEpoch(size_t peer, uint64_t now_us) {
  SendEpochDatagram(peer, tqnet::kEpochRequest, peer_seals_[peer].epoch.Ask(RandomWord(), now_us));
}

bool Station::WithinBudget(tqnet::PerSecondBudget& budget, uint64_t now_us) {
  return budget.Take(static_cast<int64_t>(now_us / 1000000), tqnet::kEpochAnswersPerSecond);
}

// Sends in the order of arrival. Callers come here only after Answer or Confirm has dealt with the
// epoch. The slots are emptied even when a send fails, so nothing is tried twice from here.
void Station::SendHeld(size_t peer) {
  PeerSeal& p = peer_seals_[peer];
  for (size_t i = 0; i < p.held_count; ++i) SealAndSend(peer, p.held[i].data(), p.held_size[i], p.epoch.epoch());
  p.held_count = 0;
}

void Station::PublishEpochs(uint64_t now_us) {
  using Word = std::atomic_ref<uint64_t>;
  auto word = [&](size_t offset) { return Word(*reinterpret_cast<uint64_t*>(sequence_page_ + offset)); };
  if (replay_->epoch() != published_epoch_) {
    published_previous_ = published_epoch_;
    previous_retired_us_ = now_us;
    published_epoch_ = replay_->epoch();
  }
  if (published_previous_ != 0 && now_us - previous_retired_us_ >= tqnet::kEpochGraceUs) published_previous_ = 0;
  // A word is stored only when it changes: the sessions read these words
  // for every datagram they seal, and a store, even of the same value,
  // takes the line away from the cores that read it.
  auto publish = [&](size_t offset, uint64_t value, std::memory_order order) {
    Word w = word(offset);
    if (w.load(std::memory_order_relaxed) != value) w.store(value, order);
  };
  publish(tqnet::kSequencePreviousOffset, published_previous_, std::memory_order_relaxed);
  publish(tqnet::kSequenceEpochOffset, published_epoch_, std::memory_order_release);
  for (size_t peer = 0; peer < peer_seals_.size() && peer < tqnet::kMaxSessionPeers; ++peer) {
    const tqnet::PeerEpoch& e = peer_seals_[peer].epoch;
    const uint64_t usable = e.ForSending(now_us) == tqnet::PeerEpoch::Plan::kSend ? e.epoch() : 0;
    publish(tqnet::kSequencePeerEpochOffset + 8 * peer, usable, std::memory_order_relaxed);
  }
}

void Station::KeepEpochs(uint64_t now_us) {
  if (replay_->RotationDue(now_us)) replay_->Rotate(RandomWord(), now_us);
  PublishEpochs(now_us);
  for (size_t peer = 0; peer < peer_seals_.size(); ++peer) {
    PeerSeal& p = peer_seals_[peer];
    if (p.held_count == 0) continue;
    if (now_us - p.held_since >= tqnet::kHeldDatagramLifetimeUs) {
      Log("%zu datagrams for %s dropped: no epoch reply within a second", p.held_count,
          options_.peers[peer].name.c_str());
      p.held_count = 0;
    } else if (p.epoch.AskDue(now_us)) {
      AskEpoch(peer, now_us);
    }
  }
}

void Station::TakeEpochDatagram(size_t peer, const Packet& packet, const tqnet::SealFields& seal) {
  const uint64_t now = MonotonicMicroseconds();
  PeerSeal& p = peer_seals_[peer];
  const bool with_nonce = packet.length == tqnet::kEpochNonceSize;
  switch (packet.kind) {
    case tqnet::kEpochRequest:
      if (!with_nonce) break;
      if (replay_->RotationDue(now)) replay_->Rotate(RandomWord(), now);
      if (WithinBudget(p.replies, now)) {
        SendEpochDatagram(peer, tqnet::kEpochReply, GetQuad(packet.message));
      } else {
        Dropped(DropKind::kOverBudget, "epoch request not answered: more than 20 a second", &packet);
      }
      return;
    case tqnet::kEpochReply:
      if (!with_nonce) break;
      if (p.epoch.Answer(GetQuad(packet.message), seal.from_epoch, now)) {
        PublishEpochs(now);  // the sessions may seal for it from now on
        SendHeld(peer);
      } else {
        Dropped(DropKind::kUnasked, "epoch reply to no request of this station's", &packet);
      }
      return;
    case tqnet::kEpochNotice:
      if (packet.length != 0) break;
      p.epoch.Doubt();
      if (p.epoch.AskDue(now)) AskEpoch(peer, now);
      return;
    default:
      break;
  }
  Dropped(DropKind::kMalformed, "malformed epoch datagram", &packet);
}

size_t Station::ReceiveDatagrams() {
  // One call takes what waits, a bounded batch, so that a flood of
  // datagrams cannot starve the programs' device connections; what is
  // left makes the link ready again at the next wait.
  const size_t batch = link_.ReceiveWaiting();
  tqnet::Acceptance verdict;
  for (size_t k = 0; k < batch; ++k) {
    UdpLink::Received& datagram = link_.received(k);
    const sockaddr_storage& from = datagram.from;
    const socklen_t from_length = datagram.from_length;
    TQ_STAGE(kPeerReceived);
    const uint64_t now = MonotonicMicroseconds();
    const bool taken = tqnet::AcceptDatagram(receiver_, datagram.bytes.data(), datagram.size, datagram.bytes.size(),
                                             from, now, verdict);
    // Counted in under a peer as soon as it is known whose it is: at once
    // from the peer's own address, by its name from another port.
    receiving_from_ = verdict.peer;
    if (receiving_from_ != tqnet::kNoPeer) desk_.report().Arrived(receiving_from_);
    const Packet& packet = verdict.packet;
    if (!taken) {
      const bool decoded = verdict.why == DropKind::kStale || verdict.why == DropKind::kReplayed ||
                           verdict.why == DropKind::kOtherStation;
      Dropped(verdict.why, verdict.detail, decoded ? &packet : nullptr);
      // A datagram for an epoch not (or no longer) this station's: its
      // sender is told to ask for the current one.
      if (verdict.why == DropKind::kStale && WithinBudget(peer_seals_[verdict.peer].notices, now)) {
        SendEpochDatagram(verdict.peer, tqnet::kEpochNotice, 0);
      }
      continue;
    }
    // Heard only once its seal, its sender and its freshness hold.
    desk_.report().Heard(receiving_from_, now / 1000);
    if (packet.kind >= tqnet::kEpochRequest) {
      TakeEpochDatagram(receiving_from_, packet, verdict.seal);
      continue;
    }
    // A program's socket seals with an epoch of its own session, not the
    // station's: only the peer's daemon tells the peer's epoch.
    if (seal_ != nullptr && verdict.newest && verdict.from_listen) {
      peer_seals_[receiving_from_].epoch.Confirm(verdict.seal.from_epoch, now);
      if (peer_seals_[receiving_from_].held_count > 0) SendHeld(receiving_from_);
    }
    if (packet.kind != kPacketDatagram) {
      DropKind why;
      if (!desk_.TakeEcho(receiving_from_, packet, why)) Dropped(why, EchoDropText(why), &packet);
      continue;
    }
    // A request from a program's socket is answered there.
    reply_to_source_ = !verdict.from_listen;
    if (reply_to_source_) {
      reply_to_.address = from;
      reply_to_.length = from_length;
      reply_epoch_ = verdict.seal.from_epoch;
    }
    TQ_STAGE(kPeerOpened);
    DeliverHere(packet);
    reply_to_source_ = false;
  }
  receiving_from_ = StatusReport::kNoPeer;
  if (seal_ != nullptr) PublishEpochs(MonotonicMicroseconds());
  return batch;
}

// Takes packets from the network and, through RouteTo, from this station itself. What cannot be
// delivered is counted and logged here, and the caller is not told.
void Station::DeliverHere(const Packet& packet) {
  if (packet.destination_socket == kServiceSocket) {
    Serve(packet);
    return;
  }
  switch (device_.Deliver(packet)) {
    case DeviceServer::Delivery::kDelivered:
      return;
    case DeviceServer::Delivery::kUnbound:
      Dropped("nobody registered the socket", &packet);
      return;
    case DeviceServer::Delivery::kBusy:
      Dropped("the receiving client does not keep up", &packet);
      return;
    case DeviceServer::Delivery::kMalformed:
      Dropped(DropKind::kMalformed, "malformed packet", &packet);
      return;
  }
}

// One request to the station's own file service, one reply packet to the
// requester's socket "file".  The reply goes out before the bytes of a
// block that does not end its upload are written (the service decides a
// mail's outcome only at its final block); they are written once 16 KiB of
// them wait, or before the service serves anything else
// (tqnetd/file_service/file_service.h).
void Station::Serve(const Packet& request) {
  std::array<uint8_t, tqnet::kMaxMessage> reply;
  // With a key each program sends from its session socket: its port tells
  // the station's programs apart.
  const Requester from{request.source_station.c_str(), reply_to_source_ ? tqnet::PortOf(reply_to_.address) : 0u};
  size_t length = file_service_->Answer(from, request.message, request.length, reply.data(), reply.size());
  if (length == 0) {
    Dropped("a request the file service does not answer", &request);
    return;
  }
  Packet answer;
  answer.source_station = options_.station;
  answer.destination_station = request.source_station;
  answer.destination_socket = kFileSocket;
  answer.source_socket = kServiceSocket;
  answer.message = reply.data();
  answer.length = length;
  const bool sent = RouteTo(answer, reply_to_source_ ? &reply_to_ : nullptr) == tqnet::kAccepted;
  file_service_->WritePending();
  if (!sent) Log("the file service's reply to %s was not sent", request.source_station.c_str());
}

void Station::Dropped(const char* why, const Packet* packet) {
  Dropped(DropKind::kUndelivered, why, packet);
}

// The hook is Active only after Start has configured it, and mailbox_path_ is set in the same
// step. A mailbox /srv/mail and the name MLBOXFIL.003 give it /srv/mail/MLBOXFIL.003.
void Station::MailPublished(const std::string& station, const std::string& name) {
  desk_.report().MailPublished();
  if (hook_.Active()) hook_.Run(mailbox_path_ + "/" + name, station, MonotonicMicroseconds() / 1000);
}

void Station::MailRefused(const std::string& station, const std::string& name, MailRefusal why, uint64_t size) {
  const auto bytes = static_cast<unsigned long long>(size);
  if (why == MailRefusal::kOverSizeLimit) {
    desk_.report().MailOverSizeLimit();
    Log("refused the mail %s from %s at %llu bytes: it passes the size limit of %llu bytes (--max-mail-size)",
        name.c_str(), station.c_str(), bytes, static_cast<unsigned long long>(options_.max_mail_size));
  } else if (why == MailRefusal::kDiskReserve) {
    Log("refused the mail %s from %s at %llu bytes: the mailbox's disk would keep less free than its reserve "
        "of %llu bytes (--disk-reserve)",
        name.c_str(), station.c_str(), bytes, static_cast<unsigned long long>(options_.disk_reserve));
  } else {
    Log("refused the mail %s from %s: %llu bytes, shorter than a mail's %zu-byte header", name.c_str(),
        station.c_str(), bytes, kMailHeaderSize);
  }
}

void Station::Dropped(DropKind kind, const char* why, const Packet* packet) {
  desk_.report().Dropped(kind, receiving_from_);
  if (!drops_.Add(kind)) return;
  const auto of_kind = static_cast<unsigned long long>(drops_.Of(kind));
  const auto total = static_cast<unsigned long long>(drops_.Total());
  if (packet != nullptr) {
    Log("dropped a packet from %s:%s for %s:%s (%zu bytes): %s (%llu of this kind, %llu dropped)",
        packet->source_station.c_str(), packet->source_socket.c_str(),
        packet->destination_station.c_str(), packet->destination_socket.c_str(), packet->length,
        why, of_kind, total);
  } else {
    Log("dropped: %s (%llu of this kind, %llu dropped)", why, of_kind, total);
  }
}

}  // namespace tq::station
