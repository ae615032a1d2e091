/*
 * Turns operator requests into frames on the asking connection, and echo datagrams into answers or
 * finished probes. A report is answered within Request. A ping usually is not: Ping registers a
 * probe and sends the datagram, and the reply frame follows later from TakeEcho or, when time runs
 * out, from Expire, so the event loop has to call Expire when MsUntilDue says. The desk's peers,
 * the report's figures and the probes share one peer index, which holds because Start hands the
 * report the same list in the same order.
 */
#include "tqnetd/operator/operator_desk.h"

#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/host_clocks.h"
#include "wire/device_frames.h"
#include "tqnetd/operator/status_json.h"
#include "tqnetd/operator/status_text.h"

namespace tq::station {
namespace {

// Does not wait for a slow reader, which would hold up the caller, and MSG_NOSIGNAL turns a closed
// connection into an error instead of a SIGPIPE. A short count is reported as false, just like an
// error.
bool SendFrame(int fd, const tqnet::Frame& frame) {
  ssize_t n;
  do {
    n = send(fd, frame.bytes.data(), frame.size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(frame.size);
}

// The wall clock picks where the nonces start, so that a restarted daemon does not begin with the
// nonces of the run before. The product is formed first, then combined with the nanoseconds.
uint64_t Seed() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000007ull ^ static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

StationDesk::StationDesk(std::string station, std::string listen, std::vector<DeskPeer> peers, Send send,
                         std::function<size_t()> sessions)
    : station_(std::move(station)),
      listen_(std::move(listen)),
      peers_(std::move(peers)),
      send_(std::move(send)),
      sessions_(std::move(sessions)),
      echo_(Seed()) {}

void StationDesk::Start(bool sealed) {
  std::vector<std::pair<std::string, std::string>> peers;
  for (const DeskPeer& p : peers_) peers.emplace_back(p.name, p.address);
  report_.Start(StatusReport::Station{station_, listen_, sealed}, peers,
                MonotonicMicroseconds() / 1000);
}

// Compares names exactly and in table order; if a name stood twice, the first entry would win.
size_t StationDesk::PeerIndex(const std::string& name) const {
  for (size_t i = 0; i < peers_.size(); ++i) {
    if (peers_[i].name == name) return i;
  }
  return StatusReport::kNoPeer;
}

// The form byte is optional: a report request without payload gets the text form. Other frame
// types are passed over without an answer.
void StationDesk::Request(int fd, uint16_t type, const uint8_t* payload, size_t size) {
  if (type == kReport) {
    Report(fd, size >= 1 && payload[0] == kReportAsJson);
  } else if (type == kPing) {
    Ping(fd, payload, size);
  }
}

void StationDesk::Report(int fd, bool json) {
  const StatusFacts facts = report_.Facts(MonotonicMicroseconds() / 1000, sessions_());
  if (json) {
    // One line, in as many frames as it takes.
    const std::string text = StatusJson(facts) + "\n";
    // The pieces are cut by size alone and may split a character, so the reader has to join them
    // before it looks at the text.
    constexpr size_t kPiece = tqnet::kMaxFrame - tqnet::kFrameHeadSize;
    for (size_t at = 0; at < text.size(); at += kPiece) {
      tqnet::Frame frame(static_cast<tqnet::FrameType>(kReportText));
      frame.Append(text.data() + at, std::min(kPiece, text.size() - at));
      if (!SendFrame(fd, frame)) return;
    }
    SendFrame(fd, tqnet::Frame(static_cast<tqnet::FrameType>(kReportEnd)));
    return;
  }
  const std::vector<std::string> lines = StatusText(facts);
  tqnet::Frame frame(static_cast<tqnet::FrameType>(kReportText));
  for (const std::string& line : lines) {
    // The cut leaves room for the line end, so a line of any length fits into an empty frame. That
    // is why the Append after a full frame was sent needs no check.
    const std::string text = line.substr(0, tqnet::kMaxFrame - tqnet::kFrameHeadSize - 1) + "\n";
    if (!frame.Append(text.data(), text.size())) {
      if (!SendFrame(fd, frame)) return;
      frame = tqnet::Frame(static_cast<tqnet::FrameType>(kReportText));
      frame.Append(text.data(), text.size());
    }
  }
  // A frame holding only its head carries no text and is skipped; the end frame still goes out,
  // because the asker reads until it comes.
  if (frame.size > tqnet::kFrameHeadSize && !SendFrame(fd, frame)) return;
  SendFrame(fd, tqnet::Frame(static_cast<tqnet::FrameType>(kReportEnd)));
}

void StationDesk::PingReply(int fd, uint16_t result, uint16_t sequence, uint64_t round_trip_us, size_t peer) {
  tqnet::Frame frame(static_cast<tqnet::FrameType>(kPingReply));
  frame.Append16(result);
  frame.Append16(sequence);
  // The field has 32 bits, so longer times stay at 4,294,967,295 microseconds (about 71 minutes)
  // instead of wrapping to a small number.
  frame.Append32(static_cast<uint32_t>(std::min<uint64_t>(round_trip_us, UINT32_MAX)));
  uint8_t address[kPingAddressSize] = {};
  // For an index outside the table, such as kNoPeer, the address stays all zeros.
  if (peer < peers_.size()) {
    tqnet::PutField(address, sizeof address, peers_[peer].address, true);
  }
  frame.Append(address, sizeof address);
  SendFrame(fd, frame);
}

void StationDesk::Ping(int fd, const uint8_t* payload, size_t size) {
  if (size != kPingRequestSize) {
    PingReply(fd, kPingUnknownPeer, 0, 0, StatusReport::kNoPeer);
    return;
  }
  const uint16_t sequence = GetWord(payload + tqnet::kStationNameSize);
  const size_t peer = PeerIndex(tqnet::FieldText(payload, tqnet::kStationNameSize));
  if (peer == StatusReport::kNoPeer) {
    PingReply(fd, kPingUnknownPeer, sequence, 0, peer);
    return;
  }
  const uint64_t now = MonotonicMicroseconds();
  // The probe is registered before the datagram leaves, so a reply finds it however soon it comes.
  const std::optional<uint64_t> nonce = echo_.Begin(fd, peer, sequence, now);
  if (!nonce) {
    PingReply(fd, kPingBusy, sequence, 0, peer);
    return;
  }
  uint8_t message[kEchoMessageSize];
  // Low half first, the order TakeEcho reads: 0x1122334455667788 goes out as 0x55667788, then
  // 0x11223344.
  PutLong(message, static_cast<uint32_t>(*nonce));
  PutLong(message + 4, static_cast<uint32_t>(*nonce >> 32));
  Packet echo;
  echo.kind = kEchoRequest;
  echo.source_station = station_;
  echo.destination_station = peers_[peer].name;
  echo.message = message;
  echo.length = sizeof message;
  if (!send_(echo)) {
    // Frees the place at once; otherwise Expire would answer the same probe a second time.
    echo_.Forget(*nonce);
    PingReply(fd, kPingNotSent, sequence, 0, peer);
  }
}

// Sets why ahead of each check that can fail, so it means something only when the result is false.
// A reply that comes after the probe's time but before Expire has run still counts as answered.
bool StationDesk::TakeEcho(size_t peer, const Packet& packet, DropKind& why) {
  why = DropKind::kMalformed;
  if (packet.length != kEchoMessageSize || peer >= peers_.size()) return false;
  if (packet.kind == kEchoRequest) {
    why = DropKind::kOverBudget;
    if (!echo_.MayAnswer(peer, MonotonicMicroseconds() / 1000)) return false;
    Packet answer;
    answer.kind = kEchoReply;
    answer.source_station = station_;
    answer.destination_station = peers_[peer].name;
    // The nonce goes back byte for byte, so this side need not know how the asker laid it out.
    answer.message = packet.message;
    answer.length = packet.length;
    send_(answer);
    return true;
  }
  if (packet.kind != kEchoReply) return false;
  const uint64_t nonce =
      uint64_t{GetLong(packet.message)} | uint64_t{GetLong(packet.message + 4)} << 32;
  const std::optional<Echo::Probe> probe = echo_.Answered(peer, nonce);
  // Late, doubled, or for a probe whose asker has gone.
  why = DropKind::kUnasked;
  if (!probe) return false;
  const uint64_t round_trip = MonotonicMicroseconds() - probe->sent_us;
  report_.RoundTrip(peer, round_trip, MonotonicMicroseconds() / 1000);
  PingReply(probe->fd, kPingAnswered, probe->sequence, round_trip, peer);
  return true;
}

void StationDesk::Expire() {
  // The probes have left echo_ before they are answered here, so none is reported twice; expired_
  // is a member so that its memory is reused.
  echo_.Expired(MonotonicMicroseconds(), expired_);
  for (const Echo::Probe& p : expired_) PingReply(p.fd, kPingNoAnswer, p.sequence, 0, p.peer);
}

int StationDesk::MsUntilDue() const { return echo_.MsUntilDue(MonotonicMicroseconds()); }

}  // namespace tq::station
