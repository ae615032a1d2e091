// tqsend as scripts run it, on a real LAN of station daemons: the mail
// arrives whole with its sender at every recipient, in the order given;
// what cannot be sent is refused before anything goes out; a station that
// does not answer costs its own line only; Ctrl-C publishes nothing.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/harness/lan_mail.h"
#include "tests/support/whole_files.h"
#include "tests/support/station_daemon.h"
#include "tests/tools/tool_run.h"

namespace tq::harness {
namespace {

using testing::ReadWholeFile;
using testing::RunTool;
using testing::ToolCall;
using testing::ToolProcess;
using testing::ToolRun;
using testing::WaitFor;

// 件名：デモ / 明日の会議は１０時から (UTF-8 as typed, Shift-JIS as sent)
const std::string kTypedText =
    "\xe4\xbb\xb6\xe5\x90\x8d\xef\xbc\x9a\xe3\x83\x87\xe3\x83\xa2\n"
    "\xe6\x98\x8e\xe6\x97\xa5\xe3\x81\xae\xe4\xbc\x9a\xe8\xad\xb0\xe3\x81\xaf\xef\xbc\x91\xef\xbc\x90\xe6\x99\x82"
    "\xe3\x81\x8b\xe3\x82\x89\n";
// The same two lines in code page 932, with each LF turned into CR LF. A change to kTypedText
// needs the matching change here, since the tests compare the delivered bytes with this text.
const std::string kMailText =
    "\x8c\x8f\x96\xbc\x81\x46\x83\x66\x83\x82\r\n"
    "\x96\xbe\x93\xfa\x82\xcc\x89\xef\x8b\x63\x82\xcd\x82\x50\x82\x4f\x8e\x9e\x82\xa9\x82\xe7\r\n";

// " 回線リトライエラーのため中断します。" as a UTF-8 terminal shows it.
const std::string kRetriesRanOutUtf8 =
    " \xe5\x9b\x9e\xe7\xb7\x9a\xe3\x83\xaa\xe3\x83\x88\xe3\x83\xa9\xe3\x82\xa4\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc"
    "\xe3\x81\xae\xe3\x81\x9f\xe3\x82\x81\xe4\xb8\xad\xe6\x96\xad\xe3\x81\x97\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82";
// " 中断します。"
const std::string kStoppingUtf8 = " \xe4\xb8\xad\xe6\x96\xad\xe3\x81\x97\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82";

// tqsend at station k; its temporary files go to <root>/tmp.
ToolCall SendFrom(const StationLan& lan, int k, std::vector<std::string> arguments, const std::string& input,
                  bool utf8 = true) {
  // Succeeds when the directory is already there, so one test can call SendFrom many times. The
  // tests look in it afterwards for mail files left behind.
  std::filesystem::create_directories(lan.Root() + "/tmp");
  ToolCall call;
  call.argv = {testing::TqsendPath()};
  call.argv.insert(call.argv.end(), arguments.begin(), arguments.end());
  // TQNET_DEVICE has to stay the first entry: the test of a missing daemon replaces
  // environment[0].
  call.environment = {"TQNET_DEVICE=" + lan.DevicePath(k), "TMPDIR=" + lan.Root() + "/tmp"};
  // The station's own directory supplies its TQPOST.CFG and is where a relative -f name is looked
  // up.
  call.working_directory = lan.WorkDir(k);
  call.input = input;
  call.utf8 = utf8;
  return call;
}

std::string Describe(const ToolRun& run) {
  return "exit " + std::to_string(run.exit_status) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

// Three stations on a LAN of their own for each test, so mail numbers start at 000 every time.
// Stations are indexed from 0 here but numbered from 1 on the command line and in mail headers:
// index 1 is PC02, machine 2.
class Tqsend : public ::testing::Test {
 protected:
  void SetUp() override {
    TQ_SKIP_UNLESS_BUILT("tqnetd");
    StationLanOptions options;
    options.stations = {"PC01", "PC02", "PC03"};
    // Read when the daemons are configured, so a derived fixture must fill it in its constructor;
    // a value set in a test body would come too late.
    options.daemon_arguments = extra_daemon_arguments_;
    lan_ = std::make_unique<StationLan>(options);
    // A fatal failure here keeps the test body from running, so the bodies can rely on a started
    // LAN.
    ASSERT_TRUE(lan_->Start());
  }
  StationLan& lan() { return *lan_; }
  std::vector<std::string> Mails(int k) const { return FileNames(lan_->MailboxDir(k), "MLBOXFIL"); }
  std::string Mail(int k, const std::string& name) const { return ReadWholeFile(lan_->MailboxDir(k) + "/" + name); }

  std::vector<std::string> extra_daemon_arguments_;
  std::unique_ptr<StationLan> lan_;
};

TEST_F(Tqsend, SendsToTwoStationsWhichGetTheMailWholeFromItsSender) {
  // The mail's time stamp cannot be known exactly, so it is checked against the clock read before
  // and after the run.
  const PackedTime before = LocalPackedTime();
  // One recipient is given by number and one by name; the output lines use the station name for
  // both.
  const ToolRun run = RunTool(SendFrom(lan(), 0, {"2", "PC03"}, kTypedText));
  const PackedTime after = LocalPackedTime();
  ASSERT_EQ(run.exit_status, 0) << Describe(run);
  EXPECT_EQ(run.out, "PC02: delivered as MLBOXFIL.000\nPC03: delivered as MLBOXFIL.000\n");
  EXPECT_EQ(run.err, "");
  for (int k : {1, 2}) {
    ASSERT_EQ(Mails(k), MailNames(1)) << lan().Name(k);
    // The first number after the text is the expected sender: index 0 sends as machine 1. The
    // second run below goes out from index 1, so it expects 2.
    EXPECT_TRUE(IsMail(Mail(k, "MLBOXFIL.000"), kMailText, 1, 0, before, after)) << lan().Name(k);
  }
  EXPECT_TRUE(Mails(0).empty());
  EXPECT_TRUE(FileNames(lan().Root() + "/tmp").empty()) << "the mail file is left behind";

  // Again, from a file and as one list, the other way round: the listing
  // finds the first mail and the next number is taken.
  testing::WriteWholeFile(lan().WorkDir(1) + "/note.txt", kTypedText);
  const ToolRun again = RunTool(SendFrom(lan(), 1, {"-f", "note.txt", "3,1"}, ""));
  ASSERT_EQ(again.exit_status, 0) << Describe(again);
  // Numbers are chosen for each mailbox separately: PC03 already holds 000 and gets 001, while
  // PC01 is still empty and gets 000.
  EXPECT_EQ(again.out, "PC03: delivered as MLBOXFIL.001\nPC01: delivered as MLBOXFIL.000\n");
  EXPECT_TRUE(IsMail(Mail(2, "MLBOXFIL.001"), kMailText, 2, 0, before, LocalPackedTime()));
  EXPECT_TRUE(IsMail(Mail(0, "MLBOXFIL.000"), kMailText, 2, 0, before, LocalPackedTime()));
}

TEST_F(Tqsend, TakesShiftJisAsItStandsOutsideAUtf8Locale) {
  // The lower-case name must still find PC01. Both characters have the trail byte 0x5C, which has
  // to arrive as text and not be treated as a backslash.
  const ToolRun run = RunTool(SendFrom(lan(), 2, {"pc01"}, "\x83\x5c\x95\x5c\nend", false));
  ASSERT_EQ(run.exit_status, 0) << Describe(run);
  EXPECT_EQ(run.out, "PC01: delivered as MLBOXFIL.000\n");
  const std::string mail = Mail(0, "MLBOXFIL.000");
  // The text starts after the 7-byte header. The inner LF becomes CR LF, but no line end is added
  // after the last line.
  EXPECT_EQ(mail.substr(7), "\x83\x5c\x95\x5c\r\nend");
  // The last header byte is the sender's machine number, 3 for index 2.
  EXPECT_EQ(static_cast<uint8_t>(mail[6]), 3);
}

TEST_F(Tqsend, RefusesWhatCannotBeSentAndSendsNothing) {
  // Several cases put a good recipient beside the bad one, so a tool that sent before checking the
  // whole list would leave a mail at PC02. In the complaints columns count characters from 1 and
  // bytes count from 0 over the whole text: "ok\n" is 3 bytes and "smile " is 6, so the emoji
  // stands at column 7, byte 9.
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    std::string input;
    std::string complaint;
  } cases[] = {
      {"a character code page 932 lacks", {"2", "3"}, "ok\nsmile \xf0\x9f\x98\x80\n",
       "tqsend: the text cannot be sent: line 2, column 7 (byte 9): the character '\xf0\x9f\x98\x80' (U+1F600) "
       "cannot be written in code page 932; nothing sent\n"},
      {"bytes that are not UTF-8", {"2"}, "caf\xe9\n",
       "tqsend: the text cannot be sent: line 1, column 4 (byte 3): the byte 0xE9 is not UTF-8 text; nothing sent\n"},
      {"an empty text", {"2"}, "", "tqsend: the text is empty; nothing sent\n"},
      {"an unknown station", {"2", "PC09"}, "x\n",
       "tqsend: 'PC09' is neither a machine number nor a station name of TQPOST.CFG; nothing sent\n"},
      {"an undefined number", {"7"}, "x\n",
       "tqsend: '7' is neither a machine number nor a station name of TQPOST.CFG; nothing sent\n"},
      {"an empty list entry", {"2,,3"}, "x\n",
       "tqsend: '' is neither a machine number nor a station name of TQPOST.CFG; nothing sent\n"},
      {"this station itself", {"2", "PC01"}, "x\n",
       "tqsend: 'PC01' is this station itself, which tqpost never sends to; nothing sent\n"},
      {"a missing file", {"-f", "no-such-file", "2"}, "",
       "tqsend: cannot read no-such-file: No such file or directory\n"},
  };
  // All cases share one LAN, so the mailbox checks after the loop cover every run at once.
  for (const auto& c : cases) {
    const ToolRun run = RunTool(SendFrom(lan(), 0, c.arguments, c.input));
    EXPECT_EQ(run.exit_status, 4) << c.what << "\n" << Describe(run);
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_EQ(run.err, c.complaint) << c.what;
  }
  const ToolRun usage = RunTool(SendFrom(lan(), 0, {}, "x\n"));
  EXPECT_EQ(usage.exit_status, 4);
  // rfind with position 0 tests for a prefix, so more help text may follow the first line.
  EXPECT_EQ(usage.err.rfind("usage: tqsend [-f FILE] RECIPIENT...\n", 0), 0u) << usage.err;
  for (int k : {1, 2}) EXPECT_TRUE(Mails(k).empty()) << lan().Name(k);
  // An upload shows first as a .tqstage file, so this also catches one that was begun but not
  // published.
  EXPECT_TRUE(FileNames(lan().MailboxDir(1), ".tqstage").empty());
}

TEST_F(Tqsend, SaysWhenItsSetUpIsMissingAndSendsNothing) {
  ToolCall no_daemon = SendFrom(lan(), 0, {"2"}, "x\n");
  // Replaces the device entry that SendFrom put first with a socket path that does not exist.
  no_daemon.environment[0] = "TQNET_DEVICE=" + lan().Root() + "/no-such.sock";
  const ToolRun run = RunTool(no_daemon);
  EXPECT_EQ(run.exit_status, 5) << Describe(run);
  EXPECT_EQ(run.err, "tqsend: no station daemon answers (start tqnetd, or set TQNET_DEVICE to its device); nothing sent\n");

  ToolCall no_config = SendFrom(lan(), 0, {"2"}, "x\n");
  // The device stays valid here, so status 5 has to come from the missing customization file and
  // not from the LAN.
  no_config.working_directory = lan().Root();
  no_config.environment.push_back("PATH=/usr/bin:/bin");
  const ToolRun lost = RunTool(no_config);
  EXPECT_EQ(lost.exit_status, 5) << Describe(lost);
  // The customization file's own message, then what it means here.
  EXPECT_EQ(lost.err,
            ShiftJisToUtf8("\x83\x86\x81[\x83U\x81[\x83J\x83X\x83^\x83}\x83" "C\x83Y\x97p\x92\xe8\x8b`\x83t\x83@\x83"
                           "C\x83\x8b\x82\xaa\x8c\xa9\x82\xc2\x82\xa9\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81"
                           "B\x8f\x88\x97\x9d\x82\xf0\x92\x86\x92" "f\x82\xb5\x82\xdc\x82\xb7\x81" "B\n\n") +
                "tqsend: TQPOST.CFG is missing or incomplete (see above); nothing sent\n");
  EXPECT_TRUE(Mails(1).empty());
}

TEST_F(Tqsend, NeverWaitsForTheTerminal) {
  // Run from a terminal with no text given, it says so at once instead of
  // reading what might be typed.
  PtySession session({.argv = {testing::TqsendPath(), "2"},
                      .environment = {"TQNET_DEVICE=" + lan().DevicePath(0)},
                      .working_directory = lan().WorkDir(0),
                      .utf8 = true});
  // A pseudo-terminal is needed because RunTool always gives a file as standard input. If the tool
  // waited for typing, this wait would run out after ten seconds.
  ASSERT_TRUE(session.WaitForExit(std::chrono::milliseconds(10000))) << session.Describe();
  EXPECT_EQ(session.ExitCode(), 4);
  EXPECT_TRUE(session.Screen().Find("tqsend: no text: give it with -f FILE")) << session.Describe();
  EXPECT_TRUE(Mails(1).empty());
}

TEST_F(Tqsend, AStationThatDoesNotAnswerCostsItsOwnLineOnly) {
  // PC02 is stopped and also named first, so the delivery to PC03 shows that the tool goes on
  // after a failure.
  ASSERT_TRUE(lan().Stop(1));
  const ToolRun run = RunTool(SendFrom(lan(), 0, {"2", "3"}, kTypedText));
  EXPECT_EQ(run.exit_status, 1) << Describe(run);
  // The text constant begins with its own space, so none is added after the colon. The number in
  // brackets is the delivery result, 8 when no answer came.
  EXPECT_EQ(run.out, "PC02:" + kRetriesRanOutUtf8 + " (8)\nPC03: delivered as MLBOXFIL.000\n");
  EXPECT_EQ(Mails(2), MailNames(1));
  EXPECT_TRUE(Mails(1).empty());
}

class TqsendOnASlowLine : public Tqsend {
 protected:
  // Set in the constructor because the base SetUp, which runs after it, passes these arguments to
  // the daemons.
  TqsendOnASlowLine() { extra_daemon_arguments_ = {"--delay", "2"}; }
};

TEST_F(TqsendOnASlowLine, CtrlCStopsTheSendAndNothingOfItIsPublished) {
  // 1 << 20 is 1,048,576 bytes; together with the delayed line this keeps the upload running long
  // enough to be interrupted.
  const std::string text(1 << 20, 'x');
  // Started with ToolProcess instead of RunTool, because the test needs the pid while the tool is
  // still running.
  ToolProcess sender(SendFrom(lan(), 0, {"2", "3"}, text));
  // The upload is under way once PC02's station stages it.
  ASSERT_TRUE(WaitFor([&] { return !FileNames(lan().MailboxDir(1), ".tqstage").empty(); }, 20));
  ASSERT_EQ(kill(sender.pid(), SIGINT), 0);
  // If the signal were ignored, the tool would be killed after 20 seconds and exit_status would
  // stay -1, failing the next check.
  const ToolRun run = sender.Finish(20);
  EXPECT_EQ(run.exit_status, 3) << Describe(run);
  // The second recipient gets a line with result 9 too, although its upload was not begun.
  EXPECT_EQ(run.out, "PC02:" + kStoppingUtf8 + " (9)\nPC03:" + kStoppingUtf8 + " (9)\n");
  // Nothing is published, now or later, and the third was never tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(Mails(1).empty());
  EXPECT_TRUE(Mails(2).empty());
  // No staged file at PC03 either, so the stop came before any upload to it.
  EXPECT_TRUE(FileNames(lan().MailboxDir(2), ".tqstage").empty());
  EXPECT_TRUE(FileNames(lan().Root() + "/tmp").empty()) << "the mail file is left behind";
}

}  // namespace
}  // namespace tq::harness
