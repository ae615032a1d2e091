// The checks of the fault tests can fail: the watcher and the tally see a
// mail cut short, bytes of no mail, a mail changed under its name, and a
// mail twice.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include "tests/faults/lan_fixture.h"

namespace tq::faults {
namespace {

using testing::ScratchDir;
using testing::WaitFor;

// Puts a file in place whole, written under a name no check reads.
void Put(const std::string& path, const std::string& bytes) {
  const std::string temporary = path.substr(0, path.rfind('/') + 1) + ".writing";
  std::ofstream(temporary, std::ios::binary) << bytes;
  ::rename(temporary.c_str(), path.c_str());
}

TEST(FaultChecks, TheWatcherSeesWhatNoReaderMay) {
  ScratchDir dir;
  const std::string box = dir / "box";
  mkdir(box.c_str(), 0700);
  MailSet mails;
  const int long_mail = mails.Add(dir / "m0", 3000, 1);
  const int short_mail = mails.Add(dir / "m1", 10, 2);
  MailboxWatcher watcher(box, mails);

  Put(box + "/MLBOXFIL.000", mails.Content(long_mail).substr(0, 1500));
  EXPECT_TRUE(WaitFor([&] { return watcher.partial() > 0; }));
  Put(box + "/MLBOXFIL.001", "no mail of the set");
  EXPECT_TRUE(WaitFor([&] { return watcher.corrupted() > 0; }));
  Put(box + "/MLBOXFIL.002", mails.Content(short_mail));
  const uint64_t scans = watcher.scans();
  EXPECT_TRUE(WaitFor([&] { return watcher.scans() > scans + 1; }));
  Put(box + "/MLBOXFIL.002", mails.Content(long_mail));
  EXPECT_TRUE(WaitFor([&] { return watcher.changed() > 0; }));
  watcher.Stop();
  EXPECT_NE(watcher.Problems().find("MLBOXFIL.000: a mail cut short, 1500 bytes"), std::string::npos)
      << watcher.Problems();
}

TEST(FaultChecks, TheTallyCountsAMailTwiceAndFilesOfNoMail) {
  ScratchDir dir;
  const std::string box = dir / "box";
  mkdir(box.c_str(), 0700);
  MailSet mails;
  const int a = mails.Add(dir / "a", 2000, 1);
  const int b = mails.Add(dir / "b", 500, 2);
  const int c = mails.Add(dir / "c", 700, 3);
  Put(box + "/MLBOXFIL.000", mails.Content(a));
  Put(box + "/MLBOXFIL.001", mails.Content(a));
  Put(box + "/MLBOXFIL.002", mails.Content(b).substr(0, 100));
  Put(box + "/MLBOXFIL.003", mails.Content(c));
  std::map<std::string, SendResult> results{
      {dir / "a", {dir / "a", 0, box + "/MLBOXFIL.000"}},
      {dir / "b", {dir / "b", 0, box + "/MLBOXFIL.005"}},
      {dir / "c", {dir / "c", 8, box + "/MLBOXFIL.004"}}};
  const Tally t = Count(mails, results, ReadMailbox(box, mails));
  EXPECT_EQ(t.sent, 3u);
  EXPECT_EQ(t.delivered, 2u);
  EXPECT_EQ(t.not_delivered, 1u);
  EXPECT_EQ(t.arrived, 2u);
  EXPECT_EQ(t.duplicated, 1u);
  EXPECT_EQ(t.corrupted, 1u);
  EXPECT_EQ(t.failed_but_arrived, 1u);
  // a twice, b cut short and reported delivered though it did not arrive.
  EXPECT_EQ(t.faults.size(), 3u);
}

}  // namespace
}  // namespace tq::faults
