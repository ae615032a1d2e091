// Delivery over real station daemons under faults: loss, duplication and
// reordering of datagrams, concurrent senders, a recipient killed in the
// middle of an upload.  Every mail is a file of content no other mail has,
// so what arrives is known by its bytes alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// What came of the mails of one test.
struct Tally {
  size_t sent = 0;
  size_t delivered = 0;      // result 0
  size_t not_delivered = 0;  // result 5 or 8
  size_t arrived = 0;        // mails found in the mailbox (each once)
  size_t duplicated = 0;     // mails found more than once
  size_t corrupted = 0;      // files that are no mail sent
  size_t failed_but_arrived = 0;
  std::vector<std::string> faults;  // what must never happen, for messages
};

// results: the tqsend line of every mail, by its file.
Tally Count(const MailSet& mails, const std::map<std::string, SendResult>& results,
            const MailboxContents& mailbox) {
  Tally t;
  t.sent = mails.Count();
  std::map<int, int> arrivals;
  for (const auto& [name, id] : mailbox.files) {
    if (id < 0) {
      ++t.corrupted;
      t.faults.push_back(name + " holds " + std::to_string(mailbox.unknown.at(name).size()) +
                         " bytes of no mail sent (" +
                         (mails.IsPrefixOfAMail(mailbox.unknown.at(name)) ? "a mail cut short" : "garbage") +
                         ")");
      continue;
    }
    ++arrivals[id];
  }
  for (size_t id = 0; id < mails.Count(); ++id) {
    const int n = arrivals.count(int(id)) ? arrivals[int(id)] : 0;
    if (n > 0) ++t.arrived;
    if (n > 1) {
      ++t.duplicated;
      t.faults.push_back(mails.Path(int(id)) + " arrived " + std::to_string(n) + " times");
    }
    auto r = results.find(mails.Path(int(id)));
    if (r == results.end()) {
      t.faults.push_back(mails.Path(int(id)) + " has no result line");
      continue;
    }
    const int result = r->second.result;
    if (result == 0) {
      ++t.delivered;
      if (n == 0) t.faults.push_back(mails.Path(int(id)) + " reported delivered but did not arrive");
    } else if (result == 5 || result == 8) {
      ++t.not_delivered;
      // An upload whose last answers were lost may have put the whole mail
      // in place all the same; never a part of it.
      if (n > 0) ++t.failed_but_arrived;
    } else {
      t.faults.push_back(mails.Path(int(id)) + " ended with result " + std::to_string(result));
    }
  }
  return t;
}

std::string Figures(const Tally& t, const MailboxWatcher& watcher) {
  char line[400];
  std::snprintf(line, sizeof line,
                "mails sent %zu, delivered %zu, not delivered %zu, arrived %zu, duplicated %zu, "
                "corrupted %zu, partial seen %llu (corrupted seen %llu, changed seen %llu, in %llu "
                "scans), not delivered but arrived whole %zu",
                t.sent, t.delivered, t.not_delivered, t.arrived, t.duplicated, t.corrupted,
                static_cast<unsigned long long>(watcher.partial()),
                static_cast<unsigned long long>(watcher.corrupted()),
                static_cast<unsigned long long>(watcher.changed()),
                static_cast<unsigned long long>(watcher.scans()), t.failed_but_arrived);
  return line;
}

// The fault figures that the daemons log when they stop.
std::string FaultFigures(const StationSet& lan) {
  unsigned long long datagrams = 0, dropped = 0, duplicated = 0;
  for (size_t k = 0; k < lan.Count(); ++k) {
    const std::string log = lan.Log(k);
    const size_t at = log.rfind("faults: ");
    unsigned long long d = 0, x = 0, u = 0;
    if (at != std::string::npos &&
        std::sscanf(log.c_str() + at, "faults: %llu datagrams, %llu dropped, %llu duplicated", &d, &x,
                    &u) == 3) {
      datagrams += d;
      dropped += x;
      duplicated += u;
    }
  }
  return "datagrams " + std::to_string(datagrams) + ", dropped " + std::to_string(dropped) +
         ", duplicated " + std::to_string(duplicated);
}

void ExpectSound(const Tally& t, const MailboxWatcher& watcher) {
  std::string faults;
  for (const std::string& f : t.faults) faults += f + "\n";
  EXPECT_TRUE(t.faults.empty()) << faults;
  EXPECT_EQ(t.duplicated, 0u);
  EXPECT_EQ(t.corrupted, 0u);
  EXPECT_EQ(watcher.partial() + watcher.corrupted() + watcher.changed(), 0u) << watcher.Problems();
  EXPECT_GT(watcher.scans(), 0u);
}

// Every sender's results, by file; the senders' runs must account for every
// file they were given.
void Collect(const SendRun& run, const std::vector<std::string>& files,
             std::map<std::string, SendResult>& results) {
  EXPECT_EQ(run.results.size(), files.size()) << run.output;
  bool all_delivered = true;
  for (const SendResult& r : run.results) {
    results[r.file] = r;
    if (r.result != 0) all_delivered = false;
  }
  EXPECT_EQ(run.exit_status, all_delivered && run.results.size() == files.size() ? 0 : 1) << run.output;
}

// Eight senders of 25 mails each to one station, every link losing a fifth
// of its datagrams, doubling a tenth and delaying each by 0 to 30 ms, while
// a reader goes through the recipient's mailbox the whole time.  A listing
// left unanswered is made again (nothing was written); a failed upload is
// not repeated.
TEST(DeliveryUnderFaults, EightSendersThroughLossDuplicationAndJitter) {
  TQ_SKIP_UNLESS_PROGRAMS_BUILT();
  constexpr size_t kSenders = 8;
  constexpr size_t kMailsEach = 25;
  const uint64_t seed = BaseSeed();
  std::printf("fault seed base %llu (TQ_FAULT_SEED repeats it)\n", static_cast<unsigned long long>(seed));

  std::vector<StationSpec> specs{LocalStation("R", Faults("0.2", "0.1", "0:30", seed))};
  for (size_t k = 1; k <= kSenders; ++k) {
    specs.push_back(LocalStation("S" + std::to_string(k), Faults("0.2", "0.1", "0:30", seed + k)));
  }
  StationSet lan(specs);
  ASSERT_TRUE(lan.StartAll());

  // Sizes from 0 to 20 KiB, every fourth mail an exact number of blocks,
  // and the edges of a block among the first sender's.
  MailSet mails;
  std::mt19937_64 random(seed);
  std::vector<std::vector<std::string>> files(kSenders);
  const std::vector<size_t> edges{0, 1, 1023, 1024, 1025, 2048, 20480};
  for (size_t k = 0; k < kSenders; ++k) {
    for (size_t j = 0; j < kMailsEach; ++j) {
      size_t size;
      if (k == 0 && j < edges.size()) {
        size = edges[j];
      } else if (j % 4 == 0) {
        size = 1024 * (1 + random() % 20);
      } else {
        size = 2 + random() % 20479;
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
  std::printf("%s\n%s\n", Figures(t, watcher).c_str(), FaultFigures(lan).c_str());
  ExpectSound(t, watcher);
  EXPECT_EQ(t.sent, kSenders * kMailsEach);
  EXPECT_EQ(t.arrived, t.delivered + t.failed_but_arrived);
  if (::testing::Test::HasFailure()) std::printf("%s", lan.Seeds().c_str());
}

// Half of all datagrams lost, both ways: a mail either arrives whole and is
// reported delivered, or the sender reports 8 or 5; never a part of a mail.
TEST(DeliveryUnderFaults, HalfOfAllDatagramsLost) {
  TQ_SKIP_UNLESS_PROGRAMS_BUILT();
  const uint64_t seed = BaseSeed() + 100;
  StationSet lan({LocalStation("R", Faults("0.5", "0", "0:2", seed)),
                  LocalStation("S", Faults("0.5", "0", "0:2", seed + 1))});
  ASSERT_TRUE(lan.StartAll());
  MailSet mails;
  std::vector<std::string> files;
  const size_t sizes[] = {0, 1500, 4096, 7000};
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
  std::printf("%s\n%s\n", Figures(t, watcher).c_str(), FaultFigures(lan).c_str());
  ExpectSound(t, watcher);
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
TEST(DeliveryUnderFaults, RecipientKilledInTheMiddleOfAnUpload) {
  TQ_SKIP_UNLESS_PROGRAMS_BUILT();
  // The sender's datagrams wait 3 ms each, so that a mail of 20 blocks
  // takes long enough to be caught in the middle.
  StationSet lan({LocalStation("R"), LocalStation("S", {"--delay", "3", "--seed", "1"})});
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
  std::printf("kills %zu; %s\n", kills, Figures(t, watcher).c_str());
  ExpectSound(t, watcher);
}

}  // namespace
}  // namespace tq::faults
