#include "tqnetd/station.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/tqnet_protocol.h"
#include "transfer/packets.h"
#include "tqnetd/log.h"

namespace tq::station {

Station::Station(StationOptions options) : options_(std::move(options)), device_(*this) {}

Station::~Station() {
  device_.Close();
  if (signal_fd_ >= 0) close(signal_fd_);
}

bool Station::Start(std::string& error) {
  SetLogStation(options_.station);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0 ||
      (signal_fd_ = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK)) < 0) {
    error = std::string("cannot take the stop signals: ") + std::strerror(errno);
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!link_.Open(options_.listen, error)) return false;
  if (!faults_.Open(options_.faults, error)) return false;
  if (!tick_.Open(options_.tick_ms, error)) return false;
  file_service_ = std::make_unique<FileService>(options_.mailbox);
  DeviceSettings device;
  device.path = options_.device;
  device.station = options_.station;
  device.state = options_.stopped ? 0 : 1;
  device.tick_ms = static_cast<uint16_t>(options_.tick_ms);
  if (!device_.Open(device, error)) return false;
  Log("ready: listening on %s, %zu peers, device %s, tick %u ms%s", options_.listen.text.c_str(),
      options_.peers.size(), options_.device.c_str(), options_.tick_ms,
      options_.stopped ? ", LAN reported stopped" : "");
  if (faults_.Active()) {
    const FaultSettings& f = options_.faults;
    Log("faults on sent datagrams: drop %g, duplicate %g, delay %u+0..%u ms, seed %llu", f.drop,
        f.duplicate, f.delay_ms, f.jitter_ms, static_cast<unsigned long long>(faults_.seed()));
  }
  return true;
}

void Station::Run() {
  enum { kSignal, kTick, kLink, kListen, kFaults, kClients };
  for (;;) {
    std::vector<int> clients = device_.ClientFds();
    std::vector<pollfd> fds(kClients + clients.size());
    fds[kSignal] = {signal_fd_, POLLIN, 0};
    fds[kTick] = {tick_.fd(), POLLIN, 0};
    fds[kLink] = {link_.fd(), POLLIN, 0};
    fds[kListen] = {device_.listen_fd(), POLLIN, 0};
    fds[kFaults] = {faults_.fd(), POLLIN, 0};  // -1 (never ready) without delays
    for (size_t i = 0; i < clients.size(); ++i) fds[kClients + i] = {clients[i], POLLIN, 0};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Log("poll failed: %s", std::strerror(errno));
      break;
    }
    if (fds[kSignal].revents != 0) {
      signalfd_siginfo info{};
      [[maybe_unused]] ssize_t n = read(signal_fd_, &info, sizeof info);
      Log("stopping on signal %u (%llu packets dropped in all)", info.ssi_signo,
          static_cast<unsigned long long>(dropped_));
      if (faults_.Active()) {
        const FaultInjector::Figures& f = faults_.figures();
        Log("faults: %llu datagrams, %llu dropped, %llu duplicated, %llu copies delayed, %llu "
            "over the queue, %llu not sent",
            static_cast<unsigned long long>(f.datagrams), static_cast<unsigned long long>(f.dropped),
            static_cast<unsigned long long>(f.duplicated), static_cast<unsigned long long>(f.delayed),
            static_cast<unsigned long long>(f.overflowed), static_cast<unsigned long long>(f.failed));
      }
      break;
    }
    if (fds[kTick].revents != 0) {
      uint64_t ticks = tick_.Take();
      device_.CountDown(ticks);
      // Abandoned uploads are swept about once a minute even when no
      // request comes to do it.
      ticks_since_sweep_ += ticks;
      if (ticks_since_sweep_ * options_.tick_ms >= 60000) {
        ticks_since_sweep_ = 0;
        file_service_->Sweep();
      }
    }
    if (fds[kFaults].revents != 0) faults_.SendDue();
    if (fds[kLink].revents != 0) ReceiveDatagrams();
    for (size_t i = 0; i < clients.size(); ++i) {
      if (fds[kClients + i].revents != 0) device_.Serve(clients[i]);
    }
    if (fds[kListen].revents != 0) device_.Accept();
  }
  device_.Close();
}

int16_t Station::Route(const Packet& packet) {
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
  std::array<uint8_t, kMaxDatagram> datagram;
  size_t size = EncodeDatagram(packet, datagram);
  if (size == 0) return tqnet::kRefused;
  if (!faults_.Send(peer->endpoint, datagram.data(), size)) {
    Log("packet for %s not sent: %s", peer->name.c_str(), std::strerror(errno));
    return tqnet::kRefused;
  }
  return tqnet::kAccepted;
}

void Station::ReceiveDatagrams() {
  std::array<uint8_t, kMaxDatagram + 1> buffer;
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_length = 0;
    ssize_t n = link_.Receive(buffer.data(), kMaxDatagram, from, from_length);
    if (n < 0) return;
    Packet packet;
    if (!DecodeDatagram(buffer.data(), static_cast<size_t>(n), packet)) {
      Dropped("malformed datagram", nullptr);
      continue;
    }
    const Peer* peer = nullptr;
    for (const Peer& p : options_.peers) {
      if (p.name == packet.source_station) peer = &p;
    }
    // A datagram counts only when it comes from where its station is known
    // to be.
    if (peer == nullptr || !SameEndpoint(from, from_length, peer->endpoint)) {
      Dropped("datagram from an unknown station or address", nullptr);
      continue;
    }
    if (packet.destination_station != options_.station) {
      Dropped("datagram for another station", &packet);
      continue;
    }
    DeliverHere(packet);
  }
}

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
  }
}

// One request to the station's own file service, one reply packet to the
// requester's socket "file".
void Station::Serve(const Packet& request) {
  std::array<uint8_t, tqnet::kMaxMessage> reply;
  size_t length = file_service_->Handle(request.source_station.c_str(), request.message,
                                        request.length, reply.data(), reply.size());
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
  if (Route(answer) != tqnet::kAccepted) {
    Log("the file service's reply to %s was not sent", request.source_station.c_str());
  }
}

void Station::Dropped(const char* why, const Packet* packet) {
  ++dropped_;
  if (packet != nullptr) {
    Log("dropped a packet from %s:%s for %s:%s (%zu bytes): %s (%llu dropped)",
        packet->source_station.c_str(), packet->source_socket.c_str(),
        packet->destination_station.c_str(), packet->destination_socket.c_str(), packet->length,
        why, static_cast<unsigned long long>(dropped_));
  } else {
    Log("dropped: %s (%llu dropped)", why, static_cast<unsigned long long>(dropped_));
  }
}

}  // namespace tq::station
