// The tools on the demo LAN as the README shows them: tqcat on a mail sent
// from PC01's tqpost, shown at PC02 with its sender named by the demo's
// TQPOST.CFG, its date, unread, and its Japanese text on a UTF-8 terminal;
// the demo's stations with tq-to-maildir as their hook (TQ_DEMO_ON_MAIL),
// and a mail sent by tqsend from PC01 in the Maildir.
#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/demo_lan.h"
#include "tests/harness/harness.h"
#include "tests/harness/lan_mail.h"
#include "tests/support/child_process.h"
#include "tests/support/whole_files.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/station_daemon.h"

namespace tq::harness {
namespace {

// 件名：デモ / ソフトの表示 (ソ and 表 carry the trail byte 0x5C)
const std::string kMailText =
    "\x8c\x8f\x96\xbc\x81\x46\x83\x66\x83\x82\r\n\x83\x5c\x83\x74\x83\x67\x82\xcc\x95\x5c\x8e\xa6\r\n";

std::string StampText(const std::string& mail) {
  auto word = [&](size_t at) {
    return static_cast<unsigned>(static_cast<uint8_t>(mail[at])) |
           static_cast<unsigned>(static_cast<uint8_t>(mail[at + 1])) << 8;
  };
  const unsigned time = word(2), date = word(4);
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9), (date >> 5) & 15,
                date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return text.data();
}

TEST(DemoLan, TqcatShowsAMailOfTheDemoWithItsSenderDateAndText) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  DemoLan demo;
  std::string typed = ShiftJisToUtf8(kMailText);
  std::erase(typed, '\r');
  testing::WriteWholeFile(demo.EditorInputPath(), typed);

  auto pc01 = demo.Open();
  ASSERT_TRUE(pc01->WaitForTextAt(24, 15, kMenuPrompt, std::chrono::milliseconds(60000)));
  pc01->Type("1\r");
  ASSERT_TRUE(pc01->WaitForTextAt(1, 1, kSelectionTitle));
  pc01->Type("2\r");
  ASSERT_TRUE(pc01->WaitForTextAt(20, 5, kSendQuestion));
  pc01->Type("\r");
  ASSERT_TRUE(pc01->WaitForText(kPressAnyKey));
  ASSERT_TRUE(pc01->Screen().Find(kDeliveryDone)) << pc01->Describe();
  pc01->Type(" ");
  ASSERT_TRUE(pc01->WaitForTextAt(24, 1, kSaveQuestion));
  pc01->Type("n\r");
  ASSERT_TRUE(pc01->WaitForTextAt(24, 15, kMenuPrompt));
  pc01->Type("0\r");
  ASSERT_TRUE(pc01->WaitForExit());

  // At PC02, in its own directory of the demo, where its TQPOST.CFG is.
  const std::string mail = demo.MailboxDir("PC02") + "/MLBOXFIL.000";
  const std::string bytes = testing::ReadWholeFile(mail);
  ASSERT_EQ(bytes.substr(7), kMailText);
  // tqcat in a directory, with a PATH that holds no TQPOST.CFG.
  const auto cat = [](const std::string& directory, const std::string& file, std::string& output) {
    const std::string there = "cd '" + directory + "' && exec \"$0\" \"$@\"";
    return RunCommand({"/bin/sh", "-c", there, TQCAT_TOOL, file},
                      testing::MergeEnvironment(testing::BaseEnvironment(true), {"PATH=/usr/bin:/bin"}), &output);
  };
  std::string output;
  ASSERT_EQ(cat(demo.Root(), mail, output), 0) << output;
  EXPECT_EQ(output, "Mail:   " + mail + "\nFrom:   machine 1\nDate:   " + StampText(bytes) +
                        "\nStatus: unread\n\n" + typed)
      << "without TQPOST.CFG at hand";
  ASSERT_EQ(cat(demo.StationDir("PC02"), "mailbox/MLBOXFIL.000", output), 0) << output;
  EXPECT_EQ(output, "Mail:   mailbox/MLBOXFIL.000\nFrom:   PC01 (machine 1)\nDate:   " + StampText(bytes) +
                        "\nStatus: unread\n\n" + typed);
}

TEST(DemoLan, WithTheMaildirHookAMailSentByTqsendComesIntoTheMaildir) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  DemoLan demo;
  testing::ScratchDir home;
  const std::string maildir = home / "Maildir";
  std::vector<std::string> environment =
      testing::MergeEnvironment(testing::BaseEnvironment(true), demo.Environment());
  environment.push_back(std::string("TQ_DEMO_ON_MAIL=") + TQ_TO_MAILDIR_TOOL + " " + maildir);

  // The demo, as the README starts it, open at PC01 while the script sends.
  PtyOptions options;
  options.argv = {demo.Script()};
  options.environment = {environment.back()};
  for (const std::string& entry : demo.Environment()) options.environment.push_back(entry);
  options.working_directory = demo.Root();
  options.utf8 = true;
  PtySession pc01(options);
  ASSERT_TRUE(pc01.WaitForTextAt(24, 15, kMenuPrompt, std::chrono::milliseconds(60000)));

  const std::string device = demo.RuntimeDir() + "/pc01.sock";
  const std::string script = "cd '" + demo.StationDir("PC01") + "' && echo 'Sent by a script' | TQNET_DEVICE='" +
                             device + "' \"$0\" 2";
  std::string output;
  ASSERT_EQ(RunCommand({"/bin/sh", "-c", script, TQSEND_TOOL}, environment, &output), 0) << output;
  EXPECT_EQ(output, "PC02: delivered as MLBOXFIL.000\n");
  ASSERT_TRUE(testing::WaitFor([&] { return FileNames(maildir + "/new").size() == 1; }, 20))
      << testing::ReadWholeFile(demo.Root() + "/demo/pc02.log");
  const std::string message = testing::ReadWholeFile(maildir + "/new/" + FileNames(maildir + "/new")[0]);
  EXPECT_NE(message.find("From: PC01 <PC01@tqnet.invalid>\n"), std::string::npos) << message;
  EXPECT_NE(message.find("\nSubject: Sent by a script\n"), std::string::npos) << message;
  EXPECT_EQ(message.substr(message.find("\n\n") + 2), "Sent by a script\n");

  pc01.Type("0\r");
  ASSERT_TRUE(pc01.WaitForExit());
  EXPECT_TRUE(demo.WaitForStationsStopped(std::chrono::milliseconds(10000)));
}

}  // namespace
}  // namespace tq::harness
