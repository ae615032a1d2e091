#include "tqnetd/device_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/device_socket.h"
#include "platform/host_clocks.h"
#include "wire/device_frames.h"
#include "wire/fault_plan.h"
#include "wire/packet_header.h"
#include "tqnetd/log.h"

namespace tq::station {

using tqnet::FieldText;
using tqnet::Frame;
using tqnet::PutField;
using namespace tqnet;  // frame and command names

namespace {

// Sessions (hello'd clients, each with its one attached command
// connection) are limited, and so are the connections that have said
// nothing yet, which are let go after a few seconds.  When too many of
// those wait, the oldest goes: a new client, which speaks at once, always
// gets its turn.
constexpr size_t kMaxSessions = 32;
constexpr size_t kMaxWaiting = 32;
constexpr uint64_t kHelloMs = uint64_t{tqnet::kHelloSeconds} * 1000;
constexpr size_t kMaxBindingsPerClient = 16;
constexpr int kBacklog = 16;
constexpr int kFramesPerRound = 64;

uint64_t NowMs() { return MonotonicMicroseconds() / 1000; }

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string Directory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The device's directory must be the user's own and closed to everybody
// else: the socket's own permissions are not honoured everywhere.
bool PrepareDirectory(const std::string& directory, std::string& error) {
  struct stat st {};
  if (lstat(directory.c_str(), &st) != 0) {
    if (errno != ENOENT || mkdir(directory.c_str(), 0700) != 0 ||
        lstat(directory.c_str(), &st) != 0) {
      error = "cannot make the device directory " + directory + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    error = "the device directory " + directory + " is not a directory";
    return false;
  }
  if (st.st_uid != geteuid()) {
    error = "the device directory " + directory + " belongs to another user";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    error = "the device directory " + directory + " is open to other users (it must be 0700)";
    return false;
  }
  return true;
}

bool SomebodyServes(const sockaddr_un& address) {
  FileDescriptor fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  return fd.ok() && connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

const char* KindName(uint16_t kind) {
  switch (kind) {
    case kStartCard: return "StartCard";
    case kStopCard: return "StopCard";
    case kMonitorReg: return "MonitorReg";
    case kMonitorRem: return "MonitorRem";
    default: return "?";
  }
}

// A UDP socket bound to the listen address's host on a port of its own;
// its port into `port`, or none.
FileDescriptor SessionSocket(const sockaddr_storage& listen, socklen_t length, uint16_t& port) {
  sockaddr_storage address = listen;
  if (address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(address).sin_port = 0;
  } else if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = 0;
  } else {
    return FileDescriptor();
  }
  FileDescriptor fd(socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  socklen_t bound_length = sizeof address;
  if (!fd.ok() || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &bound_length) != 0) {
    return FileDescriptor();
  }
  port = ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return fd;
}

bool PutPeer(const Peer& from, SessionPeer& to) {
  to.name = from.name;
  const sockaddr_storage& a = from.endpoint.address;
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    to.family = 4;
    to.port = ntohs(in.sin_port);
    std::memcpy(to.address.data(), &in.sin_addr, 4);
    return true;
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    to.family = 6;
    to.port = ntohs(in6.sin6_port);
    std::memcpy(to.address.data(), &in6.sin6_addr, 16);
    return true;
  }
  return false;
}

}  // namespace

struct DeviceServer::Client {
  FileDescriptor fd;
  pid_t pid = 0;
  bool session = false;
  uint32_t id = 0;
  uint32_t works_for = 0;   // the session an attached connection carries commands for
  uint64_t since_ms = 0;    // when the connection was made

  bool Waiting() const { return !session && works_for == 0; }
};

DeviceServer::DeviceServer(PacketRouter& router) : router_(router) {}
DeviceServer::~DeviceServer() { Close(); }

bool DeviceServer::Open(const DeviceSettings& settings, std::string& error) {
  settings_ = settings;
  sockaddr_un address;
  std::string temporary = settings.path + ".new" + std::to_string(getpid());
  sockaddr_un temporary_address;
  if (!MakeAddress(settings.path, address) || !MakeAddress(temporary, temporary_address)) {
    error = "the device path " + settings.path + " is too long for a socket";
    return false;
  }
  if (!PrepareDirectory(Directory(settings.path), error)) return false;
  struct stat st {};
  if (lstat(settings.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = settings.path + " exists and is not a socket";
      return false;
    }
    if (SomebodyServes(address)) {
      error = "another station daemon serves " + settings.path;
      return false;
    }
    // A socket left behind by a daemon that did not end cleanly: the
    // rename below replaces it.
  }
  listen_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_.ok()) {
    error = std::string("cannot make the device socket: ") + std::strerror(errno);
    return false;
  }
  unlink(temporary.c_str());
  mode_t old_mask = umask(0177);
  bool bound = bind(listen_.get(), reinterpret_cast<sockaddr*>(&temporary_address),
                    sizeof temporary_address) == 0;
  umask(old_mask);
  if (!bound || chmod(temporary.c_str(), 0600) != 0 || listen(listen_.get(), kBacklog) != 0) {
    error = "cannot make the device socket " + settings.path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    listen_.reset();
    return false;
  }
  temporary_path_ = temporary;
  return true;
}

bool DeviceServer::Publish(std::string& error) {
  struct stat st {};
  if (rename(temporary_path_.c_str(), settings_.path.c_str()) != 0 ||
      lstat(settings_.path.c_str(), &st) != 0) {
    error = "cannot make the device socket " + settings_.path + ": " + std::strerror(errno);
    unlink(temporary_path_.c_str());
    listen_.reset();
    return false;
  }
  socket_inode_ = st.st_ino;
  return true;
}

void DeviceServer::Close() {
  while (!clients_.empty()) Drop(*clients_.back(), nullptr);
  if (!listen_.ok()) return;
  listen_.reset();
  if (socket_inode_ == 0) unlink(temporary_path_.c_str());  // never published
  // Another daemon may have taken the path over meanwhile: remove only our
  // own socket.
  struct stat st {};
  if (lstat(settings_.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_ino == socket_inode_) {
    unlink(settings_.path.c_str());
  }
}

void DeviceServer::ClientFds(std::vector<int>& fds) const {
  fds.clear();
  for (const auto& c : clients_) fds.push_back(c->fd.get());
}

void DeviceServer::WatchClientsIn(int epoll, uint64_t tag) {
  client_set_ = epoll;
  client_tag_ = tag;
}

DeviceServer::Client* DeviceServer::Find(int fd) {
  for (auto& c : clients_) {
    if (c->fd.get() == fd) return c.get();
  }
  return nullptr;
}

void DeviceServer::Accept() {
  for (;;) {
    FileDescriptor fd(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.ok()) return;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != geteuid()) {
      Log("refused a client of user %ld", static_cast<long>(credentials.uid));
      continue;
    }
    if (Count(false) >= kMaxWaiting) {
      Client* oldest = nullptr;
      for (auto& c : clients_) {
        if (c->Waiting() && (oldest == nullptr || c->since_ms < oldest->since_ms)) oldest = c.get();
      }
      if (oldest != nullptr) {
        Log("let go a connection of process %ld: %zu connections wait without a hello",
            static_cast<long>(oldest->pid), kMaxWaiting);
        Refuse(*oldest, kLetGo);
      }
    }
    auto client = std::make_unique<Client>();
    client->fd = std::move(fd);
    client->pid = credentials.pid;
    client->since_ms = NowMs();
    if (client_set_ >= 0) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = client_tag_ + static_cast<uint64_t>(client->fd.get());
      if (epoll_ctl(client_set_, EPOLL_CTL_ADD, client->fd.get(), &e) != 0) {
        Log("let go a connection of process %ld: it cannot be watched (%s)", static_cast<long>(client->pid),
            std::strerror(errno));
        continue;
      }
    }
    clients_.push_back(std::move(client));
  }
}

size_t DeviceServer::Count(bool sessions) const {
  size_t n = 0;
  for (const auto& c : clients_) {
    if (sessions ? c->session : c->Waiting()) ++n;
  }
  return n;
}

void DeviceServer::Refuse(Client& client, uint16_t reason) {
  Frame refusal(kRefusal);
  refusal.Append16(reason);
  SendFrame(client.fd.get(), refusal, -1, MSG_DONTWAIT);
  Drop(client, nullptr);
}

void DeviceServer::LetGoLate() {
  uint64_t now = NowMs();
  for (bool again = true; again;) {
    again = false;
    for (auto& c : clients_) {
      if (c->Waiting() && now - c->since_ms >= kHelloMs) {
        Log("let go a connection of process %ld: no hello within %d s", static_cast<long>(c->pid),
            tqnet::kHelloSeconds);
        Refuse(*c, kLetGo);
        again = true;
        break;
      }
    }
  }
}

int DeviceServer::MsUntilLetGo() const {
  uint64_t now = NowMs();
  int soonest = -1;
  for (const auto& c : clients_) {
    if (!c->Waiting()) continue;
    uint64_t due = c->since_ms + kHelloMs;
    int ms = due <= now ? 0 : static_cast<int>(due - now);
    if (soonest < 0 || ms < soonest) soonest = ms;
  }
  return soonest;
}

void DeviceServer::Drop(Client& client, const char* why) {
  // A session's command connection ends with it.
  if (client.session) {
    for (;;) {
      auto attached = std::find_if(clients_.begin(), clients_.end(),
                                   [&](const auto& c) { return c->works_for == client.id; });
      if (attached == clients_.end()) break;
      Drop(**attached, nullptr);
    }
  }
  size_t before = bindings_.size();
  bindings_.erase(std::remove_if(bindings_.begin(), bindings_.end(),
                                 [&](const Binding& b) { return b.owner == &client; }),
                  bindings_.end());
  if (client.session) {
    Log("session %u of process %ld ended%s%s (%zu sockets removed)", client.id,
        static_cast<long>(client.pid), why != nullptr ? ": " : "", why != nullptr ? why : "",
        before - bindings_.size());
  } else if (why != nullptr) {
    // A connection let go for what it did is a client refused: the log
    // says whose and why.
    Log("let go a connection of process %ld: %s", static_cast<long>(client.pid), why);
  }
  if (desk_ != nullptr) desk_->Gone(client.fd.get());
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [&](const auto& c) { return c.get() == &client; }),
                 clients_.end());
}

void DeviceServer::Serve(int client_fd) {
  Client* client = Find(client_fd);
  if (client == nullptr) return;
  std::array<uint8_t, kMaxFrame> buffer;
  // A bounded round, as for datagrams: a client that sends without pause
  // cannot keep the others, the LAN and the tick waiting.
  for (int frame = 0; frame < kFramesPerRound; ++frame) {
    // A client has no descriptor to pass: a frame that carries one is
    // malformed.
    uint16_t type = 0;
    size_t size = 0;
    Received received = ReceiveFrame(client->fd.get(), buffer, type, size, MSG_DONTWAIT, false);
    if (received == Received::kNothing) return;
    if (received == Received::kEnded || received == Received::kFailed) {
      Drop(*client, received == Received::kEnded ? nullptr : std::strerror(errno));
      return;
    }
    if (received == Received::kMalformed) {
      Drop(*client, "malformed frame");
      return;
    }
    const uint8_t* payload = buffer.data() + kFrameHeadSize;
    switch (type) {
      case kHello:
        Hello(*client);
        break;
      case kStatus:
        Status(*client);
        break;
      case kCommand:
        Command(*client, payload, size);
        break;
      case kAttach:
        Attach(*client, payload, size);
        break;
      case kReport:
      case kPing:
        if (desk_ == nullptr) {
          Drop(*client, "unknown frame");
          return;
        }
        // An operator's connection needs no session; each request gives it
        // the idle time anew.
        client->since_ms = NowMs();
        desk_->Request(client->fd.get(), type, payload, size);
        break;
      default:
        Drop(*client, "unknown frame");
        return;
    }
    // Hello or attach may have dropped the client.
    client = Find(client_fd);
    if (client == nullptr) return;
  }
}

void DeviceServer::Hello(Client& client) {
  if (client.session || client.works_for != 0) {
    Drop(client, "a second hello");
    return;
  }
  if (Count(true) >= kMaxSessions) {
    Log("refused a session to process %ld: %zu sessions already", static_cast<long>(client.pid),
        kMaxSessions);
    Refuse(client, kTooManySessions);
    return;
  }
  client.session = true;
  client.id = next_session_++;
  if (next_session_ == 0) next_session_ = 1;
  Frame reply(kHelloReply);
  PutStatusInfo(reply, StatusInfo{settings_.state, settings_.tick_ms, client.id, settings_.station});
  // With a key the session sends and takes its datagrams itself: its own
  // socket, of which the daemon keeps no copy (it is gone with the
  // program), and what sealing needs.
  FileDescriptor udp;
  uint16_t port = 0;
  if (settings_.key != nullptr) {
    udp = SessionSocket(settings_.listen_address, settings_.listen_length, port);
    if (!udp.ok() || !PutSealing(reply, client.id)) {
      Log("cannot make a session socket: %s", std::strerror(errno));
      udp.reset();
    }
  }
  const int passed[] = {udp.ok() ? settings_.sequence_fd : -1, udp.get()};
  bool sent = SendFrameWith(client.fd.get(), reply, passed, 2, MSG_DONTWAIT);
  OPENSSL_cleanse(reply.bytes.data(), reply.bytes.size());
  if (!sent) {
    Drop(client, "hello not answered");
    return;
  }
  if (udp.ok()) {
    Log("session %u of process %ld started, its own socket on port %u", client.id,
        static_cast<long>(client.pid), port);
  } else {
    Log("session %u of process %ld started", client.id, static_cast<long>(client.pid));
  }
}

bool DeviceServer::PutSealing(Frame& reply, uint32_t session_id) {
  // Kept in static storage, not on the stack, and wiped after use.
  static SessionSealing sealing;
  sealing.key_size = settings_.key->size();
  std::memcpy(sealing.key.data(), settings_.key->data(), sealing.key_size);
  const FaultSettings& f = settings_.faults;
  sealing.drop_ppb = tqnet::Billionths(f.drop);
  sealing.duplicate_ppb = tqnet::Billionths(f.duplicate);
  sealing.delay_ms = f.delay_ms;
  sealing.jitter_ms = f.jitter_ms;
  sealing.seed = settings_.fault_seed + session_id;
  sealing.peer_count = 0;
  for (const Peer& peer : settings_.peers) {
    if (sealing.peer_count < kMaxSessionPeers && PutPeer(peer, sealing.peers[sealing.peer_count])) {
      ++sealing.peer_count;
    }
  }
  const bool put = PutSessionSealing(reply, sealing);
  OPENSSL_cleanse(sealing.key.data(), sealing.key.size());
  return put;
}

// A connection that carries the commands of a session of its process:
// at most one per session.
void DeviceServer::Attach(Client& client, const uint8_t* payload, size_t size) {
  if (size != 4 || client.session || client.works_for != 0) {
    Drop(client, "a malformed attach");
    return;
  }
  uint32_t id = GetLong(payload);
  Client* owner = nullptr;
  bool taken = false;
  for (auto& c : clients_) {
    if (c->session && c->id == id && c->pid == client.pid) owner = c.get();
    if (id != 0 && c->works_for == id) taken = true;
  }
  bool attached = owner != nullptr && !taken;
  if (attached) {
    client.works_for = id;
  } else {
    Log("refused to attach a connection of process %ld to session %u: %s", static_cast<long>(client.pid), id,
        owner == nullptr ? "no session of that process" : "the session has its command connection");
  }
  SendResult(client, attached ? kAccepted : kRefused);
}

void DeviceServer::Status(Client& client) {
  Frame reply(kStatusReply);
  PutStatusInfo(reply, StatusInfo{settings_.state, settings_.tick_ms, 0, settings_.station});
  SendFrame(client.fd.get(), reply, -1, MSG_DONTWAIT);
}

bool DeviceServer::SendResult(Client& client, int16_t result) {
  Frame reply(kResult);
  reply.Append16(static_cast<uint16_t>(result));
  return SendFrame(client.fd.get(), reply, -1, MSG_DONTWAIT);
}

// The session a registration is for: the asker's own (id 0), or a session
// of the same process named by its id (a command that came the one-shot
// way).
DeviceServer::Client* DeviceServer::SessionFor(Client& asker, uint32_t session_id) {
  if (session_id == 0) return asker.session ? &asker : nullptr;
  for (auto& c : clients_) {
    if (c->session && c->id == session_id && c->pid == asker.pid) return c.get();
  }
  return nullptr;
}

int16_t DeviceServer::Register(Client& asker, uint32_t session_id, const std::string& socket) {
  Client* owner = SessionFor(asker, session_id);
  if (owner == nullptr) {
    Log("socket %s refused to process %ld: no session %u of that process", socket.c_str(),
        static_cast<long>(asker.pid), session_id);
    return kRefused;
  }
  // "fserv" is the station's own file service.
  if (socket == kServiceSocket) {
    Log("socket %s refused to session %u: the station's own file service", socket.c_str(), owner->id);
    return kRefused;
  }
  size_t held = 0;
  for (const Binding& b : bindings_) {
    if (b.socket == socket) {
      if (b.owner == owner) return kAccepted;
      // With a key every session takes its replies on its session socket, so
      // several may hold a name; what comes through the daemon goes to the
      // latest.
      if (settings_.key != nullptr) continue;
      Log("socket %s refused to session %u: held by session %u", socket.c_str(), owner->id,
          b.owner->id);
      return kRefused;
    }
    if (b.owner == owner) ++held;
  }
  if (held >= kMaxBindingsPerClient) {
    Log("socket %s refused to session %u: it holds %zu sockets already", socket.c_str(), owner->id,
        kMaxBindingsPerClient);
    return kRefused;
  }
  bindings_.push_back(Binding{socket, owner});
  Log("socket %s registered by session %u", socket.c_str(), owner->id);
  return kAccepted;
}

int16_t DeviceServer::Remove(Client& asker, uint32_t session_id, const std::string& socket) {
  Client* owner = SessionFor(asker, session_id);
  if (owner == nullptr) return kAccepted;  // nothing of its is bound
  size_t before = bindings_.size();
  bindings_.erase(std::remove_if(bindings_.begin(), bindings_.end(),
                                 [&](const Binding& b) {
                                   return b.owner == owner && b.socket == socket;
                                 }),
                  bindings_.end());
  if (bindings_.size() != before) Log("socket %s removed by session %u", socket.c_str(), owner->id);
  return kAccepted;
}

void DeviceServer::Command(Client& client, const uint8_t* payload, size_t size) {
  ParsedCommand command;
  int16_t result = ParseCommand(payload, size, command);
  if (result == kAccepted) {
    switch (command.kind) {
      case kRegister:
        result = Register(client, command.session, command.socket);
        break;
      case kRemove:
        result = Remove(client, command.session, command.socket);
        break;
      case kSend: {
        Packet packet;
        packet.source_station = settings_.station;
        packet.destination_station = FieldText(command.header + kHeaderMachineOffset, kHeaderMachineSize);
        packet.destination_socket = FieldText(command.header + kHeaderDestSocketOffset, tq::kSocketNameSize);
        packet.source_socket = FieldText(command.header + kHeaderSourceSocketOffset, tq::kSocketNameSize);
        packet.message = command.message;
        packet.length = command.length;
        result = router_.Route(packet);
        break;
      }
      default:  // the card commands
        Log("%s accepted from process %ld (nothing to do)", KindName(command.kind),
            static_cast<long>(client.pid));
        break;
    }
  }
  if (!SendResult(client, result)) Log("process %ld does not take its results", static_cast<long>(client.pid));
}

DeviceServer::Delivery DeviceServer::Deliver(const Packet& packet) {
  // A packet no client could be shown is no client's fault: it is not
  // counted as one that did not keep up.
  if (packet.length > kMaxMessage || (packet.length > 0 && packet.message == nullptr)) {
    return Delivery::kMalformed;
  }
  Client* owner = nullptr;
  for (const Binding& b : bindings_) {
    if (b.socket == packet.destination_socket) owner = b.owner;
  }
  if (owner == nullptr) return Delivery::kUnbound;
  // The header a receiving routine sees: the length, the sending station
  // in the machine field, and both sockets.  The frame goes out gathered:
  // its head and header from here, the message from where it arrived.
  std::array<uint8_t, kFrameHeadSize + tq::kPacketHeaderSize> head{};
  PutWord(head.data(), kPacket);
  uint8_t* header = head.data() + kFrameHeadSize;
  PutWord(header + kHeaderLengthOffset, static_cast<uint16_t>(packet.length));
  PutField(header + kHeaderMachineOffset, kHeaderMachineSize, packet.source_station, true);
  PutField(header + kHeaderDestSocketOffset, tq::kSocketNameSize, packet.destination_socket, false);
  PutField(header + kHeaderSourceSocketOffset, tq::kSocketNameSize, packet.source_socket, false);
  std::array<iovec, 2> parts{{{head.data(), head.size()},
                              {const_cast<uint8_t*>(packet.message), packet.length}}};
  ssize_t n = SendGathered(owner->fd.get(), parts.data(), packet.length > 0 ? 2 : 1, MSG_DONTWAIT);
  return n == static_cast<ssize_t>(head.size() + packet.length) ? Delivery::kDelivered
                                                                 : Delivery::kBusy;
}

}  // namespace tq::station
