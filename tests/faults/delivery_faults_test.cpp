// Delivery over real station daemons under faults: loss, duplication and
// reordering of datagrams, concurrent senders, a recipient killed in the
// middle of an upload.  Every mail is a file of content no other mail has,
// so what arrives is known by its bytes alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/lan_fixture.h"

namespace tq::faults {
namespace {

using testing::WaitFor;

#define TQ_SKIP_UNLESS_PROGRAMS_BUILT()                                        \
  if (TqnetdPath() == nullptr || TqsendPath() == nullptr)                      \
  GTEST_SKIP() << "tqnetd and tqsend are not built in this tree"

// The base of the daemons' seeds: TQ_FAULT_SEED repeats a run.
uint64_t BaseSeed() {
  const char* text = std::getenv("TQ_FAULT_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 20240611;
}

std::vector<std::string> Faults(const std::string& drop, const std::string& dup,
                                const std::string& delay, uint64_t seed) {
  return {"--drop", drop, "--dup", dup, "--delay", delay, "--seed", std::to_string(seed)};
}

// Every test runs on an unsealed LAN and on a sealed one (one LAN key):
// there a doubled datagram is dropped as a replay, a reordered one inside
// the window is taken, and a restarted recipient's peers ask it for its new
// epoch.
class DeliveryUnderFaults : public ::testing::TestWithParam<bool> {
 protected:
  bool sealed() const { return GetParam(); }
};

// Eight senders of 25 mails each to one station, every link losing a fifth
// of its datagrams, doubling a tenth and delaying each by 0 to 30 ms, while
// a reader goes through the recipient's mailbox the whole time.  A listing
// left unanswered is made again (nothing was written); a failed upload is
// not repeated.
TEST_P(DeliveryUnderFaults, EightSendersThroughLossDuplicationAndJitter) {
  TQ_SKIP_UNLESS_PROGRAMS_BUILT();
  constexpr size_t kSenders = 8;
  constexpr size_t kMailsEach = 25;
  const uint64_t seed = BaseSeed();
  std::printf("fault seed base %llu (TQ_FAULT_SEED repeats it)\n", static_cast<unsigned long long>(seed));

  std::vector<StationSetup> setups{LocalStation("R", Faults("0.2", "0.1", "0:30", seed))};
  for (size_t k = 1; k <= kSenders; ++k) {
    setups.push_back(LocalStation("S" + std::to_string(k), Faults("0.2", "0.1", "0:30", seed + k)));
  }
  StationSet lan(setups, 5, 0, sealed());
  ASSERT_TRUE(lan.StartAll());

  // Sizes from a mail's 7-byte header to 20 KiB, every fourth mail an exact
  // number of blocks, and the edges of a block among the first sender's.
  MailSet mails;
  std::mt19937_64 random(seed);
  std::vector<std::vector<std::string>> files(kSenders);
  const std::vector<size_t> edges{7, 8, 1023, 1024, 1025, 2048, 20480};
  for (size_t k = 0; k < kSenders; ++k) {
    for (size_t j = 0; j < kMailsEach; ++j) {
      size_t size;
      if (k == 0 && j < edges.size()) {
        size = edges[j];
      } else if (j % 4 == 0) {
        size = 1024 * (1 + random() % 20);
      } else {
        size = 7 + random() % 20474;
      }
      const std::string path = lan.WorkDir(k + 1) + "/m" + std::to_string(j);
      mails.Add(path, size, random());
      files[k].push_back(path);
    }
  }

  MailboxWatcher watcher(lan.Mailbox(0), mails);
  std::vector<SendRun> runs(kSenders);
  std::vector<std::thread> senders;
  for (size_t k = 0; k < kSenders; ++k) {
    senders.emplace_back([&, k] { runs[k] = RunSender(lan, k + 1, 0, files[k], 5, 150); });
  }
  for (std::thread& t : senders) t.join();
  watcher.Stop();
  for (size_t k = 0; k < lan.Count(); ++k) lan.Stop(k);

  std::map<std::string, SendResult> results;
  for (size_t k = 0; k < kSenders; ++k) Collect(runs[k], files[k], results);
  const Tally t = Count(mails, results, ReadMailbox(lan.Mailbox(0), mails));
  std::printf("%s\n%s\n", Figures(t, &watcher).c_str(), FaultFigures(lan).c_str());
  ExpectSound(t, &watcher);
  ExpectFaultsOnTheBlockPath(CountFaults(lan), sealed(), true);
  EXPECT_EQ(t.sent, kSenders * kMailsEach);
  if (::testing::Test::HasFailure()) std::printf("%s", lan.Seeds().c_str());
}

// Two programs of one station (two terminals of one user) send at the same
// moment on a sealed LAN, each to a station of its own: each one's replies
// reach its own session socket, and both deliver every mail.  (Without a
// key the daemon gives "file" to one of them at a time and the other's
// sends end with 12.  To one recipient at once the two may choose the same
// free number, and the file service, which knows an upload by its station
// and name, makes the second wait.)
TEST(SealedLan, TwoProgramsOfOneStationSendAtOnce) {
  TQ_SKIP_UNLESS_PROGRAMS_BUILT();
  StationSet lan({LocalStation("S"), LocalStation("R1"), LocalStation("R2")}, 5, 0, true);
  ASSERT_TRUE(lan.StartAll());
  MailSet mails;
  std::vector<std::vector<std::string>> files(2);
  for (size_t k = 0; k < 2; ++k) {
    for (size_t j = 0; j < 6; ++j) {
      const std::string path = lan.WorkDir(0) + "/p" + std::to_string(k) + "m" + std::to_string(j);
      mails.Add(path, 1000 + 2500 * j + k, 77 + 10 * k + j);
      files[k].push_back(path);
    }
  }
  SendRun runs[2];
  std::thread first([&] { runs[0] = RunSender(lan, 0, 1, files[0], 5); });
  std::thread second([&] { runs[1] = RunSender(lan, 0, 2, files[1], 5); });
  first.join();
  second.join();
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(runs[k].exit_status, 0) << runs[k].output << lan.Log(0);
    std::map<std::string, SendResult> results;
    Collect(runs[k], files[k], results);
    const Tally t = Count(mails, results, ReadMailbox(lan.Mailbox(k + 1), mails));
    EXPECT_EQ(t.delivered, files[k].size()) << Figures(t, nullptr);
    EXPECT_EQ(t.arrived, files[k].size()) << Figures(t, nullptr);
    EXPECT_EQ(t.duplicated, 0u) << Figures(t, nullptr);
    EXPECT_EQ(t.corrupted, 0u) << Figures(t, nullptr);
  }
}

// Two programs of one station send to the same recipient at the same
// moment, round after round, on a sealed LAN: both list before either has
// staged a block, and each listing holds the number it leaves lowest for
// its own program, so the two choose two numbers and both mails arrive.
TEST(SealedLan, TwoProgramsOfOneStationSendToOneRecipientAtOnce) {
  TQ_SKIP_UNLESS_PROGRAMS_BUILT();
  StationSet lan({LocalStation("S"), LocalStation("R")}, 5, 0, true);
  ASSERT_TRUE(lan.StartAll());
  constexpr size_t kRounds = 10;
  MailSet mails;
  std::vector<std::string> files[2];
  for (size_t round = 0; round < kRounds; ++round) {
    for (size_t k = 0; k < 2; ++k) {
      files[k].push_back(lan.WorkDir(0) + "/r" + std::to_string(round) + "p" + std::to_string(k));
      mails.Add(files[k].back(), 100 * 1024 + 37 * k, 500 + 2 * round + k);
    }
  }
  std::map<std::string, SendResult> results;
  size_t rounds_both_delivered = 0;
  for (size_t round = 0; round < kRounds; ++round) {
    SendRun runs[2];
    std::atomic<int> ready{0};
    auto send = [&](size_t k) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      runs[k] = RunSender(lan, 0, 1, {files[k][round]}, 3, 60);
    };
    std::thread first(send, 0), second(send, 1);
    first.join();
    second.join();
    for (size_t k = 0; k < 2; ++k) Collect(runs[k], {files[k][round]}, results);
    if (runs[0].exit_status == 0 && runs[1].exit_status == 0) ++rounds_both_delivered;
  }
  lan.Stop(0);
  lan.Stop(1);
  const Tally t = Count(mails, results, ReadMailbox(lan.Mailbox(1), mails));
  std::printf("%s\n", Figures(t, nullptr).c_str());
  ExpectSound(t, nullptr);
  EXPECT_EQ(rounds_both_delivered, kRounds) << lan.Log(1);
  EXPECT_EQ(t.delivered, 2 * kRounds);
  EXPECT_EQ(t.arrived, 2 * kRounds);
  EXPECT_EQ(t.renamed, 0u) << "each program's upload went to the number it chose";
}

// Two programs of one station send to one recipient at once through a link
// that delays each of their datagrams by 0 to 40 ms: the recipient takes
// both programs' datagrams out of one sequence of the station, in whatever
// order they come, and drops none of them as replayed or stale (nothing on
// the way doubles one).  A mail either arrives whole and is reported
// delivered, or is reported failed.
TEST(SealedLan, TwoProgramsOfOneStationThroughJitterLoseNoDatagramAsReplayed) {
  TQ_SKIP_UNLESS_PROGRAMS_BUILT();
  const uint64_t seed = BaseSeed() + 300;
  StationSet lan({LocalStation("R"), LocalStation("S", {"--delay", "0:40", "--seed", std::to_string(seed)})}, 5, 0,
                 true);
  ASSERT_TRUE(lan.StartAll());
  MailSet mails;
  std::vector<std::vector<std::string>> files(2);
  for (size_t k = 0; k < 2; ++k) {
    for (size_t j = 0; j < 8; ++j) {
      const std::string path = lan.WorkDir(1) + "/p" + std::to_string(k) + "m" + std::to_string(j);
      mails.Add(path, 6000 + 1500 * j + k, seed + 10 * k + j);
      files[k].push_back(path);
    }
  }
  MailboxWatcher watcher(lan.Mailbox(0), mails);
  SendRun runs[2];
  std::thread first([&] { runs[0] = RunSender(lan, 1, 0, files[0], 5); });
  std::thread second([&] { runs[1] = RunSender(lan, 1, 0, files[1], 5); });
  first.join();
  second.join();
  watcher.Stop();
  lan.Stop(0);
  lan.Stop(1);

  std::map<std::string, SendResult> results;
  for (size_t k = 0; k < 2; ++k) Collect(runs[k], files[k], results);
  const Tally t = Count(mails, results, ReadMailbox(lan.Mailbox(0), mails));
  std::printf("%s\n%s\n", Figures(t, &watcher).c_str(), FaultFigures(lan).c_str());
  ExpectSound(t, &watcher);
  EXPECT_GT(t.delivered, files[0].size()) << Figures(t, nullptr);
  // The delays were on the sessions' own datagrams, the block path.
  EXPECT_GT(CountFaults(lan).session_datagrams, 100u) << FaultFigures(lan);
  const std::string log = lan.Log(0);
  const size_t stop = log.rfind("stopping on signal");
  ASSERT_NE(stop, std::string::npos) << log;
  const std::string stopped = log.substr(stop, log.find('\n', stop) - stop);
  EXPECT_EQ(stopped.find("replayed"), std::string::npos) << stopped;
  EXPECT_EQ(stopped.find("stale"), std::string::npos) << stopped;
  if (::testing::Test::HasFailure()) std::printf("%s%s", lan.Seeds().c_str(), log.c_str());
}

// Half of all datagrams lost, both ways: a mail either arrives whole and is
// reported delivered, or the sender reports 8 or 5; never a part of a mail.
TEST_P(DeliveryUnderFaults, HalfOfAllDatagramsLost) {
  TQ_SKIP_UNLESS_PROGRAMS_BUILT();
  const uint64_t seed = BaseSeed() + 100;
  StationSet lan({LocalStation("R", Faults("0.5", "0", "0:2", seed)),
                  LocalStation("S", Faults("0.5", "0", "0:2", seed + 1))},
                 5, 0, sealed());
  ASSERT_TRUE(lan.StartAll());
  MailSet mails;
  std::vector<std::string> files;
  const size_t sizes[] = {7, 1500, 4096, 7000, 300, 3072};
  for (size_t j = 0; j < std::size(sizes); ++j) {
    files.push_back(lan.WorkDir(1) + "/m" + std::to_string(j));
    mails.Add(files.back(), sizes[j], seed * 31 + j);
  }
  MailboxWatcher watcher(lan.Mailbox(0), mails);
  SendRun run = RunSender(lan, 1, 0, files, 3, 150);
  watcher.Stop();
  lan.Stop(0);
  lan.Stop(1);

  std::map<std::string, SendResult> results;
  Collect(run, files, results);
  const Tally t = Count(mails, results, ReadMailbox(lan.Mailbox(0), mails));
  std::printf("%s\n%s\n", Figures(t, &watcher).c_str(), FaultFigures(lan).c_str());
  ExpectSound(t, &watcher);
  ExpectFaultsOnTheBlockPath(CountFaults(lan), sealed(), false);
  if (::testing::Test::HasFailure()) std::printf("%s", lan.Seeds().c_str());
}

// Names of staging files: an upload under way.
bool UploadUnderWay(const std::string& mailbox) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(mailbox, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".tqstage-", 0) == 0 && entry.file_size(ignored) >= 1024) return true;
  }
  return false;
}

// The recipient's daemon is killed three times while blocks of a mail are
// coming in, and started again soon after.  The mails published before each
// kill stay as they were; the interrupted upload goes on from the sender's
// repeats (or is reported failed); no reader ever sees a part of a mail.
TEST_P(DeliveryUnderFaults, RecipientKilledInTheMiddleOfAnUpload) {
  TQ_SKIP_UNLESS_PROGRAMS_BUILT();
  // The sender's datagrams wait 3 ms each, so that a mail of 20 blocks
  // takes long enough to be caught in the middle.
  StationSet lan({LocalStation("R"), LocalStation("S", {"--delay", "3", "--seed", "1"})}, 5, 0, sealed());
  ASSERT_TRUE(lan.StartAll());
  MailSet mails;
  std::vector<std::string> files;
  for (size_t j = 0; j < 8; ++j) {
    files.push_back(lan.WorkDir(1) + "/m" + std::to_string(j));
    mails.Add(files.back(), 16 * 1024 + j * 700, 7000 + j);
  }
  MailboxWatcher watcher(lan.Mailbox(0), mails);
  SendRun run;
  std::thread sender([&] { run = RunSender(lan, 1, 0, files, 5, 150); });

  size_t kills = 0;
  for (; kills < 3; ++kills) {
    const size_t published = ReadMailbox(lan.Mailbox(0), mails).files.size();
    // The next upload under way, past the first mail that came whole since
    // the last restart.
    if (!WaitFor([&] {
          return ReadMailbox(lan.Mailbox(0), mails).files.size() > published &&
                 UploadUnderWay(lan.Mailbox(0));
        }, 30)) {
      break;
    }
    lan.Kill(0);
    const MailboxContents before = ReadMailbox(lan.Mailbox(0), mails);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(lan.Start(0));
    const MailboxContents after = ReadMailbox(lan.Mailbox(0), mails);
    for (const auto& [name, id] : before.files) {
      EXPECT_EQ(after.files.count(name) ? after.files.at(name) : -2, id) << name << " changed over the restart";
    }
  }
  sender.join();
  watcher.Stop();
  lan.Stop(0);
  lan.Stop(1);
  EXPECT_EQ(kills, 3u) << "the uploads ended before the daemon could be killed three times";

  std::map<std::string, SendResult> results;
  Collect(run, files, results);
  const Tally t = Count(mails, results, ReadMailbox(lan.Mailbox(0), mails));
  std::printf("kills %zu; %s\n%s\n", kills, Figures(t, &watcher).c_str(), FaultFigures(lan).c_str());
  ExpectSound(t, &watcher);
  // The sender's delays were on the path its blocks took.
  const FaultCounts faults = CountFaults(lan);
  EXPECT_GT(sealed() ? faults.session_datagrams : faults.datagrams, 0u) << FaultFigures(lan);
  if (!sealed()) {
    EXPECT_EQ(faults.session_datagrams, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Lan, DeliveryUnderFaults, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Sealed" : "Unsealed"); });

}  // namespace
}  // namespace tq::faults
