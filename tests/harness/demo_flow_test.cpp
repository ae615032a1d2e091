// The demo LAN as ./run.sh starts it, on a UTF-8 terminal with the demo's
// own editor and pager wrappers around the stand-ins: a Japanese mail from
// PC01 to PC02 and PC03, read, kept and deleted at PC02, left unread at
// PC03; the stations shared by every program of the demo and stopped by
// the last.
#include <sys/stat.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/demo_lan.h"
#include "tests/harness/harness.h"
#include "tests/harness/lan_mail.h"
#include "tests/support/child_process.h"

namespace tq::harness {

using testing::BaseEnvironment;
using testing::MergeEnvironment;
namespace {

constexpr std::chrono::milliseconds kStopWait{10000};

// The mail as the demo sends it: Shift-JIS, CR LF line ends; "ソ" and "表"
// carry the trail byte 0x5C.
const std::string kMailText =
    // 件名：デモのお知らせ
    "\x8c\x8f\x96\xbc\x81\x46\x83\x66\x83\x82\x82\xcc\x82\xa8\x92\x6d\x82\xe7\x82\xb9\r\n"
    // 明日の会議は１０時からです。
    "\x96\xbe\x93\xfa\x82\xcc\x89\xef\x8b\x63\x82\xcd\x82\x50\x82\x4f\x8e\x9e\x82\xa9\x82\xe7\x82\xc5\x82\xb7"
    "\x81\x42\r\n"
    // ソフトの表示を確認して下さい。
    "\x83\x5c\x83\x74\x83\x67\x82\xcc\x95\x5c\x8e\xa6\x82\xf0\x8a\x6d\x94\x46\x82\xb5\x82\xc4\x89\xba\x82\xb3"
    "\x82\xa2\x81\x42\r\n";

// The same text as it is typed and shown on a UTF-8 terminal.
std::string AsTyped(const std::string& sjis) {
  std::string text = ShiftJisToUtf8(sjis);
  std::string plain;
  for (char c : text) {
    if (c != '\r') plain += c;
  }
  return plain;
}

::testing::AssertionResult AtMenu(PtySession& session) { return session.WaitForTextAt(24, 15, kMenuPrompt); }

// Whether the menu shows the new-mail notice.  A key typed into the choice
// field shows only once the menu reads its choice, that is after the
// new-mail check; the choice is then rejected and read again.
::testing::AssertionResult MenuNotice(PtySession& session, bool expected) {
  if (auto menu = AtMenu(session); !menu) return menu;
  session.Type("5");
  if (auto echo = session.WaitForTextAt(24, 55, "5"); !echo) return echo;
  bool shown = session.Screen().HasTextAt(1, 58, kNewMailNotice);
  session.Type("\r");
  if (auto blank = session.WaitForScreen([](const ScreenModel& s) { return s.TextAt(24, 55, 1) == " "; },
                                         "the choice field blanked");
      !blank) {
    return blank;
  }
  if (shown == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the new-mail notice is " << (shown ? "" : "not ") << "shown\n"
                                       << session.Describe();
}

::testing::AssertionResult Leave(PtySession& session) {
  if (auto menu = AtMenu(session); !menu) return menu;
  session.Type("0\r");
  if (auto end = session.WaitForExit(); !end) return end;
  if (session.ExitCode() != 0) return ::testing::AssertionFailure() << session.Describe();
  return ::testing::AssertionSuccess();
}

// The list of a mail view, with its prompt, once the screen shows `rows`
// list lines.
::testing::AssertionResult ListShown(PtySession& session, int rows) {
  return session.WaitForScreen(
      [rows](const ScreenModel& s) {
        return s.HasTextAt(23, 1, kListPrompt) && s.RowText(24).empty() && !s.RowText(rows).empty() &&
               s.RowText(rows + 1).empty();
      },
      "the mail list with " + std::to_string(rows) + " lines");
}

std::string ListLineStart(const std::string& sender, size_t size) {
  char bytes[16];
  std::snprintf(bytes, sizeof bytes, "%6zuBytes", size);
  return "  1 " + sender + "     " + "##-##-## ##:##" + " " + bytes;
}

// The list line of one mail: number, sender, the stamp, the size.
::testing::AssertionResult IsListLine(const std::string& row, const std::string& sender, size_t size) {
  std::string pattern = ListLineStart(sender, size);
  if (row.size() < pattern.size()) return ::testing::AssertionFailure() << "row \"" << row << "\"";
  for (size_t i = 0; i < pattern.size(); ++i) {
    bool digit = row[i] >= '0' && row[i] <= '9';
    if (pattern[i] == '#' ? !digit : row[i] != pattern[i]) {
      return ::testing::AssertionFailure() << "row \"" << ShiftJisToUtf8(row) << "\" is not like \"" << pattern << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

// Sends the text the editor stand-in types to `recipients` ("2,3") from
// the menu, and does not keep the work file.
::testing::AssertionResult Send(PtySession& session, const std::string& recipients) {
  if (auto menu = AtMenu(session); !menu) return menu;
  session.Type("1\r");
  if (auto selection = session.WaitForTextAt(1, 1, kSelectionTitle); !selection) return selection;
  session.Type(recipients + "\r");
  if (auto question = session.WaitForTextAt(20, 5, kSendQuestion); !question) return question;
  session.Type("\r");
  if (auto done = session.WaitForText(kPressAnyKey); !done) return done;
  if (!session.Screen().Find(kDeliveryDone)) return ::testing::AssertionFailure() << session.Describe();
  session.Type(" ");
  if (auto save = session.WaitForTextAt(24, 1, kSaveQuestion); !save) return save;
  session.Type("n\r");
  return AtMenu(session);
}

TEST(DemoLan, AJapaneseMailTravelsFromPc01ToPc02AndPc03) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  DemoLan demo;
  WriteBinaryFile(demo.EditorInputPath(), AsTyped(kMailText));

  auto pc01 = demo.Open();
  ASSERT_TRUE(pc01->WaitForTextAt(16, 25, kEntrySend, std::chrono::milliseconds(60000)));
  std::vector<pid_t> stations;
  for (const std::string& station : kDemoStations) {
    stations.push_back(demo.StationPid(station));
    EXPECT_TRUE(DemoLan::Alive(stations.back())) << station;
  }

  // PC01 writes the mail in the editor and sends it to 2 and 3.
  ASSERT_TRUE(MenuNotice(*pc01, false));
  pc01->Type("1\r");
  ASSERT_TRUE(pc01->WaitForTextAt(1, 1, kSelectionTitle));
  pc01->Type("2,3\r");
  ASSERT_TRUE(pc01->WaitForTextAt(20, 5, kSendQuestion));
  PackedTime before = LocalPackedTime();
  pc01->Type("\r");
  ASSERT_TRUE(pc01->WaitForText(kPressAnyKey));
  PackedTime after = LocalPackedTime();
  ASSERT_TRUE(pc01->Screen().Find(kDeliveryDone)) << pc01->Describe();
  pc01->Type(" ");
  ASSERT_TRUE(pc01->WaitForTextAt(24, 1, kSaveQuestion));
  pc01->Type("n\r");
  ASSERT_TRUE(AtMenu(*pc01));
  for (const std::string station : {"PC02", "PC03"}) {
    ASSERT_EQ(FileNames(demo.MailboxDir(station), "MLBOXFIL"), MailNames(1)) << station;
    EXPECT_TRUE(IsMail(ReadBinaryFile(demo.MailboxDir(station) + "/MLBOXFIL.000"), kMailText, 1, 0, before, after))
        << station;
  }
  EXPECT_EQ(FileNames(demo.StationDir("PC01"), "ED"), std::vector<std::string>{});
  // The demo LAN is sealed: its key is its user's alone, and PC01's program
  // sent from a session socket of its own.
  struct stat key_stat {};
  ASSERT_EQ(stat((demo.Root() + "/demo/lan.key").c_str(), &key_stat), 0);
  EXPECT_EQ(key_stat.st_mode & 0777, 0600u);
  const std::string pc01_log = ReadBinaryFile(demo.Root() + "/demo/pc01.log");
  EXPECT_NE(pc01_log.find("datagrams sealed with the LAN key"), std::string::npos) << pc01_log;
  EXPECT_NE(pc01_log.find("its own socket on port"), std::string::npos) << pc01_log;

  // PC02 opens on the stations that run: it is told of the mail, reads it
  // and keeps it.
  auto pc02 = demo.Open({"PC02"});
  ASSERT_TRUE(MenuNotice(*pc02, true));
  for (size_t i = 0; i < kDemoStations.size(); ++i) EXPECT_EQ(demo.StationPid(kDemoStations[i]), stations[i]);
  pc02->Type("2\r");
  ASSERT_TRUE(ListShown(*pc02, 1));
  EXPECT_TRUE(IsListLine(pc02->Screen().RowText(1), "PC01", 7 + kMailText.size()));
  pc02->Type("1\r");
  ASSERT_TRUE(pc02->WaitForTextAt(24, 1, kKeepQuestion));
  EXPECT_EQ(ReadBinaryFile(demo.PagerLogPath()), AsTyped(kMailText)) << "what the pager showed";
  pc02->Type("\r");
  ASSERT_TRUE(pc02->WaitForScreen(
      [](const ScreenModel& s) { return s.HasTextAt(23, 1, kListPrompt) && s.RowText(1).empty() && s.RowText(24).empty(); },
      "the unread list, empty"));
  const std::string mail = demo.MailboxDir("PC02") + "/MLBOXFIL.000";
  EXPECT_TRUE(IsMail(ReadBinaryFile(mail), kMailText, 1, 1, before, after)) << "kept: saved, the text unchanged";
  pc02->Type("q");
  ASSERT_TRUE(MenuNotice(*pc02, false)) << "no new mail once it is saved";

  // In the saved view PC02 finds it and deletes it.
  pc02->Type("3\r");
  ASSERT_TRUE(ListShown(*pc02, 1));
  EXPECT_TRUE(IsListLine(pc02->Screen().RowText(1), "PC01", 7 + kMailText.size()));
  pc02->Type("1\r");
  ASSERT_TRUE(pc02->WaitForTextAt(24, 1, kKeepQuestion));
  pc02->Type("n\r");
  ASSERT_TRUE(pc02->WaitForScreen(
      [](const ScreenModel& s) { return s.HasTextAt(23, 1, kListPrompt) && s.RowText(1).empty() && s.RowText(24).empty(); },
      "the saved list, empty"));
  EXPECT_EQ(ReadBinaryFile(demo.PagerLogPath()), AsTyped(kMailText) + AsTyped(kMailText));
  EXPECT_EQ(FileNames(demo.MailboxDir("PC02"), "MLBOXFIL"), std::vector<std::string>{});
  pc02->Type("q");
  ASSERT_TRUE(Leave(*pc02));
  for (pid_t pid : stations) EXPECT_TRUE(DemoLan::Alive(pid)) << "PC01 still uses the stations";

  // PC03 is told of the mail, leaves, and is not told again.
  auto pc03 = demo.Open({"PC03"});
  ASSERT_TRUE(MenuNotice(*pc03, true));
  ASSERT_TRUE(Leave(*pc03));
  EXPECT_EQ(ReadBinaryFile(demo.MailboxDir("PC03") + "/MAILMANG.BIN").size(), 4u);
  pc03 = demo.Open({"PC03"});
  ASSERT_TRUE(MenuNotice(*pc03, false));
  ASSERT_TRUE(Leave(*pc03));
  EXPECT_TRUE(IsMail(ReadBinaryFile(demo.MailboxDir("PC03") + "/MLBOXFIL.000"), kMailText, 1, 0, before, after))
      << "still unread";

  // The last program of the demo stops the stations.
  for (pid_t pid : stations) EXPECT_TRUE(DemoLan::Alive(pid));
  ASSERT_TRUE(Leave(*pc01));
  EXPECT_TRUE(demo.WaitForStationsStopped(kStopWait));
}

TEST(DemoLan, TheStationsServeUntilTheLastProgramEndsWhicheverStartedThem) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  DemoLan demo;
  auto pc01 = demo.Open({}, false);
  ASSERT_TRUE(pc01->WaitForTextAt(16, 25, kEntrySend, std::chrono::milliseconds(60000)));
  std::vector<pid_t> stations;
  for (const std::string& station : kDemoStations) stations.push_back(demo.StationPid(station));

  auto pc02 = demo.Open({"PC02"}, false);
  ASSERT_TRUE(AtMenu(*pc02));
  for (size_t i = 0; i < kDemoStations.size(); ++i) {
    EXPECT_EQ(demo.StationPid(kDemoStations[i]), stations[i]) << kDemoStations[i] << " is reused";
  }

  // PC01 started the stations and leaves first: PC02 still sends through
  // them.
  ASSERT_TRUE(Leave(*pc01));
  for (size_t i = 0; i < stations.size(); ++i) {
    EXPECT_TRUE(DemoLan::Alive(stations[i])) << kDemoStations[i] << " stopped while PC02 still uses it";
  }
  const std::string note = "note\r\n";
  WriteBinaryFile(demo.EditorInputPath(), note);
  pc02->Type("1\r");
  ASSERT_TRUE(pc02->WaitForTextAt(1, 1, kSelectionTitle));
  pc02->Type("3\r");
  ASSERT_TRUE(pc02->WaitForTextAt(20, 5, kSendQuestion));
  PackedTime before = LocalPackedTime();
  pc02->Type("\r");
  ASSERT_TRUE(pc02->WaitForText(kPressAnyKey));
  PackedTime after = LocalPackedTime();
  pc02->Type(" ");
  ASSERT_TRUE(pc02->WaitForTextAt(24, 1, kSaveQuestion));
  pc02->Type("n\r");
  EXPECT_TRUE(IsMail(ReadBinaryFile(demo.MailboxDir("PC03") + "/MLBOXFIL.000"), note, 2, 0, before, after));
  ASSERT_TRUE(Leave(*pc02));
  EXPECT_TRUE(demo.WaitForStationsStopped(kStopWait));

  // A program killed without a chance to end in order leaves its session
  // and the stations behind; the next run takes them over, and its end
  // stops them all the same.
  auto killed = demo.Open({"PC03"}, false);
  ASSERT_TRUE(AtMenu(*killed));
  stations.clear();
  for (const std::string& station : kDemoStations) stations.push_back(demo.StationPid(station));
  killed.reset();
  for (pid_t pid : stations) EXPECT_TRUE(DemoLan::Alive(pid));
  auto next = demo.Open({}, false);
  ASSERT_TRUE(AtMenu(*next));
  for (size_t i = 0; i < kDemoStations.size(); ++i) EXPECT_EQ(demo.StationPid(kDemoStations[i]), stations[i]);
  ASSERT_TRUE(Leave(*next));
  EXPECT_TRUE(demo.WaitForStationsStopped(kStopWait));
}

TEST(DemoLan, AStationThatDiedIsStartedAgainByTheNextRun) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  DemoLan demo;
  auto pc01 = demo.Open({}, false);
  ASSERT_TRUE(pc01->WaitForTextAt(16, 25, kEntrySend, std::chrono::milliseconds(60000)));
  auto pc02 = demo.Open({"PC02"}, false);
  ASSERT_TRUE(AtMenu(*pc02));
  // The run.sh that started the stations ends; then PC03's station dies
  // without removing its device socket.
  ASSERT_TRUE(Leave(*pc01));
  pid_t dead = demo.StationPid("PC03");
  ASSERT_TRUE(DemoLan::Alive(dead));
  ASSERT_EQ(kill(dead, SIGKILL), 0);
  auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (DemoLan::Alive(dead) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(DemoLan::Alive(dead));

  auto pc03 = demo.Open({"PC03"}, false);
  ASSERT_TRUE(AtMenu(*pc03));
  EXPECT_NE(demo.StationPid("PC03"), dead);
  EXPECT_TRUE(DemoLan::Alive(demo.StationPid("PC03")));
  ASSERT_TRUE(Leave(*pc03));
  ASSERT_TRUE(Leave(*pc02));
  EXPECT_TRUE(demo.WaitForStationsStopped(kStopWait));
}

TEST(DemoLan, FreshIsRefusedWhileAProgramOfTheDemoIsOpen) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  DemoLan demo;
  auto pc02 = demo.Open({"PC02"}, false);
  ASSERT_TRUE(pc02->WaitForTextAt(16, 25, kEntrySend, std::chrono::milliseconds(60000)));
  std::vector<pid_t> stations;
  for (const std::string& station : kDemoStations) stations.push_back(demo.StationPid(station));
  const std::string note = "note\r\n";
  WriteBinaryFile(demo.EditorInputPath(), note);
  ASSERT_TRUE(Send(*pc02, "1"));
  ASSERT_EQ(FileNames(demo.MailboxDir("PC01"), "MLBOXFIL"), MailNames(1));

  // --fresh from another terminal is refused, says which program is open
  // and what to do, and leaves the demo as it is.
  std::string output;
  EXPECT_EQ(RunCommand({demo.Script(), "--fresh"}, MergeEnvironment(BaseEnvironment(false), demo.Environment()),
                       &output),
            1)
      << output;
  EXPECT_NE(output.find("PC02"), std::string::npos) << output;
  EXPECT_NE(output.find("menu choice 0"), std::string::npos) << output;
  for (size_t i = 0; i < kDemoStations.size(); ++i) {
    EXPECT_EQ(demo.StationPid(kDemoStations[i]), stations[i]) << kDemoStations[i];
    EXPECT_TRUE(DemoLan::Alive(stations[i])) << kDemoStations[i];
  }
  EXPECT_EQ(FileNames(demo.MailboxDir("PC01"), "MLBOXFIL"), MailNames(1)) << "the mail is kept";

  // The open program still sends.
  ASSERT_TRUE(Send(*pc02, "1"));
  EXPECT_EQ(FileNames(demo.MailboxDir("PC01"), "MLBOXFIL"), MailNames(2));
  ASSERT_TRUE(Leave(*pc02));
  EXPECT_TRUE(demo.WaitForStationsStopped(kStopWait));

  // With no program open, --fresh starts afresh.
  auto fresh = demo.Open({"--fresh"}, false);
  ASSERT_TRUE(AtMenu(*fresh));
  EXPECT_EQ(FileNames(demo.MailboxDir("PC01"), "MLBOXFIL"), std::vector<std::string>{});
  ASSERT_TRUE(Leave(*fresh));
  EXPECT_TRUE(demo.WaitForStationsStopped(kStopWait));
}

// ./run.sh --status shows what each running station sees: after PC02 sent
// a mail to PC01, PC01's report counts it and PC02's names PC01 as heard.
// With the stations stopped it says so.
TEST(DemoLan, StatusShowsEveryRunningStation) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  DemoLan demo;
  auto pc02 = demo.Open({"PC02"}, false);
  ASSERT_TRUE(pc02->WaitForTextAt(16, 25, kEntrySend, std::chrono::milliseconds(60000)));
  WriteBinaryFile(demo.EditorInputPath(), "note\r\n");
  ASSERT_TRUE(Send(*pc02, "1"));
  ASSERT_EQ(FileNames(demo.MailboxDir("PC01"), "MLBOXFIL"), MailNames(1));

  const auto environment = MergeEnvironment(BaseEnvironment(false), demo.Environment());
  std::string output;
  ASSERT_EQ(RunCommand({demo.Script(), "--status"}, environment, &output), 0) << output;
  for (const std::string& station : kDemoStations) {
    EXPECT_NE(output.find("station " + station), std::string::npos) << station << " in:\n" << output;
  }
  const size_t pc01 = output.find("station PC01");
  const size_t pc02_report = output.find("station PC02");
  ASSERT_NE(pc01, std::string::npos);
  ASSERT_NE(pc02_report, std::string::npos);
  EXPECT_NE(output.substr(pc01, pc02_report - pc01).find("published 1"), std::string::npos) << output;

  ASSERT_TRUE(Leave(*pc02));
  EXPECT_TRUE(demo.WaitForStationsStopped(kStopWait));
  ASSERT_EQ(RunCommand({demo.Script(), "--status"}, environment, &output), 0) << output;
  EXPECT_NE(output.find("No station of the demo is running"), std::string::npos) << output;
}

// The line that names the station's device for `tqnetd status` is said
// again when the program ends (its screen covered the first), for the
// station that was opened, and as things then stand.
TEST(DemoLan, TheEndNamesTheDeviceOfTheStationOpened) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  DemoLan demo;
  const std::string pc03_device = "--device " + demo.RuntimeDir() + "/pc03.sock";
  auto pc03 = demo.Open({"PC03"}, false);
  ASSERT_TRUE(pc03->WaitForTextAt(16, 25, kEntrySend, std::chrono::milliseconds(60000)));
  const std::string before = pc03->RawLog();
  EXPECT_NE(before.find("Demo LAN running.\r\nTo see what its stations see: " + demo.Script() + " --status\r\n"),
            std::string::npos)
      << before;
  EXPECT_NE(before.find("tqnetd status " + pc03_device), std::string::npos) << before;
  EXPECT_EQ(before.find("pc01.sock"), std::string::npos) << before;

  // Another program of the demo stays open: the stations run on.
  auto pc01 = demo.Open({}, false);
  ASSERT_TRUE(AtMenu(*pc01));
  const size_t start = pc03->RawLog().size();
  ASSERT_TRUE(Leave(*pc03));
  std::string end = pc03->RawLog().substr(start);
  EXPECT_NE(end.find("\r\nDemo LAN still running for: PC01 (run.sh pid "), std::string::npos) << end;
  EXPECT_NE(end.find("tqnetd status " + pc03_device), std::string::npos) << end;

  // The last program: the stations stop with it, and the end says so.
  const size_t last_start = pc01->RawLog().size();
  ASSERT_TRUE(Leave(*pc01));
  end = pc01->RawLog().substr(last_start);
  EXPECT_NE(end.find("\r\nDemo LAN stopped with its last program.\r\nWhile one runs, to see what its stations see: "),
            std::string::npos)
      << end;
  EXPECT_NE(end.find("tqnetd status --device " + demo.RuntimeDir() + "/pc01.sock"), std::string::npos) << end;
  EXPECT_TRUE(demo.WaitForStationsStopped(kStopWait));
}

// Two demos of one user side by side, each with its own directory and
// ports: the second starts stations of its own, its status shows them, and
// its mail stays in it.
TEST(DemoLan, ASecondDemoBesideTheFirstHasStationsOfItsOwn) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  DemoLan first;
  DemoLan second("", &first);
  auto one = first.Open({}, false);
  ASSERT_TRUE(one->WaitForTextAt(16, 25, kEntrySend, std::chrono::milliseconds(60000)));
  auto two = second.Open({"PC02"}, false);
  ASSERT_TRUE(AtMenu(*two));
  for (const std::string& station : kDemoStations) {
    const pid_t mine = second.StationPid(station), theirs = first.StationPid(station);
    EXPECT_GT(mine, 0) << station;
    EXPECT_NE(mine, theirs) << station << " of the first demo was joined";
    EXPECT_TRUE(DemoLan::Alive(mine)) << station;
    EXPECT_TRUE(DemoLan::Alive(theirs)) << station;
  }
  std::string output;
  ASSERT_EQ(RunCommand({second.Script(), "--status"}, MergeEnvironment(BaseEnvironment(false), second.Environment()),
                       &output),
            0)
      << output;
  EXPECT_NE(output.find("station PC01 on 127.0.0.1:" + std::to_string(second.PortBase()) + ","), std::string::npos)
      << output;
  EXPECT_EQ(output.find("127.0.0.1:" + std::to_string(first.PortBase()) + ","), std::string::npos) << output;

  WriteBinaryFile(second.EditorInputPath(), "note\r\n");
  ASSERT_TRUE(Send(*two, "1"));
  EXPECT_EQ(FileNames(second.MailboxDir("PC01"), "MLBOXFIL"), MailNames(1));
  EXPECT_EQ(FileNames(first.MailboxDir("PC01"), "MLBOXFIL"), std::vector<std::string>{});

  ASSERT_TRUE(Leave(*two));
  EXPECT_TRUE(second.WaitForStationsStopped(kStopWait));
  for (const std::string& station : kDemoStations) {
    EXPECT_TRUE(DemoLan::Alive(first.StationPid(station))) << station << " of the first demo stopped";
  }
  ASSERT_TRUE(Leave(*one));
  EXPECT_TRUE(first.WaitForStationsStopped(kStopWait));
}

TEST(DemoLan, TheDemoRunsFromACheckoutWhosePathHoldsBlanksAndQuotes) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  // The editor and pager stand-ins lie beside the link, in the same place.
  DemoLan demo("tq demo's checkout/tqpost");
  WriteBinaryFile(demo.EditorInputPath(), AsTyped(kMailText));
  auto pc01 = demo.Open();
  ASSERT_TRUE(pc01->WaitForTextAt(16, 25, kEntrySend, std::chrono::milliseconds(60000)));
  PackedTime before = LocalPackedTime();
  ASSERT_TRUE(Send(*pc01, "2"));
  PackedTime after = LocalPackedTime();
  ASSERT_EQ(FileNames(demo.MailboxDir("PC02"), "MLBOXFIL"), MailNames(1));
  EXPECT_TRUE(IsMail(ReadBinaryFile(demo.MailboxDir("PC02") + "/MLBOXFIL.000"), kMailText, 1, 0, before, after));

  // PC02 reads it through the pager wrapper.
  auto pc02 = demo.Open({"PC02"});
  ASSERT_TRUE(AtMenu(*pc02));
  pc02->Type("2\r");
  ASSERT_TRUE(ListShown(*pc02, 1));
  pc02->Type("1\r");
  ASSERT_TRUE(pc02->WaitForTextAt(24, 1, kKeepQuestion));
  EXPECT_EQ(ReadBinaryFile(demo.PagerLogPath()), AsTyped(kMailText)) << "what the pager showed";
  pc02->Type("\r");
  ASSERT_TRUE(pc02->WaitForScreen(
      [](const ScreenModel& s) { return s.HasTextAt(23, 1, kListPrompt) && s.RowText(1).empty() && s.RowText(24).empty(); },
      "the unread list, empty"));
  pc02->Type("q");
  ASSERT_TRUE(Leave(*pc02));
  ASSERT_TRUE(Leave(*pc01));
  EXPECT_TRUE(demo.WaitForStationsStopped(kStopWait));
}

}  // namespace
}  // namespace tq::harness
