#include "bench/menu_send.h"

#include <iconv.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "bench/bench_support.h"
#include "bench/resident_memory.h"

extern char** environ;

namespace tq::bench {
namespace {

// Reads the pseudo-terminal into `screen` until `text` stands in it past
// `from`, and moves `from` past it (true); false when the program has
// closed it or `seconds` have passed.  Every byte is taken as it comes, so
// the moment of the answer is the moment the text arrived.
bool ReadUntil(int master, std::string& screen, size_t& from, const std::string& text, double seconds) {
  const double end = NowSeconds() + seconds;
  for (size_t searched = from;;) {
    const size_t at = screen.find(text, searched);
    if (at != std::string::npos) {
      from = at + text.size();
      return true;
    }
    if (NowSeconds() > end) return false;
    searched = std::max(from, screen.size() >= text.size() ? screen.size() - text.size() + 1 : 0);
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char buffer[4096];
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) return false;
      screen.append(buffer, size_t(n));
    }
  }
}

// A Shift-JIS text as the terminal of `locale` is shown it: converted to
// UTF-8 in a UTF-8 locale, as the program's console does.
std::string Shown(const std::string& sjis, const std::string& locale) {
  if (locale.find("UTF-8") == std::string::npos && locale.find("utf8") == std::string::npos) return sjis;
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == iconv_t(-1)) return sjis;
  std::string in = sjis, out(sjis.size() * 3, '\0');
  char* from = in.data();
  char* to = out.data();
  size_t left = in.size(), room = out.size();
  size_t done = iconv(cd, &from, &left, &to, &room);
  iconv_close(cd);
  if (done == size_t(-1)) return sjis;
  out.resize(out.size() - room);
  return out;
}

// This process's environment with the program's own settings on top,
// made before the fork: the child only changes directory and executes.
std::vector<std::string> ProgramEnvironment(const ProgramSetting& setting) {
  const std::vector<std::string> own = {"TQNET_DEVICE=" + setting.device, "TERM=vt100",
                                        "LANG=" + setting.locale, "LC_ALL=" + setting.locale};
  auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const std::string& o : own) replaced = replaced || name(*e) == name(o);
    if (!replaced) environment.push_back(*e);
  }
  environment.insert(environment.end(), own.begin(), own.end());
  return environment;
}

}  // namespace

bool PrepareProgramHome(const ProgramSetting& setting) {
  if (mkdir(setting.home.c_str(), 0700) != 0) return false;
  FILE* cfg = std::fopen((setting.home + "/TQPOST.CFG").c_str(), "wb");
  if (cfg == nullptr) return false;
  std::fprintf(cfg, "EDITOR=true\r\nPAGGER=true\r\nM1=%s;%s\r\nM2=%s;%s\r\n", setting.own_name.c_str(),
               setting.own_mailbox.c_str(), setting.other_name.c_str(), setting.other_mailbox.c_str());
  return std::fclose(cfg) == 0;
}

MenuSend SendFromMenu(const ProgramSetting& setting, const std::string& document) {
  MenuSend result;
  // The document and the recipient (machine 2) are given: choice 1 goes
  // straight to the send question.
  const std::string document_option = "-f" + document;
  std::vector<char*> argv{const_cast<char*>(setting.tqpost.c_str()), const_cast<char*>(document_option.c_str()),
                          const_cast<char*>("2"), nullptr};
  std::vector<std::string> environment = ProgramEnvironment(setting);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return result;
  if (pid == 0) {
    if (chdir(setting.home.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // "番号" of the menu's prompt; the send question's "(y/n)[Y]"; "へメール
  // 送信中です。" once the mail is composed and the recipient's mailbox
  // listed; "メール送信が終了しました。", a delivery's end; "何かキー" of the
  // closing message.
  const std::string kPromptStart = Shown("\x94\xd4\x8d\x86", setting.locale);
  const std::string kSendQuestionEnd = "(y/n)[Y]";
  const std::string kPressAnyKey = Shown("\x89\xbd\x82\xa9\x83L\x81[", setting.locale);
  const std::string kSending = Shown(
      "\x82\xd6\x83\x81\x81\x5b\x83\x8b\x91\x97\x90\x4d\x92\x86\x82\xc5\x82\xb7\x81\x42", setting.locale);
  const std::string kDeliveryDone = Shown(
      "\x83\x81\x81\x5b\x83\x8b\x91\x97\x90\x4d\x82\xaa\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42",
      setting.locale);
  std::string screen;
  size_t read_to = 0;
  const bool at_menu = ReadUntil(master, screen, read_to, kPromptStart, 10);
  const bool asked =
      at_menu && write(master, "1\r", 2) == 2 && ReadUntil(master, screen, read_to, kSendQuestionEnd, 10);
  const double enter = NowSeconds();
  const bool sending = asked && write(master, "\r", 1) == 1 && ReadUntil(master, screen, read_to, kSending, 60);
  const double composed = NowSeconds();
  result.delivered = sending && ReadUntil(master, screen, read_to, kDeliveryDone, 300);
  if (result.delivered) {
    result.seconds = NowSeconds() - enter;
    result.composing = composed - enter;
  }
  const bool ended = result.delivered && ReadUntil(master, screen, read_to, kPressAnyKey, 10);
  if (ended) {
    result.peak_kib = PeakResidentKiB(pid);
    result.mapped = MappedLibraries(pid);
    result.resident = ResidentByMapping(pid);
    if (const char* copy = std::getenv("TQ_BENCH_SMAPS")) {
      std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps", std::ios::binary);
      std::ofstream out(copy, std::ios::binary);
      out << smaps.rdbuf();
    }
  }
  if (!result.delivered && std::getenv("TQ_BENCH_DEBUG") != nullptr) {
    std::fprintf(stderr, "tqpost said: %s\n", screen.c_str());
  }
  if (ended) {
    [[maybe_unused]] ssize_t key = write(master, " ", 1);
    if (ReadUntil(master, screen, read_to, kPromptStart, 5)) {
      [[maybe_unused]] ssize_t typed = write(master, "0\r", 2);
    }
  }
  int status = 0;
  double quit_end = NowSeconds() + 3;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    char buffer[4096];
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0 && read(master, buffer, sizeof buffer) <= 0) usleep(1000);
    if (NowSeconds() > quit_end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
  }
  close(master);
  return result;
}

}  // namespace tq::bench
