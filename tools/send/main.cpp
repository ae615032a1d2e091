// tqsend [-f FILE] RECIPIENT...: sends a mail without a screen, for scripts
// and cron (docs/man/tqsend.1).
//
// The text comes from FILE or standard input, in the terminal's character
// set; TQPOST.CFG is found as tqpost finds it, and the station daemon too
// (TQNET_DEVICE, else the default device path).  Recipients are machine
// numbers or station names, several of them also as one comma-separated
// list, served in the order given by tqpost's own listing and upload, a
// failure at one not stopping the others.  One line per recipient on
// standard output; the exit status is that of the first recipient that did
// not get the mail (SendStatus), or says why nothing was sent.  Nothing is
// read from the terminal.  Ctrl-C stops the send as Esc stops tqpost's: the
// upload under way ends, the recipient's station publishes nothing of it,
// and the recipients after it are not tried.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "compose/deliver_mail.h"
#include "config/machine_table.h"
#include "frame/core/temp_files.h"
#include "lan/driver_attach.h"
#include "platform/program_exit.h"
#include "platform/text_converter.h"
#include "platform/tool_console.h"
#include "tools/reading/machine_names.h"
#include "tools/reading/terminal_text.h"
#include "tools/send/send.h"
#include "transfer/packets.h"
#include "wire/driver_status.h"

namespace tq {
namespace {

constexpr char kUsage[] =
    "usage: tqsend [-f FILE] RECIPIENT...\n"
    "Sends the text of FILE, else of standard input, as a mail to every RECIPIENT\n"
    "in turn: a machine number of TQPOST.CFG or a station name (several also as 2,3).\n";

ToolConsole* TheToolConsole = nullptr;

void OnInterrupt(int) {
  if (TheToolConsole != nullptr) TheToolConsole->Interrupt();
}

bool Stopped() { return TheToolConsole != nullptr && TheToolConsole->Interrupted(); }

void Complain(const std::string& text) {
  const std::string line = "tqsend: " + text + "\n";
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

struct Arguments {
  std::string file;  // empty: standard input
  std::vector<std::string> recipients;
  bool help = false;
};

bool ParseArguments(int argc, char** argv, Arguments& arguments) {
  opterr = 0;
  int option;
  while ((option = getopt(argc, argv, "+f:h")) != -1) {
    switch (option) {
      case 'f': arguments.file = optarg; break;
      case 'h': arguments.help = true; return true;
      default: return false;
    }
  }
  for (int i = optind; i < argc; ++i) {
    const std::string list = argv[i];
    size_t start = 0;
    for (;;) {
      const size_t comma = list.find(',', start);
      arguments.recipients.push_back(list.substr(start, comma == std::string::npos ? comma : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return !arguments.recipients.empty();
}

bool ReadDescriptor(int fd, std::string& input) {
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    input.append(chunk.data(), static_cast<size_t>(got));
  }
}

// The text as it was given; false (said why) when it cannot be had.
bool ReadInput(const std::string& file, std::string& input) {
  if (file.empty()) {
    // A terminal would wait for typing, and nothing may wait for a person.
    if (isatty(STDIN_FILENO)) {
      Complain("no text: give it with -f FILE or on standard input (a pipe or a file, not the terminal)");
      return false;
    }
    if (!ReadDescriptor(STDIN_FILENO, input)) {
      Complain(std::string("cannot read standard input: ") + std::strerror(errno));
      return false;
    }
    return true;
  }
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 || !ReadDescriptor(fd, input)) {
    Complain("cannot read " + CaretControls(file) + ": " + std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

// A line in the terminal's character set on standard output, at once.
void PrintLine(const std::string& sjis, bool utf8) {
  const std::string line = TextForTerminal(sjis, utf8) + "\n";
  WriteAll(STDOUT_FILENO, line.data(), line.size());
}

int Run(int argc, char** argv) {
  Arguments arguments;
  if (!ParseArguments(argc, argv, arguments)) {
    WriteAll(STDERR_FILENO, kUsage, sizeof kUsage - 1);
    return kSendUsage;
  }
  if (arguments.help) {
    WriteAll(STDOUT_FILENO, kUsage, sizeof kUsage - 1);
    return 0;
  }
  const bool utf8 = LocaleUsesUtf8();
  ToolConsole console(utf8, STDERR_FILENO);
  InstallConsole(&console);

  // Everything that can refuse the send is looked at before the LAN is.
  std::string input;
  if (!ReadInput(arguments.file, input)) return kSendUsage;
  std::string text;
  TextProblem problem;
  if (!ImportMailText(input, utf8, text, problem)) {
    Complain("the text cannot be sent: " + DescribeProblem(problem) + "; nothing sent");
    return kSendUsage;
  }
  if (text.empty()) {
    Complain("the text is empty; nothing sent");
    return kSendUsage;
  }

  if (!ReadMachineTable()) {
    Complain("TQPOST.CFG is missing or incomplete (see above); nothing sent");
    return kSendSetUp;
  }
  std::vector<int16_t> machines;
  TextConverter to_sjis(TextConverter::Direction::kUtf8ToCp932);
  for (const std::string& recipient : arguments.recipients) {
    std::string name = recipient;
    if (utf8) {
      name.clear();
      to_sjis.Convert(recipient.data(), recipient.size(), name);
      to_sjis.Flush(name);
    }
    const int16_t m = FindRecipient(name);
    if (m < 0) {
      Complain("'" + CaretControls(recipient) + "' is neither a machine number nor a station name of TQPOST.CFG; nothing sent");
      return kSendUsage;
    }
    machines.push_back(m);
  }

  DriverStatus status{};
  if (AttachLanDriver(status) != 0) {
    Complain("no station daemon answers (start tqnetd, or set TQNET_DEVICE to its device); nothing sent");
    return kSendSetUp;
  }
  if (DriverState(status) != kDriverRunning) {
    Complain("the station daemon reports the LAN as stopped; nothing sent");
    return kSendSetUp;
  }
  const std::string station = DriverStationNameText(status);
  const int16_t own = FindThisMachine(station);
  if (own < 0) {
    Complain("this station, " + TextForTerminal(station, utf8) + ", is not a machine of TQPOST.CFG; nothing sent");
    return kSendSetUp;
  }
  for (size_t i = 0; i < machines.size(); ++i) {
    if (machines[i] == own) {
      Complain("'" + CaretControls(arguments.recipients[i]) + "' is this station itself, which tqpost never sends to; nothing sent");
      return kSendUsage;
    }
  }

  const std::string mail_file = MakeOutgoingMailFile();
  if (mail_file.empty()) {
    Complain(std::string("cannot make a temporary file for the mail: ") + std::strerror(errno) + "; nothing sent");
    return kSendSetUp;
  }
  if (!WriteOutgoingMail(mail_file.c_str(), text, own)) {
    DeleteTempFile(mail_file.c_str());
    Complain("cannot write the mail file " + mail_file + "; nothing sent");
    return kSendSetUp;
  }

  // From here Ctrl-C is the Esc of the send; the other ending signals still
  // remove the mail file and end the program.
  TheToolConsole = &console;
  struct sigaction interrupt {};
  interrupt.sa_handler = OnInterrupt;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, nullptr);

  SendStatus first_failure = kSendAllDelivered;
  for (const int16_t m : machines) {
    const std::string name = MachineNameOf(m);
    const auto& path = MachineTable[static_cast<size_t>(m)].path;
    MailDelivery delivery;
    delivery.machine = name.c_str();
    delivery.mailbox_path = std::string_view(path.data(), strnlen(path.data(), path.size()));
    delivery.local_file = mail_file.c_str();
    const int16_t result = Stopped() ? kDeliveryAborted : DeliverToMachine(delivery, 1, Stopped);
    PrintLine(RecipientLine(name, result, delivery.remote.data()), utf8);
    if (result != 0 && first_failure == kSendAllDelivered) first_failure = StatusOfResult(result);
  }
  DeleteTempFile(mail_file.c_str());
  InstallConsole(nullptr);
  TheToolConsole = nullptr;
  return first_failure;
}

}  // namespace
}  // namespace tq

int main(int argc, char** argv) {
  tq::InstallExitHandler(tq::ThrowProgramExit);
  try {
    return tq::Run(argc, argv);
  } catch (const tq::ProgramExit&) {
    return tq::kSendSetUp;
  }
}
