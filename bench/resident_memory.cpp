/*
 * Reads a live process's memory from /proc, and drives tqpost through one upload to take those
 * readings at its end. ResidentByMapping and MappedLibraries share one parser for the mapping
 * lines of smaps and maps. TqpostSealedUpload runs the program on a pseudo-terminal and types each
 * answer only after ReadUntil has seen the matching text, which Shown puts into the terminal's
 * encoding where it is Japanese. The readings must come while tqpost waits at its closing message,
 * because an exited process has no mappings left to read.
 */
#include "bench/resident_memory.h"

#include <iconv.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"

namespace tq::bench {
namespace {

// A mapping's header line of /proc/PID/smaps: "start-end perms offset dev
// inode [name]"; the name, or "" for none.
bool MappingName(const std::string& line, std::string& name) {
  // Tells a header from the attribute lines of smaps: "Rss: 132 kB" has no dash, and a line with
  // one must have only hex digits before it.
  size_t dash = line.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  for (size_t i = 0; i < dash; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  // Past the five fields.
  size_t at = 0;
  // Each pass skips the blanks and then one field. In "1000-2000 r-xp 0 08:02 77 /lib/a b.so" this
  // stops behind 77, and the rest is the name, its inner blank kept. A line that ends at the inode
  // is an unnamed mapping, still a header.
  for (int field = 0; field < 5; ++field) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) {
      name.clear();
      return true;
    }
    at = line.find(' ', at);
    if (at == std::string::npos) {
      name.clear();
      return true;
    }
  }
  at = line.find_first_not_of(' ', at);
  name = at == std::string::npos ? "" : line.substr(at);
  return true;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsSharedObject(const std::string& name) {
  // ".so" may stand anywhere, so that versioned names such as libc.so.6 count; the slash asks for
  // a path.
  return name.find(".so") != std::string::npos && name.find('/') != std::string::npos;
}

// Whether a file holds a byte string.
bool FileHolds(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file gives an empty string, and so the answer false.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(text) != std::string::npos;
}

// Reads the pseudo-terminal into `screen` until `text` is in it (true), the
// program has closed it, or `seconds` have passed.
bool ReadUntil(int master, std::string& screen, const std::string& text, double seconds) {
  double end = NowSeconds() + seconds;
  size_t from = screen.size();
  while (NowSeconds() < end) {
    // Starts one text length before the old end of the screen: with 500 bytes there and a text of
    // 8, at 492. A text split between the old and new output is found, while an earlier showing,
    // such as the first menu's prompt, does not count here.
    if (screen.find(text, from > text.size() ? from - text.size() : 0) != std::string::npos) return true;
    pollfd p{master, POLLIN, 0};
    // The short wait brings the loop back to its time limit even when the program prints nothing.
    if (poll(&p, 1, 20) > 0) {
      char buffer[4096];
      ssize_t n = read(master, buffer, sizeof buffer);
      // On Linux a read from the master fails once the program's side is closed, so an error means
      // the end as well.
      if (n <= 0) return false;
      screen.append(buffer, size_t(n));
    }
  }
  return screen.find(text) != std::string::npos;
}

// A Shift-JIS text as the terminal of `locale` is shown it: converted to
// UTF-8 in a UTF-8 locale, as the program's console does.
std::string Shown(const std::string& sjis, const std::string& locale) {
  if (locale.find("UTF-8") == std::string::npos && locale.find("utf8") == std::string::npos) return sjis;
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == iconv_t(-1)) return sjis;
  // Three bytes for each input byte are enough: a one-byte half-width katakana becomes three, a
  // two-byte kanji three. For two kanji, 12 bytes are set aside and the resize below cuts them to
  // the 6 used.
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

}  // namespace

std::string ResidentByMapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  if (!in) return "";
  std::map<std::string, long> kib;
  std::string line, group;
  // A header line sets the group, and the Rss line that follows it adds to that group.
  while (std::getline(in, line)) {
    std::string name;
    if (MappingName(line, name)) {
      if (name.empty() || name.rfind("[anon", 0) == 0) {
        group = "anon";
      } else if (name[0] == '[') {
        group = name;
      } else {
        // A file is mapped in several pieces; under its base name they add up to one entry.
        group = BaseName(name);
      }
      continue;
    }
    // strtol skips the blanks before the number and stops at " kB".
    if (line.rfind("Rss:", 0) == 0) kib[group] += std::strtol(line.c_str() + 4, nullptr, 10);
  }
  // The map is ordered by name, so sorting by size needs a copy.
  std::vector<std::pair<std::string, long>> sorted(kib.begin(), kib.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [name, size] : sorted) {
    if (size == 0) continue;
    if (!out.empty()) out += ", ";
    out += name + " " + std::to_string(size);
  }
  return out;
}

std::string MappedLibraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) return "";
  std::vector<std::string> libraries;
  std::string line, name;
  while (std::getline(in, line)) {
    if (!MappingName(line, name) || !IsSharedObject(name)) continue;
    std::string base = BaseName(name);
    // A library has a line for each of its segments; only the first adds the name.
    if (std::find(libraries.begin(), libraries.end(), base) == libraries.end()) libraries.push_back(base);
  }
  std::string out;
  bool mapped_crypto = false;
  for (const std::string& library : libraries) {
    if (!out.empty()) out += " ";
    out += library;
    mapped_crypto = mapped_crypto || library.rfind("libcrypto", 0) == 0;
  }
  if (!mapped_crypto) {
    // libcrypto's SHA-256 code carries its own name; linked in from the
    // static library it is in the executable.
    char exe[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
    // readlink writes no closing zero, so one is put at exe[n] before the path is used; the
    // buffer's spare byte makes room for it. If the link can't be read, the file is not searched
    // and the answer is "no libcrypto found".
    bool linked = n > 0 && (exe[n] = '\0', FileHolds(exe, "SHA256 block transform for x86"));
    out += linked ? "; libcrypto's SHA-256 linked into the executable" : "; no libcrypto found";
  }
  return out;
}

// A setup step that fails returns the result as it stands, with a peak of -1 and nothing
// delivered. The home directory must not exist yet, since mkdir fails on one that does.
ProgramMemory TqpostSealedUpload(const ProgramSetting& setting, size_t document_size) {
  ProgramMemory result;
  if (mkdir(setting.home.c_str(), 0700) != 0) return result;
  {
    FILE* cfg = std::fopen((setting.home + "/TQPOST.CFG").c_str(), "wb");
    if (cfg == nullptr) return result;
    std::fprintf(cfg, "EDITOR=true\r\nPAGGER=true\r\nM1=%s;%s\r\nM2=%s;%s\r\n", setting.own_name.c_str(),
                 setting.own_mailbox.c_str(), setting.other_name.c_str(), setting.other_mailbox.c_str());
    // Closed before the fork, so that the whole configuration is in the file when tqpost starts.
    std::fclose(cfg);
  }
  if (!WriteFileOfSize(setting.home + "/BIG.TXT", document_size)) return result;
  int master = -1;
  // The child gets the terminal as its standard input, output and error; the parent keeps the
  // master side.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return result;
  if (pid == 0) {
    // The child leaves by _exit, which does not flush the stdio buffers it inherited from the
    // parent a second time.
    if (chdir(setting.home.c_str()) != 0) _exit(127);
    setenv("TQNET_DEVICE", setting.device.c_str(), 1);
    setenv("TERM", "vt100", 1);
    setenv("LANG", setting.locale.c_str(), 1);
    setenv("LC_ALL", setting.locale.c_str(), 1);
    // The document and the recipient (machine 2) are given: choice 1 goes
    // straight to the send question.
    execl(setting.tqpost.c_str(), setting.tqpost.c_str(), "-fBIG.TXT", "2", static_cast<char*>(nullptr));
    _exit(127);
  }
  // "番号" of the menu's prompt; the send question's "(y/n)[Y]"; "何かキー"
  // of the closing message; "メール送信が終了しました。", a delivery's end.
  const std::string kPromptStart = Shown("\x94\xd4\x8d\x86", setting.locale);
  // Plain ASCII, the same bytes in either encoding, so it needs no conversion.
  const std::string kSendQuestionEnd = "(y/n)[Y]";
  const std::string kPressAnyKey = Shown("\x89\xbd\x82\xa9\x83L\x81[", setting.locale);
  const std::string kDeliveryDone = Shown(
      "\x83\x81\x81\x5b\x83\x8b\x91\x97\x90\x4d\x82\xaa\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42",
      setting.locale);
  std::string screen;
  bool at_menu = ReadUntil(master, screen, kPromptStart, 10);
  // Each step runs only if the one before it succeeded, so no key is typed ahead of its question.
  // The upload itself gets 120 seconds.
  bool asked = at_menu && write(master, "1\r", 2) == 2 && ReadUntil(master, screen, kSendQuestionEnd, 10);
  bool ended = asked && write(master, "\r", 1) == 1 && ReadUntil(master, screen, kPressAnyKey, 120);
  if (ended) {
    // The key prompt alone does not show success; the delivery text must be on the screen too.
    result.delivered = screen.find(kDeliveryDone) != std::string::npos;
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
    // The key closes the message and brings the menu back, where "0" quits.
    [[maybe_unused]] ssize_t key = write(master, " ", 1);
    if (ReadUntil(master, screen, kPromptStart, 5)) {
      [[maybe_unused]] ssize_t typed = write(master, "0\r", 2);
    }
  }
  int status = 0;
  double quit_end = NowSeconds() + 3;
  // Keeps reading while it waits, because a program blocked on a full terminal could not exit.
  // After 3 seconds it is killed, and the second waitpid collects it.
  while (waitpid(pid, &status, WNOHANG) != pid) {
    char buffer[4096];
    pollfd p{master, POLLIN, 0};
    // Once the program's side is closed, poll returns at once and read fails; the sleep keeps the
    // loop from spinning.
    if (poll(&p, 1, 20) > 0 && read(master, buffer, sizeof buffer) <= 0) usleep(1000);
    if (NowSeconds() > quit_end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
  }
  // Closed only after the child is gone: closing the master earlier would hang up its terminal.
  close(master);
  return result;
}

}  // namespace tq::bench
