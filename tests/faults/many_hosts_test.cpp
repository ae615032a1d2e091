// Sixteen stations on sixteen hosts, unsealed and sealed: each daemon (and each sender) in a
// network namespace of its own, joined by veth pairs to one bridge that
// lives in a namespace of its own too, so the host's network is not
// touched.  Addresses are from the benchmarking range 198.18.0.0/15, set
// inside the namespaces only.  Every station sends one mail to every other.
//
// Needs root and `ip netns`; skipped otherwise.  The namespaces are named
// after this process, removed at the end (also after a failure), and
// leftovers of runs that died are removed at the start.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/lan_fixture.h"
#include "tests/support/network_namespaces.h"

namespace tq::faults {
namespace {

using testing::NetworkNamespaces;

constexpr size_t kStations = 16;
constexpr int kPort = 47100;  // every station's, each in a namespace of its own

std::string Address(size_t k) { return "198.18.0." + std::to_string(k + 1); }

// The bridge ("sw") and station k's namespace, each station's eth0 a port
// of the bridge, with its address.
bool AddStation(NetworkNamespaces& namespaces, size_t k) {
  const std::string ns = std::to_string(k), port = "p" + std::to_string(k);
  return namespaces.Add(ns) && namespaces.Veth(ns, "eth0", "sw", port) && namespaces.Enslave("sw", port, "br0") &&
         namespaces.Up(ns, "eth0", Address(k) + "/24");
}

// The same LAN unsealed (every datagram through the daemons) and sealed
// (the programs' blocks from their session sockets, with the faults on
// those sockets too).
class ManyHosts : public ::testing::TestWithParam<bool> {
 protected:
  bool sealed() const { return GetParam(); }
};

TEST_P(ManyHosts, SixteenStationsInTheirOwnNamespacesSendToEveryOther) {
  if (TqnetdPath() == nullptr || TqsendPath() == nullptr) GTEST_SKIP() << "tqnetd and tqsend are not built";
  if (const std::string why = NetworkNamespaces::Unavailable(); !why.empty()) {
    GTEST_SKIP() << why << ": run as root with iproute2 to test 16 hosts";
  }
  NetworkNamespaces namespaces("tqfault-");
  if (!namespaces.Add("sw") || !namespaces.Bridge("sw", "br0")) {
    GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed)";
  }
  for (size_t k = 0; k < kStations; ++k) ASSERT_TRUE(AddStation(namespaces, k)) << "station " << k;

  std::vector<StationSetup> setups;
  for (size_t k = 0; k < kStations; ++k) {
    StationSetup setup;
    setup.name = "PC" + std::to_string(k + 1);
    setup.address = Address(k);
    setup.netns = namespaces.Name(std::to_string(k));
    setup.faults = {"--drop", "0.05", "--dup", "0.05", "--delay", "0:5", "--seed", std::to_string(900 + k)};
    setups.push_back(setup);
  }
  {
    StationSet lan(setups, 5, kPort, sealed());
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
    ExpectFaultsOnTheBlockPath(CountFaults(lan), sealed(), true);
  }
  namespaces.RemoveAll();
  EXPECT_FALSE(NetworkNamespaces::Exists(namespaces.Name("sw")));
}

INSTANTIATE_TEST_SUITE_P(Lan, ManyHosts, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Sealed" : "Unsealed"); });

}  // namespace
}  // namespace tq::faults
