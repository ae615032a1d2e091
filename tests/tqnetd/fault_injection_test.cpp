// Faults on the datagrams a station sends: the settings, and what arrives
// at a socket of 127.0.0.1 when a link sends through the injector.
#include "tqnetd/fault_injection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/station_daemon.h"

namespace tq::station {
namespace {

using testing::ScratchDir;

// A UDP socket on 127.0.0.1 that the test reads.
class Receiver {
 public:
  Receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // Only so that a broken test cannot hang; nothing is timed.
    timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Receiver() { close(fd_); }
  Endpoint Address() const {
    Endpoint e;
    std::string error;
    ParseEndpoint("127.0.0.1:" + std::to_string(port_), e, error);
    return e;
  }
  // The first byte of the next datagram; -1 when none came.
  int Next() {
    uint8_t byte = 0;
    return recv(fd_, &byte, 1, 0) == 1 ? byte : -1;
  }
  // The same without waiting: -1 when none is there now.
  int TryNext() {
    uint8_t byte = 0;
    return recv(fd_, &byte, 1, MSG_DONTWAIT) == 1 ? byte : -1;
  }

 private:
  int fd_;
  int port_;
};

// A link of its own on a free port of 127.0.0.1.
struct Link {
  Link() {
    std::string error;
    EXPECT_TRUE(link.Adopt(testing::TakeHeldSocket(testing::FreeUdpPort()), error)) << error;
  }
  UdpLink link;
};

FaultSettings Settings(double drop, double duplicate, uint32_t delay, uint32_t jitter, uint64_t seed) {
  FaultSettings s;
  s.drop = drop;
  s.duplicate = duplicate;
  s.delay_ms = delay;
  s.jitter_ms = jitter;
  s.seed = seed;
  return s;
}

// Sends datagrams 0..count-1 (one byte each, the number) through faults;
// then a sentinel (255) straight from another link, so that everything the
// faults let through at once has arrived before it.  The bytes received
// before the sentinel.
std::vector<int> ThroughFaults(const FaultSettings& settings, int count) {
  Receiver receiver;
  Link faulty, plain;
  FaultInjector faults(faulty.link);
  std::string error;
  EXPECT_TRUE(faults.Open(settings, error)) << error;
  const Endpoint to = receiver.Address();
  for (int i = 0; i < count; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    EXPECT_TRUE(faults.Send(to, &byte, 1));
  }
  const uint8_t sentinel = 255;
  EXPECT_TRUE(plain.link.Send(to, &sentinel, 1));
  std::vector<int> got;
  for (int b = receiver.Next(); b != 255 && b >= 0; b = receiver.Next()) got.push_back(b);
  return got;
}

class FaultSettingsTest : public ::testing::Test {
 protected:
  bool Parse(std::vector<std::string> extra) {
    std::vector<std::string> args{"tqnetd", "--station", "PC01", "--listen", "127.0.0.1:4001",
                                  "--mailbox", dir.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    options = StationOptions{};
    error.clear();
    return ParseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
  }
  ScratchDir dir;
  StationOptions options;
  std::string error;
};

TEST_F(FaultSettingsTest, AcceptedValues) {
  ASSERT_TRUE(Parse({"--drop", "0.2", "--dup=1", "--delay", "0:30", "--seed", "18446744073709551615"})) << error;
  EXPECT_DOUBLE_EQ(options.faults.drop, 0.2);
  EXPECT_DOUBLE_EQ(options.faults.duplicate, 1.0);
  EXPECT_EQ(options.faults.delay_ms, 0u);
  EXPECT_EQ(options.faults.jitter_ms, 30u);
  ASSERT_TRUE(options.faults.seed.has_value());
  EXPECT_EQ(*options.faults.seed, 18446744073709551615ull);
  EXPECT_TRUE(options.faults.Active());

  ASSERT_TRUE(Parse({"--delay", "60000", "--drop", ".05"})) << error;
  EXPECT_EQ(options.faults.delay_ms, 60000u);
  EXPECT_EQ(options.faults.jitter_ms, 0u);
  EXPECT_DOUBLE_EQ(options.faults.drop, 0.05);
  EXPECT_FALSE(options.faults.seed.has_value());

  ASSERT_TRUE(Parse({"--drop", "0", "--dup", "0", "--delay", "0:0"})) << error;
  EXPECT_FALSE(options.faults.Active());
  ASSERT_TRUE(Parse({})) << error;
  EXPECT_FALSE(options.faults.Active());
}

TEST_F(FaultSettingsTest, RefusedValuesNameTheSetting) {
  struct Case {
    const char* option;
    const char* value;
  };
  for (const Case& c : {Case{"--drop", "1.5"}, Case{"--drop", "-0.1"}, Case{"--drop", "1e-1"},
                        Case{"--drop", "inf"}, Case{"--drop", ""}, Case{"--dup", "."}, Case{"--dup", "0.1.2"},
                        Case{"--delay", "5:"}, Case{"--delay", ":5"}, Case{"--delay", "60001"},
                        Case{"--delay", "1:2:3"}, Case{"--delay", "-1"}, Case{"--seed", "18446744073709551616"},
                        Case{"--seed", "-1"}, Case{"--seed", "12a"}, Case{"--seed", ""}}) {
    SCOPED_TRACE(std::string(c.option) + " " + c.value);
    EXPECT_FALSE(Parse({c.option, c.value}));
    EXPECT_NE(error.find(std::string(c.option).substr(2)), std::string::npos) << error;
  }
}

TEST_F(FaultSettingsTest, FromTheConfigurationFileAndTheCommandLineOverIt) {
  const std::string config = dir / "tqnetd.conf";
  std::ofstream(config) << "drop = 0.3\ndup = 0.1\r\ndelay = 2:4\nseed = 9\n";
  ASSERT_TRUE(Parse({"--config", config, "--drop", "0.1"})) << error;
  EXPECT_DOUBLE_EQ(options.faults.drop, 0.1);
  EXPECT_DOUBLE_EQ(options.faults.duplicate, 0.1);
  EXPECT_EQ(options.faults.delay_ms, 2u);
  EXPECT_EQ(options.faults.jitter_ms, 4u);
  EXPECT_EQ(options.faults.seed.value_or(0), 9u);
}

TEST(FaultInjector, WithoutFaultsEveryDatagramGoesOnceInOrder) {
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[size_t(i)] = i;
  EXPECT_EQ(ThroughFaults(FaultSettings{}, 20), expected);
}

TEST(FaultInjector, DropAllAndDoubleAll) {
  EXPECT_TRUE(ThroughFaults(Settings(1, 0, 0, 0, 1), 20).empty());
  EXPECT_EQ(ThroughFaults(Settings(0, 1, 0, 0, 1), 3), (std::vector<int>{0, 0, 1, 1, 2, 2}));
  // A dropped datagram is not doubled either.
  EXPECT_TRUE(ThroughFaults(Settings(1, 1, 0, 0, 1), 5).empty());
}

// The same seed drops the same datagrams; another seed others.
TEST(FaultInjector, TheSeedRepeatsTheRun) {
  const std::vector<int> first = ThroughFaults(Settings(0.5, 0.25, 0, 0, 42), 64);
  EXPECT_EQ(ThroughFaults(Settings(0.5, 0.25, 0, 0, 42), 64), first);
  EXPECT_NE(ThroughFaults(Settings(0.5, 0.25, 0, 0, 43), 64), first);
  // Some of each: a probability, not all or nothing.
  EXPECT_GT(first.size(), 0u);
  EXPECT_LT(std::set<int>(first.begin(), first.end()).size(), 64u);
  EXPECT_LT(std::set<int>(first.begin(), first.end()).size(), first.size());
}

// Delayed copies wait in the queue, not in Send: nothing has gone out when
// Send returns.  The event loop's timer then sends every copy once, in the
// order of their times (the delays come from the seed, the times also from
// the moment of each Send).
std::vector<int> ThroughDelays(uint64_t seed) {
  Receiver receiver;
  Link faulty, plain;
  FaultInjector faults(faulty.link);
  std::string error;
  EXPECT_TRUE(faults.Open(Settings(0, 0, 1, 20, seed), error)) << error;
  EXPECT_GE(faults.fd(), 0);
  const Endpoint to = receiver.Address();
  for (int i = 0; i < 32; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    EXPECT_TRUE(faults.Send(to, &byte, 1));
  }
  const uint8_t sentinel = 255;
  plain.link.Send(to, &sentinel, 1);
  EXPECT_EQ(receiver.Next(), 255) << "a delayed copy went out at once";
  std::vector<int> got;
  while (got.size() < 32) {
    pollfd due{faults.fd(), POLLIN, 0};
    if (poll(&due, 1, 5000) != 1) break;
    faults.SendDue();
    for (int b = receiver.TryNext(); b >= 0; b = receiver.TryNext()) got.push_back(b);
  }
  EXPECT_EQ(faults.figures().delayed, 32u);
  return got;
}

TEST(FaultInjector, DelayedCopiesGoOutFromTheTimerReordered) {
  const std::vector<int> got = ThroughDelays(7);
  std::vector<int> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> each(32);
  for (int i = 0; i < 32; ++i) each[size_t(i)] = i;
  EXPECT_EQ(sorted, each);  // every one once
  EXPECT_NE(got, each);     // but not in the order sent
}

}  // namespace
}  // namespace tq::station
