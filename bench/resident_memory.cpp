#include "bench/resident_memory.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace tq::bench
