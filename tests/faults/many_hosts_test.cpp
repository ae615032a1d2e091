// Sixteen stations on sixteen hosts: each daemon (and each sender) in a
// network namespace of its own, joined by veth pairs to one bridge that
// lives in a namespace of its own too, so the host's network is not
// touched.  Addresses are from the benchmarking range 198.18.0.0/15, set
// inside the namespaces only.  Every station sends one mail to every other.
//
// Needs root and `ip netns`; skipped otherwise.  The namespaces are named
// after this process, removed at the end (also after a failure), and
// leftovers of runs that died are removed at the start.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/lan_fixture.h"

namespace tq::faults {
namespace {

constexpr char kPrefix[] = "tqfault-";
constexpr size_t kStations = 16;
constexpr int kPort = 47100;

bool Quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The namespaces of this run: "tqfault-PID-sw" for the bridge and
// "tqfault-PID-K" for the stations.
class Namespaces {
 public:
  Namespaces() : base_(std::string(kPrefix) + std::to_string(getpid()) + "-") {}
  ~Namespaces() { RemoveAll(); }

  static void RemoveLeftovers() {
    DIR* dir = opendir("/run/netns");
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind(kPrefix, 0) != 0) continue;
      const long pid = std::strtol(name.c_str() + sizeof kPrefix - 1, nullptr, 10);
      if (pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : stale) Quietly("ip netns del " + name);
  }

  std::string Switch() const { return base_ + "sw"; }
  std::string Station(size_t k) const { return base_ + std::to_string(k); }
  static std::string Address(size_t k) { return "198.18.0." + std::to_string(k + 1); }

  // The bridge and the first station: false when namespaces cannot be made
  // here at all.
  bool Possible() {
    return Add(Switch()) && Quietly("ip -n " + Switch() + " link add br0 type bridge") &&
           Quietly("ip -n " + Switch() + " link set br0 up");
  }
  // Station k's namespace, its end of a veth pair, its address.
  bool AddStation(size_t k) {
    const std::string ns = Station(k), port = "p" + std::to_string(k);
    return Add(ns) && Quietly("ip -n " + ns + " link set lo up") &&
           Quietly("ip -n " + ns + " link add eth0 type veth peer name " + port + " netns " + Switch()) &&
           Quietly("ip -n " + Switch() + " link set " + port + " master br0") &&
           Quietly("ip -n " + Switch() + " link set " + port + " up") &&
           Quietly("ip -n " + ns + " addr add " + Address(k) + "/24 dev eth0") &&
           Quietly("ip -n " + ns + " link set eth0 up");
  }

  void RemoveAll() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) Quietly("ip netns del " + *it);
    made_.clear();
  }

 private:
  bool Add(const std::string& name) {
    if (!Quietly("ip netns add " + name)) return false;
    made_.push_back(name);
    return true;
  }
  std::string base_;
  std::vector<std::string> made_;
};

TEST(ManyHosts, SixteenStationsInTheirOwnNamespacesSendToEveryOther) {
  if (TqnetdPath() == nullptr || TqsendPath() == nullptr) GTEST_SKIP() << "tqnetd and tqsend are not built";
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root: run as root to test 16 hosts";
  if (!Quietly("ip netns list")) GTEST_SKIP() << "`ip netns` is not available (iproute2)";
  Namespaces::RemoveLeftovers();
  Namespaces namespaces;
  if (!namespaces.Possible()) GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed)";
  for (size_t k = 0; k < kStations; ++k) ASSERT_TRUE(namespaces.AddStation(k)) << "station " << k;

  std::vector<StationSetup> setups;
  for (size_t k = 0; k < kStations; ++k) {
    StationSetup setup;
    setup.name = "PC" + std::to_string(k + 1);
    setup.address = Namespaces::Address(k);
    setup.netns = namespaces.Station(k);
    setup.faults = {"--drop", "0.05", "--dup", "0.05", "--delay", "0:5", "--seed", std::to_string(900 + k)};
    setups.push_back(setup);
  }
  {
    StationSet lan(setups, 5, kPort);
    ASSERT_TRUE(lan.StartAll());

    // One mail from every station to every other, 0 to 6 KiB.
    std::vector<MailSet> to(kStations);
    std::vector<std::vector<std::string>> files(kStations * kStations);
    std::mt19937_64 random(4242);
    for (size_t from = 0; from < kStations; ++from) {
      for (size_t recipient = 0; recipient < kStations; ++recipient) {
        if (from == recipient) continue;
        const std::string path = lan.WorkDir(from) + "/to" + std::to_string(recipient);
        to[recipient].Add(path, random() % 6145, random());
        files[from * kStations + recipient].push_back(path);
      }
    }
    // Each station sends to the others in turn (one sender at a time holds
    // its socket "file"); all stations at once.
    std::vector<std::vector<SendRun>> runs(kStations, std::vector<SendRun>(kStations));
    std::vector<std::thread> senders;
    for (size_t from = 0; from < kStations; ++from) {
      senders.emplace_back([&, from] {
        for (size_t k = 1; k < kStations; ++k) {
          const size_t recipient = (from + k) % kStations;
          runs[from][recipient] = RunSender(lan, from, recipient, files[from * kStations + recipient], 5, 60);
        }
      });
    }
    for (std::thread& t : senders) t.join();
    for (size_t k = 0; k < kStations; ++k) lan.Stop(k);

    Tally all;
    for (size_t recipient = 0; recipient < kStations; ++recipient) {
      SCOPED_TRACE(lan.Name(recipient));
      std::map<std::string, SendResult> results;
      for (size_t from = 0; from < kStations; ++from) {
        if (from != recipient) Collect(runs[from][recipient], files[from * kStations + recipient], results);
      }
      const Tally t = Count(to[recipient], results, ReadMailbox(lan.Mailbox(recipient), to[recipient]));
      ExpectSound(t, nullptr);
      EXPECT_EQ(t.sent, kStations - 1);
      all.sent += t.sent;
      all.delivered += t.delivered;
      all.not_delivered += t.not_delivered;
      all.arrived += t.arrived;
      all.duplicated += t.duplicated;
      all.corrupted += t.corrupted;
      all.failed_but_arrived += t.failed_but_arrived;
    }
    std::printf("%s\n%s\n", Figures(all, nullptr).c_str(), FaultFigures(lan).c_str());
  }
  namespaces.RemoveAll();
  EXPECT_FALSE(Quietly("ip netns list | grep -q '^" + namespaces.Switch() + "'"));
}

}  // namespace
}  // namespace tq::faults
