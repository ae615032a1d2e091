// tqcat MAILFILE...: shows mail files as they lie in a mailbox, each as a
// few lines of its decoded header, a blank line and its text, on standard
// output in the terminal's character set:
//
//   Mail:   /srv/tq/pc01/MLBOXFIL.003
//   From:   PC02 (machine 2)
//   Date:   2024-05-01 12:34:56
//   Status: unread
//
//   (the text)
//
// The sender's name comes from TQPOST.CFG, found as tqpost finds it (the
// current directory, then PATH) and read without a word of its messages:
// without a whole file only the number is shown.  A blank line stands between two mails.  Exit status: 0 when
// every file was shown, 1 when one could not be (named on standard error),
// 2 for a usage mistake.
#include <unistd.h>

#include <cstring>
#include <string>

#include "config/machine_table.h"
#include "platform/program_exit.h"
#include "platform/text_converter.h"
#include "platform/tool_console.h"
#include "tools/reading/reading.h"

namespace tq {
namespace {

constexpr char kUsage[] = "usage: tqcat MAILFILE...\n";

bool Say(const std::string& text) { return WriteAll(STDOUT_FILENO, text.data(), text.size()); }

void Complain(const std::string& text) {
  const std::string line = "tqcat: " + text + "\n";
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

std::string SenderText(uint8_t sender, bool have_names, bool utf8) {
  const std::string number = std::to_string(static_cast<unsigned>(sender));
  const std::string name = MachineNameOf(sender);
  if (MachineDefined(sender)) return TextForTerminal(name, utf8) + " (machine " + number + ")";
  return "machine " + number + (have_names ? " (not in TQPOST.CFG)" : "");
}

// The header block and the text of one mail; false when it could not be
// read or written.
bool ShowMail(const char* path, bool first, bool have_names, bool utf8) {
  MailFileContents mail;
  const MailFileRead read = ReadMailFile(path, mail);
  const std::string shown_path = CaretControls(path);
  if (read != MailFileRead::kRead) {
    Complain(shown_path + " " + MailFileReadText(read));
    return false;
  }
  std::string block = first ? "" : "\n";
  block += "Mail:   " + shown_path + "\n";
  block += "From:   " + SenderText(mail.header.sender, have_names, utf8) + "\n";
  block += "Date:   " + StampText(mail.header.stamp) + "\n";
  block += std::string("Status: ") + (mail.header.read_flag == 0 ? "unread" : "read") + "\n\n";
  std::string text = TextForTerminal(mail.text, utf8);
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (!Say(block) || !Say(text)) {
    Complain("cannot write to standard output");
    return false;
  }
  return true;
}

int Run(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    Say(kUsage);
    return 0;
  }
  int first_file = 1;
  if (argc >= 2 && std::strcmp(argv[1], "--") == 0) first_file = 2;
  if (first_file >= argc || (first_file == 1 && argv[1][0] == '-' && argv[1][1] != '\0')) {
    WriteAll(STDERR_FILENO, kUsage, sizeof kUsage - 1);
    return 2;
  }
  const bool utf8 = LocaleUsesUtf8();
  ToolConsole console(utf8, -1);
  InstallConsole(&console);
  const bool have_names = ReadMachineTable();
  bool all_shown = true;
  bool shown_any = false;
  for (int i = first_file; i < argc; ++i) {
    if (ShowMail(argv[i], !shown_any, have_names, utf8)) {
      shown_any = true;
    } else {
      all_shown = false;
    }
  }
  InstallConsole(nullptr);
  return all_shown ? 0 : 1;
}

}  // namespace
}  // namespace tq

int main(int argc, char** argv) {
  tq::InstallExitHandler(tq::ThrowProgramExit);
  try {
    return tq::Run(argc, argv);
  } catch (const tq::ProgramExit&) {
    return 1;
  }
}
