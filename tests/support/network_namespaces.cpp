/*
 * Builds test networks by running `ip` commands through the shell and judging each by its exit
 * status alone. The constructor clears leftovers of dead runs, Add makes namespaces and records
 * their names, and the other steps link and configure them by suffix. Both ends of a link need
 * their namespaces first, and Enslave needs its bridge. RemoveAll, also run by the destructor,
 * deletes what Add recorded.
 */
#include "tests/support/network_namespaces.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace tq::testing {
namespace {

// Runs a command of `ip`, its output thrown away; true when it succeeded.
bool Quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Removes the namespaces of `prefix` whose process is gone.
void RemoveLeftovers(const std::string& prefix) {
  DIR* dir = opendir("/run/netns");
  if (dir == nullptr) return;
  // Names are gathered first, so the directory does not change while it is being read.
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    // Parsing stops at the dash after the number: with prefix "tqfault-", "tqfault-1234-a" gives
    // 1234.
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    // Signal 0 only asks whether the process exists. Only ESRCH means it is gone; another error,
    // such as EPERM, leaves the namespace alone.
    if (pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : stale) Quietly("ip netns del " + name);
}

}  // namespace

NetworkNamespaces::NetworkNamespaces(std::string prefix)
    : prefix_(std::move(prefix)), base_(prefix_ + std::to_string(getpid()) + "-") {
  if (Unavailable().empty()) RemoveLeftovers(prefix_);
}

NetworkNamespaces::~NetworkNamespaces() { RemoveAll(); }

std::string NetworkNamespaces::Unavailable() {
  if (geteuid() != 0) return "network namespaces need root";
  if (!Quietly("ip netns list")) return "`ip netns` is not available (iproute2)";
  return "";
}

bool NetworkNamespaces::Add(const std::string& suffix) {
  const std::string name = Name(suffix);
  if (!Quietly("ip netns add " + name)) return false;
  // Recorded before the loopback step, so a namespace whose loopback fails to come up is still
  // removed.
  made_.push_back(name);
  return Quietly("ip -n " + name + " link set lo up");
}

bool NetworkNamespaces::Veth(const std::string& a, const std::string& link_a, const std::string& b,
                             const std::string& link_b) {
  return Quietly("ip -n " + Name(a) + " link add " + link_a + " type veth peer name " + link_b + " netns " +
                 Name(b));
}

bool NetworkNamespaces::Bridge(const std::string& ns, const std::string& bridge) {
  return Quietly("ip -n " + Name(ns) + " link add " + bridge + " type bridge") &&
         Quietly("ip -n " + Name(ns) + " link set " + bridge + " up");
}

bool NetworkNamespaces::Enslave(const std::string& ns, const std::string& link, const std::string& bridge) {
  return Quietly("ip -n " + Name(ns) + " link set " + link + " master " + bridge) && Up(ns, link);
}

bool NetworkNamespaces::Up(const std::string& ns, const std::string& link, const std::string& address) {
  return (address.empty() || Quietly("ip -n " + Name(ns) + " addr add " + address + " dev " + link)) &&
         Quietly("ip -n " + Name(ns) + " link set " + link + " up");
}

bool NetworkNamespaces::Exists(const std::string& name) {
  return Quietly("ip netns list | grep -q '^" + name + "\\b'");
}

void NetworkNamespaces::RemoveAll() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) Quietly("ip netns del " + *it);
  // Emptying the list lets the destructor run this again after an explicit call without deleting
  // anything twice.
  made_.clear();
}

}  // namespace tq::testing
