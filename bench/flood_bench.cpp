// tq_floodbench: a station daemon under a peer's flood of file-service
// requests, as a hostile or broken peer sends them.  Not part of the test run.
//
//   tq_floodbench --tqnetd PATH [--seconds N]
//
// 1. List flood: the peer sends first-batch list requests of a full mailbox
//    (4096 mails) as fast as it can while this process, a local program,
//    makes status round trips through the device (LanCall code 6).  Prints
//    the round trip's median and 99th percentile without and with the flood.
// 2. Staging flood: the peer begins an upload under every mail name and
//    grows them all block by block; prints what the staging holds then.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "lan/lan_call.h"
#include "platform/console.h"
#include "platform/far_address.h"
#include "platform/lan_device.h"
#include "tests/support/held_port.h"
#include "wire/station_datagram.h"
#include "transfer/packets.h"
#include "wire/mail_name.h"

namespace tq::bench {
namespace {

// The same number as the 0x1000 mail numbers the staging flood runs through.
constexpr int kFullMailbox = 4096;

// Builds one request message: a zeroed head with its fields filled in, then the data. The count is
// not taken from the data, so a write's caller must pass its block's size, while a list request
// passes the entries it wants and no data. A name too long for its field is cut and still ends in
// a zero byte.
std::vector<uint8_t> Request(uint16_t command, uint16_t count, uint32_t position, const std::string& name,
                             const std::vector<uint8_t>& data = {}, uint16_t mask = kListAttributeMask) {
  std::vector<uint8_t> m(kMessageHeadSize + data.size(), 0);
  PutWord(&m[kMsgCommandOffset], command);
  PutWord(&m[kMsgCountOffset], count);
  PutLong(&m[kMsgPositionOffset], position);
  std::snprintf(reinterpret_cast<char*>(&m[kMsgNameOffset]), kMsgNameSize, "%s", name.c_str());
  // One word of the head serves both commands: a write carries its open flags there and ignores
  // `mask`, a list request carries the attribute mask.
  PutWord(&m[kMsgFlagsOffset], command == kCommandWriteBlock ? kOpenFlags : mask);
  if (command == kCommandWriteBlock) PutWord(&m[kMsgPermissionOffset], kPermission);
  std::copy(data.begin(), data.end(), m.begin() + kMessageHeadSize);
  return m;
}

// Wraps a message as sent by PC09's "file" socket to PC02's "fserv". The two station names must
// agree with the --station and --peer arguments Run gives the daemon. The packet only points into
// `message`; the returned vector holds its own copy of the encoded bytes.
std::vector<uint8_t> Datagram(const std::vector<uint8_t>& message) {
  tqnet::Packet p;
  p.source_station = "PC09";
  p.destination_station = "PC02";
  p.destination_socket = "fserv";
  p.source_socket = "file";
  p.message = message.data();
  p.length = message.size();
  std::array<uint8_t, tqnet::kMaxDatagram> out;
  const size_t size = tqnet::EncodeDatagram(p, out);
  return std::vector<uint8_t>(out.begin(), out.begin() + size);
}

// Takes the values by copy, so the sort leaves the caller's samples in their order. The index is p
// times the count, cut to a whole number and held to the last sample: of 250 samples, 0.99 takes
// index 247, and 1.0 gives 250, held to 249, the maximum. With 100 samples or fewer the 99th
// percentile is the maximum too.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Status round trips for `seconds`, in milliseconds.
std::vector<double> RoundTrips(double seconds) {
  std::vector<double> trips;
  static DriverStatus record;
  const double end = NowSeconds() + seconds;
  while (NowSeconds() < end) {
    const double start = NowSeconds();
    record.fill(0);
    // A failed query ends the measurement, but the trips made so far are still returned.
    if (LanCall(kLanStatus, FarAddressOf(record.data()), FarAddress{}) != 0) {
      std::fprintf(stderr, "tq_floodbench: a status query failed\n");
      break;
    }
    trips.push_back((NowSeconds() - start) * 1000);
    // Outside the timed span; it holds the sampling below about 1000 queries a second.
    usleep(1000);
  }
  return trips;
}

// Both results are zeroed first, so a mailbox that can't be opened counts as empty. The bytes are
// the files' lengths, not the disk blocks they take.
void StagedFiles(const std::string& mailbox, size_t& files, uint64_t& bytes) {
  files = 0;
  bytes = 0;
  DIR* d = opendir(mailbox.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, ".tqstage-", 9) != 0) continue;
    struct stat st {};
    // A staging file can go away between the directory read and this call; it is then left out of
    // both sums.
    if (stat((mailbox + "/" + e->d_name).c_str(), &st) != 0) continue;
    ++files;
    bytes += uint64_t(st.st_size);
  }
  closedir(d);
}

int Run(const std::string& tqnetd, double seconds) {
  TempDir dir;
  const std::string mailbox = dir / "mb", device = dir / "device";
  mkdir(mailbox.c_str(), 0700);
  WriteMailFiles(mailbox, kFullMailbox);

  const int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length);
  const int peer_port = ntohs(address.sin_port);
  const int port = testing::FreeUdpPort();
  const pid_t daemon = Spawn({tqnetd, "--station", "PC02", "--listen", "127.0.0.1:" + std::to_string(port),
                              "--peer", "PC09=127.0.0.1:" + std::to_string(peer_port), "--mailbox", mailbox,
                              "--device", device},
                             dir / "log");
  for (int i = 0; i < 2500; ++i) {
    struct stat st {};
    if (stat(device.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) break;
    usleep(2000);
  }
  QuietConsole quiet;
  InstallConsole(&quiet);
  setenv("TQNET_DEVICE", device.c_str(), 1);

  sockaddr_in station{};
  station.sin_family = AF_INET;
  station.sin_port = htons(uint16_t(port));
  station.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::atomic<bool> flooding{false}, stop{false};
  std::atomic<uint64_t> sent{0}, answered{0};
  std::vector<uint8_t> flood_datagram;
  // The flooding peer: sends whatever flood_datagram holds, and counts the
  // answers.
  std::thread reader([&] {
    timeval limit{0, 100000};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::array<uint8_t, 4096> buffer;
    while (!stop) {
      if (recv(peer, buffer.data(), buffer.size(), 0) > 0) ++answered;
    }
  });
  std::vector<std::vector<uint8_t>> flood;
  std::thread sender([&] {
    size_t i = 0;
    while (!stop) {
      if (!flooding || flood.empty()) {
        usleep(1000);
        continue;
      }
      const auto& d = flood[i++ % flood.size()];
      if (sendto(peer, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&station), sizeof station) > 0) ++sent;
    }
  });

  const std::vector<double> idle = RoundTrips(seconds / 2);
  flood = {Datagram(Request(kCommandListDirectory, kListBatchEntries, 0, mailbox + "/" + kMailPattern))};
  flooding = true;
  const std::vector<double> listed = RoundTrips(seconds);
  flooding = false;
  const uint64_t list_sent = sent.exchange(0), list_answered = answered.exchange(0);

  // Later batches (position 1) under attribute masks that change from one
  // request to the next, as no listing asks for them.
  std::vector<std::vector<uint8_t>> later;
  for (uint16_t mask = 0; mask < 16; ++mask) {
    later.push_back(Datagram(Request(kCommandListDirectory, kListBatchEntries, 1, mailbox + "/" + kMailPattern, {},
                                     uint16_t(mask | 0x20))));
  }
  usleep(200000);
  flood = later;
  flooding = true;
  const std::vector<double> later_listed = RoundTrips(seconds);
  flooding = false;
  usleep(200000);
  const uint64_t later_sent = sent.exchange(0), later_answered = answered.exchange(0);

  // Staging flood: every name, and each grown by one block per round.
  std::vector<uint8_t> block(kBlockSize, 'x');
  usleep(200000);
  for (uint32_t round = 0; round < 64; ++round) {
    for (int number = 0; number < 0x1000; ++number) {
      const auto d = Datagram(
          Request(kCommandWriteBlock, kBlockSize, round * kBlockSize, mailbox + "/" + MailFileName(unsigned(number)), block));
      sendto(peer, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&station), sizeof station);
      ++sent;
      if (number % 64 == 0) usleep(500);
    }
  }
  usleep(500000);
  size_t staged_files = 0;
  uint64_t staged_bytes = 0;
  StagedFiles(mailbox, staged_files, staged_bytes);
  const uint64_t write_sent = sent.exchange(0), write_answered = answered.exchange(0);

  stop = true;
  sender.join();
  reader.join();
  Stop(daemon);
  close(peer);

  std::printf("status round trip, ms      median    p99    max   (samples)\n");
  std::printf("  no flood                %7.3f %7.3f %7.3f   (%zu)\n", Median(idle), Percentile(idle, 0.99),
              Percentile(idle, 1.0), idle.size());
  std::printf("  list flood, %d mails  %7.3f %7.3f %7.3f   (%zu)\n", kFullMailbox, Median(listed),
              Percentile(listed, 0.99), Percentile(listed, 1.0), listed.size());
  std::printf("  list requests sent %llu, answered %llu (%.0f/s)\n", (unsigned long long)list_sent,
              (unsigned long long)list_answered, double(list_answered) / seconds);
  std::printf("  later-batch flood       %7.3f %7.3f %7.3f   (%zu)\n", Median(later_listed),
              Percentile(later_listed, 0.99), Percentile(later_listed, 1.0), later_listed.size());
  std::printf("  later-batch requests sent %llu, answered %llu (%.0f/s)\n", (unsigned long long)later_sent,
              (unsigned long long)later_answered, double(later_answered) / seconds);
  std::printf("staging flood: %llu write requests (%llu answered), then %zu staged uploads holding %llu bytes\n",
              (unsigned long long)write_sent, (unsigned long long)write_answered, staged_files,
              (unsigned long long)staged_bytes);
  return 0;
}

}  // namespace
}  // namespace tq::bench

int main(int argc, char** argv) {
  std::string tqnetd;
  double seconds = 4;
  // Arguments are read in pairs: an unknown name is passed over with its value, and a last name
  // without a value is ignored. A --seconds that is no number reads as 0 and leads to the usage
  // message.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--tqnetd") == 0) tqnetd = argv[i + 1];
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  if (tqnetd.empty() || seconds <= 0) {
    std::fprintf(stderr, "usage: tq_floodbench --tqnetd PATH [--seconds N]\n");
    return 2;
  }
  return tq::bench::Run(tqnetd, seconds);
}
