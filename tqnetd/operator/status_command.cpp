/*
 * Runs the status and ping commands as a client of the device socket. RunOperatorCommand reads the
 * arguments completely before it connects, then hands over to Status or Ping, whose result becomes
 * the exit status. Status sends one request and gathers text frames until the end frame; Ping
 * sends one request at a time and waits for its answer before the next. Both go through NoDaemon
 * when the connection fails or an unexpected frame comes, and through Flushed to learn whether
 * their output was really written.
 */
#include "tqnetd/operator/status_command.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_owner.h"
#include "platform/device_socket.h"
#include "wire/device_frames.h"
#include "tqnetd/operator/operator_frames.h"

namespace tq::station {
namespace {

// The same value as for a usage mistake or an unknown peer, which leaves 1 to mean that ping ran
// and got no answer.
constexpr int kExitNoDaemon = 2;
constexpr int kExitUnwritten = 2;  // standard output took nothing more (a full disk)

// The daemon's answer to one request comes at once (a report) or within
// the probe's time, well inside the device's answer time.
static_assert(kPingSeconds < tqnet::kAnswerSeconds);

// Returns the exit status, so that a caller can report the mistake and leave in one statement.
int Usage(const char* why) {
  std::fprintf(stderr,
               "tqnetd: %s\nusage: tqnetd status [--json] [--device PATH]\n"
               "       tqnetd ping PEER [-c N] [--device PATH]\n",
               why);
  return 2;
}

// One frame: its type and payload size, or -1 (nothing came within the
// device's answer time, or the daemon went).
ssize_t Receive(int fd, std::array<uint8_t, tqnet::kMaxFrame>& buffer, uint16_t& type) {
  size_t size = 0;
  if (tqnet::ReceiveFrame(fd, buffer, type, size, 0, false) != tqnet::Received::kFrame) return -1;
  return static_cast<ssize_t>(size);
}

// Whether all written so far reached standard output; when not, one line
// on standard error says why.
bool Flushed() {
  // Cleared first, so that an old error is not blamed for the output. ferror also catches a write
  // that failed earlier, inside printf or fwrite; errno may then still be 0, and the message falls
  // back to EIO.
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  std::fprintf(stderr, "tqnetd: cannot write the output: %s\n",
               std::strerror(errno != 0 ? errno : EIO));
  return false;
}

int NoDaemon(const std::string& path) {
  const long owner = tqnet::OtherUserOfDevice(path);
  // Uid 0 is a real owner (root), so only a negative number means that no other user was found.
  if (owner >= 0) {
    std::fprintf(stderr,
                 "tqnetd: the device %s belongs to another user (uid %ld); a station daemon serves its own "
                 "user alone\n",
                 path.c_str(), owner);
  } else {
    std::fprintf(stderr, "tqnetd: no station daemon answers at %s\n", path.c_str());
  }
  return kExitNoDaemon;
}

int Status(const std::string& path, bool json) {
  const int fd = tqnet::ConnectDevice(path);
  tqnet::Frame request(static_cast<tqnet::FrameType>(kReport));
  if (json) {
    const uint8_t form = kReportAsJson;
    request.Append(&form, 1);
  }
  // The connection is checked first, so nothing is sent on a negative fd, and only an open one is
  // closed.
  if (fd < 0 || !tqnet::SendFrame(fd, request)) {
    if (fd >= 0) close(fd);
    return NoDaemon(path);
  }
  std::string text;
  std::array<uint8_t, tqnet::kMaxFrame> buffer;
  for (;;) {
    uint16_t type = 0;
    const ssize_t n = Receive(fd, buffer, type);
    // What was gathered so far is thrown away: standard output gets a report only after its end
    // frame, never half of one.
    if (n < 0 || (type != kReportText && type != kReportEnd)) {
      close(fd);
      return NoDaemon(path);
    }
    if (type == kReportEnd) break;
    text.append(reinterpret_cast<const char*>(buffer.data() + tqnet::kFrameHeadSize), static_cast<size_t>(n));
  }
  close(fd);
  // A daemon older than the JSON form answers every report for a person.
  if (json && (text.empty() || text[0] != '{')) {
    std::fprintf(stderr, "tqnetd: the daemon at %s gives no JSON report (an older tqnetd: restart it)\n",
                 path.c_str());
    return kExitNoDaemon;
  }
  // The result is not looked at here because a failed write leaves the stream's error flag set,
  // which Flushed checks.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return Flushed() ? 0 : kExitUnwritten;
}

int Ping(const std::string& path, const std::string& peer, int count) {
  const int fd = tqnet::ConnectDevice(path);
  if (fd < 0) return NoDaemon(path);
  using Clock = std::chrono::steady_clock;
  // A steady clock keeps the spacing of the probes and the total time right when the wall clock is
  // set.
  const auto start = Clock::now();
  int answered = 0, sent = 0;
  double least = 0, most = 0, sum = 0;
  std::array<uint8_t, tqnet::kMaxFrame> buffer;
  for (int sequence = 1; sequence <= count; ++sequence) {
    const auto probe_start = Clock::now();
    tqnet::Frame request(static_cast<tqnet::FrameType>(kPing));
    uint8_t name[tqnet::kStationNameSize] = {};
    tqnet::PutField(name, sizeof name, peer, true);
    request.Append(name, sizeof name);
    // Fits 16 bits, since RunOperatorCommand lets no count above 1000 through.
    request.Append16(static_cast<uint16_t>(sequence));
    uint16_t type = 0;
    if (!tqnet::SendFrame(fd, request)) {
      close(fd);
      return NoDaemon(path);
    }
    ssize_t n;
    // The size is tested before the sequence is read, so a short frame ends the loop instead of
    // being read past its payload. The sequence stands 2 bytes into the payload, after the result.
    do {
      n = Receive(fd, buffer, type);
      // Only the answer to this probe counts.
    } while (n >= static_cast<ssize_t>(kPingReplySize) && type == kPingReply &&
             GetWord(buffer.data() + tqnet::kFrameHeadSize + 2) != sequence);
    if (n < static_cast<ssize_t>(kPingReplySize) || type != kPingReply) {
      close(fd);
      return NoDaemon(path);
    }
    const uint8_t* reply = buffer.data() + tqnet::kFrameHeadSize;
    const uint16_t result = GetWord(reply);
    // The daemon sends microseconds: 1234 becomes 1.234 ms.
    const double ms = GetLong(reply + 4) / 1000.0;
    const std::string address = tqnet::FieldText(reply + 8, kPingAddressSize);
    // The daemon's peer table does not change while it runs, so an unknown name shows at the first
    // answer, before any heading is printed.
    if (sequence == 1) {
      if (result == kPingUnknownPeer) {
        std::fprintf(stderr, "tqnetd: %s is not a peer of this station\n", peer.c_str());
        close(fd);
        return 2;
      }
      std::printf("PING %s (%s)\n", peer.c_str(), address.c_str());
    }
    ++sent;
    switch (result) {
      case kPingAnswered:
        ++answered;
        // The first answer sets least outright, as its starting 0 would win every comparison.
        // Times of 2.5, 1.2 and 3.1 ms end as least 1.2, most 3.1 and sum 6.8, an average of
        // 2.267.
        least = answered == 1 ? ms : std::min(least, ms);
        most = std::max(most, ms);
        sum += ms;
        std::printf("answer from %s (%s): seq=%d time=%.3f ms\n", peer.c_str(), address.c_str(), sequence, ms);
        break;
      case kPingNoAnswer:
        std::printf("no answer from %s: seq=%d (within %d s)\n", peer.c_str(), sequence, kPingSeconds);
        break;
      case kPingBusy:
        std::printf("seq=%d not sent: too many probes under way on this station\n", sequence);
        break;
      default:
        std::printf("seq=%d not sent: the datagram could not be sent\n", sequence);
        break;
    }
    // Flushed after each probe, so that a reader on a pipe sees the line at once and a full disk
    // ends the run early.
    if (!Flushed()) {
      close(fd);
      return kExitUnwritten;
    }
    // Counted from this probe's start, not from its answer: after an answer in 30 ms the wait is
    // about 970 ms, and after a probe that used up its second there is next to none. The last
    // probe is not followed by a wait.
    if (sequence < count) std::this_thread::sleep_until(probe_start + std::chrono::seconds(1));
  }
  close(fd);
  const auto total_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::printf("--- %s ping statistics ---\n", peer.c_str());
  // Whole percent, rounded down: 1 answer to 3 probes gives 2 * 100 / 3 = 66. The average below is
  // divided only when there was an answer.
  std::printf("%d %s sent, %d answered, %d%% lost, time %lldms\n", sent, sent == 1 ? "probe" : "probes", answered,
              sent > 0 ? (sent - answered) * 100 / sent : 0, static_cast<long long>(total_ms));
  if (answered > 0) {
    std::printf("rtt min/avg/max = %.3f/%.3f/%.3f ms\n", least, sum / answered, most);
  }
  if (!Flushed()) return kExitUnwritten;
  return answered > 0 ? 0 : 1;
}

}  // namespace

bool IsOperatorCommand(int argc, const char* const* argv) {
  return argc >= 2 && (std::strcmp(argv[1], "status") == 0 || std::strcmp(argv[1], "ping") == 0);
}

// Reads argv[1] without a check, so it may be called only after IsOperatorCommand has said yes.
int RunOperatorCommand(int argc, const char* const* argv) {
  const bool ping = std::strcmp(argv[1], "ping") == 0;
  std::string device, peer;
  int count = 4;
  bool json = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it again as an argument of its own; false when the line ends here.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (arg == "--device") {
      if (!value(device) || device.empty()) return Usage("--device needs a path");
    } else if (arg.rfind("--device=", 0) == 0) {
      // 9 is the length of "--device=".
      device = arg.substr(9);
    } else if (!ping && arg == "--json") {
      json = true;
    } else if (ping && arg == "-c") {
      std::string n;
      // Digits alone and at most four of them, tested before atoi, so the number cannot overflow
      // and a sign or a blank is refused. "0500" passes as 500; "1001" fails on the range.
      if (!value(n) || n.empty() || n.size() > 4 || n.find_first_not_of("0123456789") != std::string::npos ||
          std::atoi(n.c_str()) < 1 || std::atoi(n.c_str()) > 1000) {
        return Usage("-c takes a count from 1 to 1000");
      }
      count = std::atoi(n.c_str());
    } else if (ping && peer.empty() && !arg.empty() && arg[0] != '-') {
      peer = arg;
    } else {
      return Usage(("unexpected argument '" + arg + "'").c_str());
    }
  }
  if (!ping) return Status(tqnet::DevicePath(device), json);
  if (peer.empty()) return Usage("ping needs the name of a peer");
  // The request's name field has kStationNameSize bytes and a name must be shorter, so a longer
  // one is answered here without asking the daemon.
  if (peer.size() >= tqnet::kStationNameSize) {
    std::fprintf(stderr, "tqnetd: %s is not a peer of this station\n", peer.c_str());
    return 2;
  }
  return Ping(tqnet::DevicePath(device), peer, count);
}

}  // namespace tq::station
