#include "mailbox/mail_management.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <ostream>
#include <utility>
#include <string>
#include <vector>

#include "mailbox/mailbox_scan.h"
#include "platform/program_exit.h"
#include "tests/mailbox/mailbox_files.h"
#include "tests/mailbox/own_machine.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_console.h"
#include "tests/support/program_exit_guard.h"
#include "tests/support/scratch_dir.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::ExitStatusOf;
using testing::ReadWholeFile;
using testing::WriteWholeFile;

// "メール管理ファイル作成に失敗しました。処理を中断します。" and its line end.
const std::string kFailureLine =
    "\x83\x81\x81[\x83\x8b\x8a\xc7\x97\x9d\x83t\x83@\x83" "C\x83\x8b\x8d\xec\x90\xac\x82\xc9\x8e\xb8\x94s\x82\xb5"
    "\x82\xdc\x82\xb5\x82\xbd\x81" "B\x8f\x88\x97\x9d\x82\xf0\x92\x86\x92" "f\x82\xb5\x82\xdc\x82\xb7\x81" "B\n";

// Time comes before date, each with its low byte first: time 0x1234 and date 0x5678 give 34 12 78
// 56. The braces build the string from a character list, so a zero byte counts and the length
// stays 4.
std::string StampBytes(PackedStamp stamp) {
  return {static_cast<char>(stamp.time & 0xFF), static_cast<char>(stamp.time >> 8),
          static_cast<char>(stamp.date & 0xFF), static_cast<char>(stamp.date >> 8)};
}

class MailManagementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box_.Made());
    testing::SetOwnMachine(3, "PC03", box_.ProgramPath());
    // A non-zero start value shows whether a read really sets the stamp to zero or just leaves it
    // alone.
    LastCheckStamp = {0x1111, 0x2222};
  }
  // LastCheckStamp is a global and would carry over into the next test.
  void TearDown() override { LastCheckStamp = {}; }
  fs::path File() const { return box_ / "MAILMANG.BIN"; }

  testing::ScratchDir box_;
  testing::FakeConsole console_;
  testing::FakeClock clock_;
  testing::ProgramExitGuard exit_guard_;
};

// A first run creates the file empty; an end that told of no mail writes
// the stamp it read (none: zero), whatever the time of leaving.
TEST_F(MailManagementTest, FirstRunCreatesAnEmptyFileAndTheEndWritesTheStamp) {
  ReadMailManagement();
  ASSERT_TRUE(fs::exists(File()));
  EXPECT_EQ(fs::file_size(File()), 0u);
  EXPECT_EQ(LastCheckStamp.time, 0);
  EXPECT_EQ(LastCheckStamp.date, 0);

  clock_.Set(2024, 7, 8, 9, 10, 12);
  WriteMailManagement();
  EXPECT_EQ(ReadWholeFile(File()), std::string(4, '\0'));
  EXPECT_EQ(LastCheckStamp.time, 0) << "new mail is measured from the same stamp for the whole run";
  EXPECT_EQ(LastCheckStamp.date, 0);
  EXPECT_EQ(console_.Output(), "");
}

TEST_F(MailManagementTest, ReadsAsManyStampBytesAsTheFileHolds) {
  struct Case {
    std::string content;
    uint16_t time;
    uint16_t date;
  };
  const std::vector<Case> cases = {
      {std::string("\x34\x12\x78\x56", 4), 0x1234, 0x5678},
      {std::string("\x34\x12\x78\x56\x99\x99", 6), 0x1234, 0x5678},
      {std::string("\x34\x12\x78", 3), 0x1234, 0x0078},
      {std::string("\x34", 1), 0x0034, 0},
      {std::string(), 0, 0},
  };
  for (const auto& c : cases) {
    WriteWholeFile(File(), c.content);
    LastCheckStamp = {0xAAAA, 0xBBBB};
    ReadMailManagement();
    EXPECT_EQ(LastCheckStamp.time, c.time) << c.content.size();
    EXPECT_EQ(LastCheckStamp.date, c.date) << c.content.size();
    EXPECT_EQ(ReadWholeFile(File()), c.content) << "reading changed the file";
  }
  // The next regular end cuts a longer file back to the 4 stamp bytes.
  WriteWholeFile(File(), std::string(9, 'z'));
  ReadMailManagement();
  clock_.Set(2001, 2, 3, 4, 5, 6);
  WriteMailManagement();
  EXPECT_EQ(ReadWholeFile(File()), "zzzz");
}

// What the end writes after the new-mail notice told of the mails a ScanNew
// scan found at the scan's moment: the newest of the stamp read and of the
// told mails' stamps, each at most the scan's moment.
struct ToldCase {
  const char* name;
  std::vector<std::pair<uint8_t, PackedStamp>> mails;  // read flag, stamp
  PackedStamp scan_time;
  PackedStamp written;
};
void PrintTo(const ToldCase& c, std::ostream* out) { *out << c.name; }

constexpr PackedStamp kRead = {0x6000, 0x5894};  // 12:00:00 on 2024-04-20
constexpr PackedStamp kScan = {0x7000, 0x5894};  // 14:00:00 the same day

class ToldMail : public MailManagementTest, public ::testing::WithParamInterface<ToldCase> {};

TEST_P(ToldMail, TheEndWritesTheNewestStampToldOf) {
  const ToldCase& c = GetParam();
  WriteWholeFile(File(), StampBytes(kRead));
  for (size_t i = 0; i < c.mails.size(); ++i) {
    testing::WriteMail(box_ / ("MLBOXFIL.00" + std::to_string(i)), c.mails[i].first, c.mails[i].second, 1,
                       "text\r\n");
  }
  ReadMailManagement();
  ScanMailbox(ScanNew, box_.ProgramPath().c_str());
  RememberAnnouncedMail(c.scan_time);
  clock_.Set(2030, 1, 1, 0, 0, 0);  // a time of leaving later than everything
  WriteMailManagement();
  EXPECT_EQ(ReadWholeFile(File()), StampBytes(c.written));
}

INSTANTIATE_TEST_SUITE_P(
    Mailboxes, ToldMail,
    ::testing::Values(ToldCase{"NoNewMail", {{0, {0x5000, 0x5894}}}, kScan, kRead},
                      ToldCase{"OneNewMail", {{0, {0x6500, 0x5894}}}, kScan, {0x6500, 0x5894}},
                      ToldCase{"TheNewestOfThree",
                               {{0, {0x6500, 0x5894}}, {0, {0x6800, 0x5894}}, {0, {0x6100, 0x5894}}},
                               kScan,
                               {0x6800, 0x5894}},
                      ToldCase{"ASavedMailIsNotNew", {{1, {0x6900, 0x5894}}, {0, {0x6500, 0x5894}}}, kScan,
                               {0x6500, 0x5894}},
                      // A sender whose clock runs ahead: told of at the scan's moment, so
                      // mail sent before that by others still counts.
                      ToldCase{"SentAfterTheScan", {{0, {0x4000, 0x58a1}}}, kScan, kScan},
                      // A scan earlier than the stamp read (the clock went back): the
                      // stamp read stays.
                      ToldCase{"ScanBeforeTheStampRead", {{0, {0x6500, 0x5894}}}, {0x5000, 0x5894}, kRead}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MailManagementTest, ReadOnlyFileIsReadButTheEndFailsWithStatus255) {
  WriteWholeFile(File(), std::string("\x34\x12\x78\x56", 4));
  // Without write permission the read must still work, while the write at the end has to fail.
  fs::permissions(File(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ReadMailManagement();
  EXPECT_EQ(LastCheckStamp.time, 0x1234);
  EXPECT_EQ(LastCheckStamp.date, 0x5678);
  EXPECT_EQ(console_.Output(), "");

  clock_.Set(2024, 1, 1, 0, 0, 0);
  int status = ExitStatusOf([] { WriteMailManagement(); });
  EXPECT_EQ(status, -1);
  // A parent process sees the low 8 bits of an exit status, so -1 arrives there as 255.
  EXPECT_EQ(status & 0xFF, 255);
  EXPECT_EQ(console_.StdoutOutput(), kFailureLine);
  // The failed write must leave the old stamp in place, neither cut short nor emptied.
  EXPECT_EQ(ReadWholeFile(File()), std::string("\x34\x12\x78\x56", 4));
}

TEST_F(MailManagementTest, AFileThatCanBeNeitherOpenedNorCreatedEndsTheProgram) {
  struct Case {
    const char* what;
    std::string mailbox;
  };
  const std::vector<Case> cases = {
      {"missing directory", box_ / "gone\\"},
      {"directory too long for the path buffer", box_.ProgramPath() + std::string(60, 'd') + "\\"},
  };
  for (const auto& c : cases) {
    testing::SetOwnMachine(3, "PC03", c.mailbox);
    // Both steps are compared with exactly one failure line, so the output is emptied before each
    // of them.
    console_.ClearOutput();
    EXPECT_EQ(ExitStatusOf([] { ReadMailManagement(); }), -1) << c.what;
    EXPECT_EQ(console_.StdoutOutput(), kFailureLine) << c.what;
    console_.ClearOutput();
    EXPECT_EQ(ExitStatusOf([] { WriteMailManagement(); }), -1) << c.what;
    EXPECT_EQ(console_.StdoutOutput(), kFailureLine) << c.what;
  }
}

// Only a plain file is the mail management file.  Whatever else stands under
// its name is neither waited on, followed nor written through: start-up and
// the end both fail with the message, and the thing itself (a link's
// target above all) stays as it was.
TEST_F(MailManagementTest, AnythingButAPlainFileIsRefusedAtStartAndAtTheEnd) {
  enum class Kind { kFifo, kLiveLink, kDanglingLink, kDirectory };
  struct Case {
    const char* what;
    Kind kind;
  };
  const Case cases[] = {{"FIFO", Kind::kFifo},
                        {"link to a file", Kind::kLiveLink},
                        {"dangling link", Kind::kDanglingLink},
                        {"directory", Kind::kDirectory}};
  const std::string kTargetBytes = "a file of someone else, longer than a stamp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The link's target lies outside the mailbox, in a directory made anew for each kind, so that
    // a write through the link would show there.
    testing::ScratchDir elsewhere;
    ASSERT_TRUE(elsewhere.Made());
    const fs::path target = elsewhere / "target";
    fs::remove_all(File());
    switch (c.kind) {
      case Kind::kFifo:
        ASSERT_EQ(mkfifo(File().c_str(), 0600), 0);
        break;
      case Kind::kLiveLink:
        WriteWholeFile(target, kTargetBytes);
        fs::create_symlink(target, File());
        break;
      case Kind::kDanglingLink:
        fs::create_symlink(target, File());
        break;
      case Kind::kDirectory:
        fs::create_directory(File());
        break;
    }
    // Both steps meet the same object, which is not made again in between, so it has to survive
    // the first one.
    for (bool at_start : {true, false}) {
      SCOPED_TRACE(at_start ? "start" : "end");
      console_.ClearOutput();
      // Run where a hang can be seen: a FIFO's open that waits for a
      // writer is let go by opening the other end.
      auto step = std::async(std::launch::async, [at_start] {
        return ExitStatusOf([at_start] { at_start ? ReadMailManagement() : WriteMailManagement(); });
      });
      if (step.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the program waits on the file";
        // Opening for reading and writing makes this both ends of the FIFO, which frees a waiting
        // reader as well as a waiting writer. Without it step.get() below would block for good.
        int fd = ::open(File().c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      EXPECT_EQ(step.get(), -1);
      EXPECT_EQ(console_.StdoutOutput(), kFailureLine);
    }
    // exists() follows links and is false for a dangling one, hence the separate test for the link
    // itself.
    EXPECT_TRUE(fs::is_symlink(File()) || fs::exists(File()));
    if (c.kind == Kind::kLiveLink) {
      EXPECT_EQ(ReadWholeFile(target), kTargetBytes);
    }
    if (c.kind == Kind::kDanglingLink) {
      // Opening a dangling link with creation allowed would make its target, so the target must
      // still be missing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
    fs::remove_all(File());
  }
}

}  // namespace
}  // namespace tq
