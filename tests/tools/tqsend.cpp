// tqsend: a sender without a screen, for tests of delivery over a real LAN.
//
//   tqsend [--list-attempts N] STATION MAILBOX_PATH FILE...
//
// It reaches its station's daemon as tqpost does (TQNET_DEVICE, else the
// default device path), makes the status query, and then for every FILE
// lists STATION's mailbox at MAILBOX_PATH and uploads the file under the
// free mail number chosen, through the same transfer operations as the
// delivery of tqpost.  One line per file on standard output:
//
//   FILE RESULT REMOTE_NAME
//
// RESULT is the delivery result (0 delivered); REMOTE_NAME is the name the
// upload wrote, or "-" when the listing failed and nothing was sent.  A
// listing that ended without an answer (8) has written nothing, so it may
// be made again, up to N times in all (1 unless given); a failed upload is
// never repeated, since its mail may have arrived all the same.
//
// Exit status: 0 when every file was delivered, 1 when one was not, 2 for a
// mistake on the command line or no running LAN.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lan/lan_call.h"
#include "lan/tick_counter.h"
#include "platform/console.h"
#include "transfer/packets.h"
#include "transfer/remote_listing.h"
#include "transfer/upload.h"

namespace {

// No keyboard, and the upload's progress texts are not wanted: the result
// line says it all.
class SilentConsole : public tq::Console {
 public:
  uint8_t ReadKey() override { return 0; }
  bool KeyWaiting() override { return false; }
  void WriteDirect(const char*, size_t) override {}
  void WriteStdout(const char*, size_t) override {}
};

int Usage() {
  std::fputs("usage: tqsend [--list-attempts N] STATION MAILBOX_PATH FILE...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int list_attempts = 1;
  int next = 1;
  if (next < argc && std::strcmp(argv[next], "--list-attempts") == 0) {
    if (next + 1 >= argc) return Usage();
    list_attempts = std::atoi(argv[next + 1]);
    if (list_attempts < 1 || list_attempts > 100) return Usage();
    next += 2;
  }
  if (argc - next < 3) return Usage();
  const char* station = argv[next];
  std::string path = argv[next + 1];
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
  const std::string pattern = path + "MLBOXFIL.*";

  SilentConsole console;
  tq::InstallConsole(&console);

  tq::DriverStatus status{};
  if (tq::LanCall(tq::kLanStatus, tq::FarAddressOf(status.data()), tq::FarAddress{}) != 0) {
    std::fputs("tqsend: the LAN driver does not answer\n", stderr);
    return 2;
  }
  tq::TickCounterAddress = tq::LoadFarAddress(&status[tq::kStatusTickCounterOffset]);
  if ((status[tq::kStatusStateOffset] | (status[tq::kStatusStateOffset + 1] << 8)) != 1) {
    std::fputs("tqsend: the LAN is stopped\n", stderr);
    return 2;
  }

  bool all_delivered = true;
  for (int i = next + 2; i < argc; ++i) {
    int16_t result = tq::kDeliveryTimedOut;
    for (int attempt = 0; attempt < list_attempts && result == tq::kDeliveryTimedOut; ++attempt) {
      result = tq::ListRemoteMailbox(station, pattern.c_str());
    }
    std::string remote = "-";
    if (result == 0) {
      char number[8];
      std::snprintf(number, sizeof number, "%03x", static_cast<unsigned>(tq::FreeMailboxNo));
      remote = path + "MLBOXFIL." + number;
      result = tq::UploadMailFile(station, argv[i], remote.c_str());
    }
    std::printf("%s %d %s\n", argv[i], result, remote.c_str());
    std::fflush(stdout);
    if (result != 0) all_delivered = false;
  }
  tq::InstallConsole(nullptr);
  return all_delivered ? 0 : 1;
}
