// An open tqpost whose own station daemon stops, restarts or dies: the
// program attaches to the daemon that runs at its next send, says that
// TQ-NET is not in operation while none runs, and a send whose daemon dies
// under it ends when its retries run out.  Sealed (each program sends and
// takes its own datagrams) and unsealed (everything through the daemons).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/harness/lan_mail.h"

namespace tq::harness {
namespace {

constexpr int kSender = 0;     // PC01, machine 1
constexpr int kRecipient = 1;  // PC02, machine 2
constexpr char kDocumentName[] = "NOTE.TXT";

// " TQ-NET を稼働状態にして下さい。"
constexpr char kNotRunning[] =
    " TQ-NET \x82\xf0\x89\xd2\x93\xad\x8f\xf3\x91\xd4\x82\xc9\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81\x42";
// " 回線がBUSY状態のため中断しました。"
constexpr char kLineBusy[] =
    " \x89\xf1\x90\xfc\x82\xaa" "BUSY\x8f\xf3\x91\xd4\x82\xcc\x82\xbd\x82\xdf\x92\x86\x92\x66\x82\xb5\x82\xdc\x82\xb5"
    "\x82\xbd\x81\x42";

class DaemonUnderAnOpenProgram : public ::testing::TestWithParam<bool> {
 protected:
  void StartLan(std::vector<std::string> daemon_arguments = {}, size_t document_bytes = 3000) {
    lan_ = std::make_unique<StationLan>(StationLanOptions{
        .stations = {"PC01", "PC02"}, .tick_ms = 5, .daemon_arguments = daemon_arguments, .sealed = GetParam()});
    ASSERT_TRUE(lan_->Start());
    std::string text;
    while (text.size() < document_bytes) text += "line " + std::to_string(text.size()) + "\r\n";
    WriteBinaryFile(lan_->WorkDir(kSender) + "/" + kDocumentName, text);
    document_size_ = text.size();
    pc01_ = lan_->OpenTqpost(kSender, {std::string("-f") + kDocumentName, "2"});
    ASSERT_TRUE(pc01_->WaitForTextAt(24, 15, kMenuPrompt));
  }

  // Menu entry 1 and yes to the send question; then what the delivery
  // ends with (its closing message or a failure's) stands before the key
  // prompt, which the key is pressed for; back at the menu.
  ::testing::AssertionResult Send(const std::string& ending) {
    const size_t from = pc01_->RawLog().size();
    pc01_->Type("1\r");
    if (auto asked = pc01_->WaitForTextAt(20, 5, kSendQuestion); !asked) return asked;
    pc01_->Type("\r");
    if (auto ended = pc01_->WaitForText(kPressAnyKey, std::chrono::seconds(30)); !ended) return ended;
    const std::string said = pc01_->RawLog().substr(from);
    pc01_->Type(" ");
    if (auto menu = pc01_->WaitForTextAt(24, 15, kMenuPrompt); !menu) return menu;
    if (said.find(ending) == std::string::npos) {
      return ::testing::AssertionFailure() << "the delivery did not end with \"" << ShiftJisToUtf8(ending)
                                           << "\":\n" << pc01_->Describe() << "\nPC01's log:\n"
                                           << lan_->DaemonLog(kSender);
    }
    if (said.find(kLineBusy) != std::string::npos) {
      return ::testing::AssertionFailure() << "the line was reported busy:\n" << pc01_->Describe();
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<std::string> Mails() const { return FileNames(lan_->MailboxDir(kRecipient), "MLBOXFIL"); }

  void Quit() {
    pc01_->Type("0\r");
    ASSERT_TRUE(pc01_->WaitForExit());
    EXPECT_EQ(pc01_->ExitCode(), 0) << pc01_->Describe();
  }

  std::unique_ptr<StationLan> lan_;
  std::unique_ptr<PtySession> pc01_;
  size_t document_size_ = 0;
};

// Stopped and started again between two sends, as Ctrl-C and a new start
// or systemd's restart do: the second send is delivered as the first.
TEST_P(DaemonUnderAnOpenProgram, ARestartBetweenTwoSendsCostsTheUserNothing) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StartLan();
  ASSERT_TRUE(Send(kDeliveryDone));
  ASSERT_TRUE(lan_->Restart(kSender));
  ASSERT_TRUE(Send(kDeliveryDone));
  EXPECT_EQ(Mails(), MailNames(2));
  Quit();
}

// With no daemon the send ends at once with code 11, TQ-NET not in
// operation (not with the busy line of code 12), and nothing is sent; once
// a daemon runs again the next send goes through.
TEST_P(DaemonUnderAnOpenProgram, WithTheDaemonGoneASendSaysTqNetIsNotInOperation) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StartLan();
  ASSERT_TRUE(lan_->Stop(kSender));
  ASSERT_TRUE(Send(std::string(kWhite) + kNotRunning + kWhite + kPressAnyKey));
  EXPECT_EQ(pc01_->RawLog().find(kSending), std::string::npos) << "nothing was sent";
  EXPECT_EQ(Mails(), std::vector<std::string>{});
  ASSERT_TRUE(lan_->Restart(kSender));
  ASSERT_TRUE(Send(kDeliveryDone));
  EXPECT_EQ(Mails(), MailNames(1));
  Quit();
}

// Killed in the middle of an upload (every datagram is held back 20 ms, so
// the upload lasts seconds): the send ends with the line's retries run out
// (code 8), within the time its retries take, not with a wait without end;
// after a restart the next send is delivered whole.
TEST_P(DaemonUnderAnOpenProgram, ADaemonKilledInTheMiddleOfASendEndsItWhenItsRetriesRunOut) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StartLan({"--delay", "20"}, 120 * 1024);
  pc01_->Type("1\r");
  ASSERT_TRUE(pc01_->WaitForTextAt(20, 5, kSendQuestion));
  pc01_->Type("\r");
  ASSERT_TRUE(pc01_->WaitForText(kUploadStart));
  lan_->Kill(kSender);
  // 21 waits of 20 ticks of 5 ms each, and what the machine adds.
  ASSERT_TRUE(pc01_->WaitForText(std::string(kRetriesRanOut) + kPressAnyKey, std::chrono::seconds(20)))
      << lan_->DaemonLog(kSender);
  EXPECT_EQ(pc01_->RawLog().find(kDeliveryDone), std::string::npos);
  pc01_->Type(" ");
  ASSERT_TRUE(pc01_->WaitForTextAt(24, 15, kMenuPrompt));

  ASSERT_TRUE(lan_->Restart(kSender));
  ASSERT_TRUE(Send(kDeliveryDone));
  const std::vector<std::string> mails = Mails();
  ASSERT_FALSE(mails.empty());
  EXPECT_EQ(ReadBinaryFile(lan_->MailboxDir(kRecipient) + "/" + mails.back()).size(), 7 + document_size_);
  Quit();
}

INSTANTIATE_TEST_SUITE_P(SealedAndUnsealed, DaemonUnderAnOpenProgram, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Unsealed"; });

}  // namespace
}  // namespace tq::harness
