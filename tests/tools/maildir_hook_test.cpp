// tq-to-maildir as the new-mail hook of a real station daemon: a mail sent
// from tqpost comes into a Maildir that Python's mail library and a real
// mail reader read back field by field, once however often the hook runs.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/harness/lan_mail.h"
#include "tests/support/child_process.h"
#include "tests/support/whole_files.h"
#include "tests/support/json_reader.h"
#include "tests/support/station_daemon.h"
#include "tests/tools/tool_run.h"

namespace tq::harness {
namespace {

using testing::JsonValue;
using testing::ReadWholeFile;
using testing::RunTool;
using testing::ToolCall;
using testing::ToolRun;
using testing::WaitFor;

// 件名：デモのお知らせ / 明日の会議は１０時からです。 / ソフトの表示
const std::string kMailText =
    "\x8c\x8f\x96\xbc\x81\x46\x83\x66\x83\x82\x82\xcc\x82\xa8\x92\x6d\x82\xe7\x82\xb9\r\n"
    "\x96\xbe\x93\xfa\x82\xcc\x89\xef\x8b\x63\x82\xcd\x82\x50\x82\x4f\x8e\x9e\x82\xa9\x82\xe7\x82\xc5\x82\xb7"
    "\x81\x42\r\n"
    "\x83\x5c\x83\x74\x83\x67\x82\xcc\x95\x5c\x8e\xa6\r\n";

std::string ReaderScript() { return TQ_SOURCE_DIR "/tests/tools/read_maildir.py"; }

// The Maildir as read_maildir.py gives it.
::testing::AssertionResult ReadMaildir(const std::string& maildir, const std::string& mail, JsonValue& read) {
  // The mail file is passed along with the Maildir because the script also reports the mail's own
  // stamp, which the test compares with the message's Date.
  const ToolRun run = RunTool(ToolCall{.argv = {"python3", ReaderScript(), maildir, mail}});
  if (run.exit_status != 0) {
    return ::testing::AssertionFailure() << "read_maildir.py: " << run.exit_status << "\n" << run.err;
  }
  std::string why;
  if (!testing::ParseJson(run.out, read, why)) return ::testing::AssertionFailure() << why << "\n" << run.out;
  return ::testing::AssertionSuccess();
}

std::string Text(const JsonValue& message, const char* field) {
  const JsonValue* value = message.Find(field);
  // A missing field gives "(none)", so a comparison fails with a readable value instead of going
  // through a null pointer.
  return value != nullptr ? value->text : "(none)";
}

// Sends the text the editor stand-in types from tqpost's menu to machine 2.
::testing::AssertionResult SendFromTqpost(PtySession& session) {
  // Each key is typed only once the prompt that takes it stands on the screen; typed earlier, it
  // could go to the screen before. The first prompt that does not come ends the walk, and its own
  // failure is returned. The keys choose sending, machine 2, yes to the question by a bare Enter,
  // no to saving, and the way out.
  if (auto menu = session.WaitForTextAt(24, 15, kMenuPrompt); !menu) return menu;
  session.Type("1\r");
  if (auto selection = session.WaitForTextAt(1, 1, kSelectionTitle); !selection) return selection;
  session.Type("2\r");
  if (auto question = session.WaitForTextAt(20, 5, kSendQuestion); !question) return question;
  session.Type("\r");
  if (auto done = session.WaitForText(kPressAnyKey); !done) return done;
  // Looked at before the key is pressed, since the key leaves this screen. There is no waiting
  // here: the delivery line must be there by the time the prompt for a key is.
  if (!session.Screen().Find(kDeliveryDone)) return ::testing::AssertionFailure() << session.Describe();
  session.Type(" ");
  if (auto save = session.WaitForTextAt(24, 1, kSaveQuestion); !save) return save;
  session.Type("n\r");
  if (auto menu = session.WaitForTextAt(24, 15, kMenuPrompt); !menu) return menu;
  session.Type("0\r");
  return session.WaitForExit();
}

TEST(MaildirHook, AMailSentFromTqpostIsReadBackFromTheMaildirFieldByField) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  if (testing::FindOnPath("python3").empty()) GTEST_SKIP() << "python3 is not installed (scripts/install-deps.sh)";
  testing::ScratchDir home;
  const std::string maildir = home / "Maildir";
  StationLanOptions options;
  options.daemon_arguments = {"--on-mail", testing::TqToMaildirPath() + " " + maildir};
  StationLan lan(options);
  ASSERT_TRUE(lan.Start());
  testing::WriteWholeFile(lan.Root() + "/typed.txt", kMailText);

  auto pc01 = lan.OpenTqpost(0, {}, {std::string(kEditorInputVariable) + "=" + lan.Root() + "/typed.txt"});
  ASSERT_TRUE(SendFromTqpost(*pc01));
  // Stations are counted from 0 in the harness and machines from 1 on the screen, so the "2" typed
  // above is station 1 here.
  const std::string mail = lan.MailboxDir(1) + "/MLBOXFIL.000";
  ASSERT_TRUE(WaitFor([&] { return FileNames(maildir + "/new").size() == 1; }, 20)) << lan.DaemonLog(1);
  EXPECT_TRUE(FileNames(maildir + "/tmp").empty());
  // A wait of its own: the message can be seen in new/ before the hook has ended and the daemon
  // has logged its status.
  EXPECT_TRUE(WaitFor([&] { return lan.DaemonLog(1).find("exited with status 0") != std::string::npos; }))
      << lan.DaemonLog(1);

  JsonValue read;
  ASSERT_TRUE(ReadMaildir(maildir, mail, read));
  const JsonValue* messages = read.Find("messages");
  ASSERT_NE(messages, nullptr);
  ASSERT_EQ(messages->items.size(), 1u);
  const JsonValue& m = messages->items[0];
  EXPECT_EQ(Text(m, "folder"), "new");
  EXPECT_EQ(Text(m, "from_name"), "PC01");
  EXPECT_EQ(Text(m, "from_address"), "PC01@tqnet.invalid");
  ASSERT_NE(m.Find("date"), nullptr);
  EXPECT_EQ(m.Find("date")->number, read.Find("stamp")->number) << "the Date is the mail's stamp";
  // 件名：デモのお知らせ
  EXPECT_EQ(Text(m, "subject"), ShiftJisToUtf8(kMailText.substr(0, kMailText.find('\r'))));
  EXPECT_EQ(Text(m, "mime_version"), "1.0");
  EXPECT_EQ(Text(m, "content_type"), "text/plain");
  EXPECT_EQ(Text(m, "charset"), "utf-8");
  // The mail has CR LF line ends and the message read back has LF alone, so the expected text
  // drops each CR after the conversion.
  std::string lines = ShiftJisToUtf8(kMailText);
  std::erase(lines, '\r');
  EXPECT_EQ(Text(m, "text"), lines);
  const std::string id = Text(m, "message_id");
  // "<", 32 characters, "@", the 13 of "tqnet.invalid" and ">": 48 in all.
  EXPECT_EQ(id.size(), 1 + 32 + 1 + 13 + 1u) << id;
  EXPECT_EQ(Text(*m.Find("x_tq"), "X-TQ-Mail"), "MLBOXFIL.000, machine 1, unread");
  EXPECT_EQ(m.Find("x_tq")->Find("X-TQ-Unconverted"), nullptr);

  // The hook run again for the same mail, by hand as by the daemon, and
  // after a reader has moved the message to cur/: still one message.
  const ToolCall again{.argv = {testing::TqToMaildirPath(), maildir, mail, "PC01"}};
  const ToolRun second = RunTool(again);
  // A mail that is there already still counts as success, so a repeated run does not look like a
  // failed hook.
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_NE(second.out.find("is in the Maildir already"), std::string::npos) << second.out;
  const std::string name = FileNames(maildir + "/new")[0];
  // The new folder and the added flags change the path, so the next run must know the message by
  // something other than its full name.
  ASSERT_EQ(std::rename((maildir + "/new/" + name).c_str(), (maildir + "/cur/" + name + ":2,S").c_str()), 0);
  EXPECT_EQ(RunTool(again).exit_status, 0);
  // This fills read anew, so messages and m, which point into its old contents, must not be used
  // from here on. The fields are looked up again; id is a copy and stays good.
  ASSERT_TRUE(ReadMaildir(maildir, mail, read));
  ASSERT_EQ(read.Find("messages")->items.size(), 1u);
  EXPECT_EQ(Text(read.Find("messages")->items[0], "folder"), "cur");
  EXPECT_EQ(Text(read.Find("messages")->items[0], "message_id"), id);
}

TEST(MaildirHook, AMailReaderShowsTheMessageInBatchMode) {
  const std::string reader = testing::FindOnPath("s-nail");
  if (reader.empty()) GTEST_SKIP() << "no mail reader with a batch mode (s-nail) is installed";
  // The mail as a station received it: from PC02, 2024-05-01 12:34:56.
  testing::ScratchDir dir;
  const std::string mail = dir / "MLBOXFIL.003";
  // The length 7 is needed because the second byte is zero: without it the string would end after
  // the first byte and the header before the text would be cut short.
  testing::WriteWholeFile(mail, std::string("\x1a\x00\x5c\x64\xa1\x58\x02", 7) + kMailText);
  const std::string maildir = dir / "Maildir";
  // In a POSIX TZ the sign is turned round: JST-9 is nine hours ahead of UTC, which is the +0900
  // in the Date expected below. With the zone fixed, the result does not depend on the machine's
  // own.
  const ToolRun hook = RunTool(ToolCall{.argv = {testing::TqToMaildirPath(), maildir, mail, "PC02"},
                                        .environment = {"TZ=JST-9"}});
  ASSERT_EQ(hook.exit_status, 0) << hook.err;

  // The options ask for batch mode, no start-up files and a read-only mailbox, and HOME is the
  // scratch directory, so the user's own settings cannot change what is shown. Type, unlike type,
  // also prints the headers the reader would hide, and xit leaves the mailbox as it was.
  const ToolRun shown = RunTool(ToolCall{.argv = {reader, "-#", "-:", "/", "-R", "-f", "maildir://" + maildir},
                                         .environment = {"TZ=JST-9", "HOME=" + dir.path()},
                                         .input = "set ttycharset=utf-8\nType 1\nxit\n"});
  ASSERT_EQ(shown.exit_status, 0) << shown.out << shown.err;
  std::string lines = ShiftJisToUtf8(kMailText);
  std::erase(lines, '\r');
  // The plain literals are wrapped in std::string because a braced list in a range-for needs
  // elements of one type. The closing line ends make a header match to its end, so a longer value
  // would not pass.
  for (const std::string& expected :
       {std::string("From: PC02 <PC02@tqnet.invalid>\n"), std::string("Date: Wed, 01 May 2024 12:34:56 +0900\n"),
        "Subject: " + ShiftJisToUtf8(kMailText.substr(0, kMailText.find('\r'))) + "\n",
        std::string("Content-Type: text/plain; charset=UTF-8\n"), "\n" + lines}) {
    EXPECT_NE(shown.out.find(expected), std::string::npos) << "no '" << expected << "' in\n" << shown.out;
  }
}

}  // namespace
}  // namespace tq::harness
