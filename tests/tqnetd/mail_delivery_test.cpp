// Mail carried between two real station daemons by tests/tools/tqsend, as a
// sender sees it and as the recipient's daemon logs and counts it: the same
// mail sent again after the first was deleted, a mail over the size limit,
// one the disk's reserve leaves no room for, a file shorter than a mail's
// header.  On an unsealed LAN and on a sealed one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/whole_files.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/station_daemon.h"

#if defined(TQNETD_BINARY) && defined(TQSEND_BINARY)

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::Finished;
using testing::FreeUdpPort;
using testing::ReadWholeFile;
using testing::RunToEnd;
using testing::ScratchDir;
using testing::StationDaemon;
using testing::WriteWholeFile;

// A mail file's bytes: a header and a text of its own.
std::string MailBytes(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char(seed + i * 13 + i / 509);
  return bytes;
}

// Every name in the recipient's mailbox, staging files included, sorted.
std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// PC01 sends, PC02 receives.
class MailDelivery : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_TRUE(work_.Made()); }

  void Start(const std::vector<std::string>& recipient_options = {}) {
    const int sender_port = FreeUdpPort();
    const int recipient_port = FreeUdpPort();
    std::vector<std::string> sender_options{"--peer", "PC02=127.0.0.1:" + std::to_string(recipient_port)};
    std::vector<std::string> recipient{"--peer", "PC01=127.0.0.1:" + std::to_string(sender_port)};
    recipient.insert(recipient.end(), recipient_options.begin(), recipient_options.end());
    if (GetParam()) {
      const std::string key = work_ / "lan.key";
      ASSERT_TRUE(WriteWholeFile(key, "3a5c7e9b1d2f4a6c8e0b2d4f6a8c0e1b3d5f7a9c2e4b6d8f0a1c3e5b7d9f2a4c\n", 0600));
      for (auto* options : {&sender_options, &recipient}) {
        options->push_back("--key-file");
        options->push_back(key);
      }
    }
    sender_ = std::make_unique<StationDaemon>(TQNETD_BINARY, "PC01", sender_port, sender_options);
    recipient_ = std::make_unique<StationDaemon>(TQNETD_BINARY, "PC02", recipient_port, recipient);
    ASSERT_TRUE(sender_->WaitReady()) << sender_->Log();
    ASSERT_TRUE(recipient_->WaitReady()) << recipient_->Log();
  }

  // The file as a mail to PC02: tqsend's line for it ("FILE RESULT NAME").
  std::string Send(const std::string& name, const std::string& bytes) {
    const std::string file = work_ / name;
    EXPECT_TRUE(WriteWholeFile(file, bytes));
    const Finished run = RunToEnd("/usr/bin/env", {"TQNET_DEVICE=" + sender_->device(), TQSEND_BINARY, "PC02",
                                                   recipient_->mailbox(), file});
    std::string line = run.output;
    if (line.compare(0, file.size() + 1, file + " ") == 0) line.erase(0, file.size() + 1);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  std::string Delivered(const std::string& mail) const { return "0 " + recipient_->mailbox() + "/" + mail; }
  std::string Mail(const std::string& mail) const { return ReadWholeFile(recipient_->mailbox() + "/" + mail); }
  std::string RecipientStatus() const {
    return RunToEnd(TQNETD_BINARY, {"status", "--device", recipient_->device()}).output;
  }

  ScratchDir work_;
  std::unique_ptr<StationDaemon> sender_, recipient_;
};

// The recipient deletes a mail, and the same sender sends the same bytes
// again: the new mail gets the freed number, and arrives.  A mail of one
// block and one of several; and the same bytes once more while the first
// copy is still there, which is a mail of its own too.
TEST_P(MailDelivery, TheSameMailSentAgainAfterTheFirstWasDeletedIsDelivered) {
  Start();
  for (const size_t size : {size_t(300), size_t(3 * 1024 + 5)}) {
    SCOPED_TRACE(size);
    const std::string bytes = MailBytes(size, char(size));
    ASSERT_EQ(Send("once", bytes), Delivered("MLBOXFIL.000")) << recipient_->Log();
    ASSERT_TRUE(fs::remove(recipient_->mailbox() + "/MLBOXFIL.000"));
    EXPECT_EQ(Send("again", bytes), Delivered("MLBOXFIL.000")) << recipient_->Log();
    EXPECT_TRUE(Mail("MLBOXFIL.000") == bytes);
    EXPECT_EQ(Send("third", bytes), Delivered("MLBOXFIL.001")) << recipient_->Log();
    EXPECT_TRUE(Mail("MLBOXFIL.001") == bytes);
    EXPECT_EQ(Names(recipient_->mailbox()), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001"}));
    for (const std::string& name : Names(recipient_->mailbox())) fs::remove(recipient_->mailbox() + "/" + name);
  }
}

// The block that takes a mail past --max-mail-size is refused: the sender
// ends with 5 after its retries, nothing of the mail stays, and the
// recipient logs the refusal with the limit and counts it in its status.
TEST_P(MailDelivery, AMailOverTheSizeLimitIsRefusedLoggedAndCounted) {
  Start({"--max-mail-size", "4K"});
  EXPECT_NE(RecipientStatus().find("mails refused over the size limit of 4K: 0\n"), std::string::npos)
      << RecipientStatus();
  EXPECT_EQ(Send("over", MailBytes(4 * 1024 + 1, 'o')), "5 " + recipient_->mailbox() + "/MLBOXFIL.000");
  EXPECT_TRUE(Names(recipient_->mailbox()).empty());
  EXPECT_TRUE(recipient_->WaitForLog(
      "refused the mail MLBOXFIL.000 from PC01 at 4097 bytes: it passes the size limit of 4096 bytes"))
      << recipient_->Log();
  const std::string status = RecipientStatus();
  EXPECT_NE(status.find("mails refused over the size limit of 4K: 1\n"), std::string::npos) << status;
  const std::string at_limit = MailBytes(4 * 1024, 'a');
  EXPECT_EQ(Send("at", at_limit), Delivered("MLBOXFIL.000"));
  EXPECT_TRUE(Mail("MLBOXFIL.000") == at_limit);
  const size_t line = status.find("mails refused over the size limit");
  ASSERT_NE(line, std::string::npos);
  EXPECT_LE(status.find('\n', line) - line, 80u);
}

// A mail whose bytes would leave the mailbox's disk less free than
// --disk-reserve is refused: the sender ends with 5, nothing of the mail
// stays, and the recipient logs the refusal with the reserve.
TEST_P(MailDelivery, AMailTheDiskReserveLeavesNoRoomForIsRefusedAndLogged) {
  Start({"--disk-reserve", "1024G"});  // the most the setting takes
  struct statvfs disk {};
  ASSERT_EQ(statvfs(recipient_->mailbox().c_str(), &disk), 0);
  if (uint64_t(disk.f_bavail) * disk.f_frsize >= (uint64_t(1) << 40)) {
    GTEST_SKIP() << "the mailbox's disk has more free than the largest reserve";
  }
  EXPECT_EQ(Send("reserved", MailBytes(300, 'r')), "5 " + recipient_->mailbox() + "/MLBOXFIL.000");
  EXPECT_TRUE(Names(recipient_->mailbox()).empty());
  EXPECT_TRUE(recipient_->WaitForLog(
      "refused the mail MLBOXFIL.000 from PC01 at 300 bytes: the mailbox's disk would keep less free than its "
      "reserve of 1099511627776 bytes (--disk-reserve)"))
      << recipient_->Log();
}

TEST_P(MailDelivery, AFileShorterThanAMailHeaderIsNotDelivered) {
  Start();
  EXPECT_EQ(Send("short", MailBytes(5, 's')), "5 " + recipient_->mailbox() + "/MLBOXFIL.000");
  EXPECT_TRUE(Names(recipient_->mailbox()).empty());
  EXPECT_TRUE(recipient_->WaitForLog("refused the mail MLBOXFIL.000 from PC01: 5 bytes, shorter than a mail's 7-byte header"))
      << recipient_->Log();
  EXPECT_EQ(Send("header", MailBytes(7, 'h')), Delivered("MLBOXFIL.000"));
}

INSTANTIATE_TEST_SUITE_P(Lan, MailDelivery, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Unsealed"; });

}  // namespace
}  // namespace tq

#endif  // TQNETD_BINARY && TQSEND_BINARY
