// tqsend_files: sends ready files without a screen, for tests of delivery
// over a real LAN; built on tqsend's own delivery (tools/send/).
//
//   tqsend_files [--list-attempts N] STATION MAILBOX_PATH FILE...
//
// It reaches its station's daemon as tqpost does (TQNET_DEVICE, else the
// default device path), makes start-up's status query (AttachLanDriver), and
// then sends every FILE, as it stands, to STATION's mailbox at MAILBOX_PATH
// by DeliverToMachine: tqpost's own two steps, FindFreeMailName (the path
// check, the listing and the free mail name) and UploadMail.  No
// TQPOST.CFG is read.  One line per file on standard output:
//
//   FILE RESULT REMOTE_NAME
//
// RESULT is the delivery result (0 delivered); REMOTE_NAME is the name the
// upload wrote, or "-" when no free name was found and nothing was sent.  A
// mailbox path too long for a mail name gives 6 before anything is sent.  A
// listing that ended without an answer (8) has written nothing, so it may
// be made again, up to N times in all (1 unless given); a failed upload is
// never repeated, since its mail may have arrived all the same.
//
// Exit status: 0 when every file was delivered, 1 when one was not, 2 for a
// mistake on the command line or no running LAN.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compose/deliver_mail.h"
#include "lan/driver_attach.h"
#include "platform/console.h"
#include "platform/tool_console.h"
#include "tools/send/recipient_delivery.h"
#include "wire/driver_status.h"

namespace {

int Usage() {
  std::fputs("usage: tqsend_files [--list-attempts N] STATION MAILBOX_PATH FILE...\n", stderr);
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

  // No keyboard, and the upload's progress texts are not wanted: the result
  // line says it all.
  tq::ToolConsole console(false, STDERR_FILENO);
  tq::InstallConsole(&console);

  tq::DriverStatus status{};
  if (tq::AttachLanDriver(status) != 0) {
    std::fputs("tqsend_files: the LAN driver does not answer\n", stderr);
    return 2;
  }
  if (tq::DriverState(status) != tq::kDriverRunning) {
    std::fputs("tqsend_files: the LAN is stopped\n", stderr);
    return 2;
  }

  bool all_delivered = true;
  for (int i = next + 2; i < argc; ++i) {
    tq::MailDelivery delivery;
    delivery.machine = station;
    delivery.mailbox_path = path;
    delivery.local_file = argv[i];
    const int16_t result = tq::DeliverToMachine(delivery, list_attempts);
    // A name is chosen even when the upload then fails: it is the file the
    // upload wrote to.
    const std::string remote = delivery.remote[0] != '\0' ? delivery.remote.data() : "-";
    std::printf("%s %d %s\n", argv[i], result, remote.c_str());
    std::fflush(stdout);
    if (result != 0) all_delivered = false;
  }
  tq::InstallConsole(nullptr);
  return all_delivered ? 0 : 1;
}
