// tqpost's start-up under a terminal: every way it can end before the menu,
// byte for byte as the terminal receives it, and the exit status.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/harness/tqpost_screens.h"

namespace tq::harness {
namespace {

// "ＴＱ－ＮＥＴシステム メールユーティリティ"
constexpr char kUsageTitle[] =
    "\x82s\x82p\x81|\x82m\x82" "d\x82s\x83V\x83X\x83" "e\x83\x80 \x83\x81\x81[\x83\x8b\x83\x86\x81[\x83" "e\x83"
    "B\x83\x8a\x83" "e\x83" "B";
// "使用法"
constexpr char kUsageHeading[] = "\x8eg\x97p\x96@";
// "    TQPOST　[-f文書ﾌｧｲﾙ名] [相手先ﾏｼﾝ番号,･･･]" (a full-width space after TQPOST)
constexpr char kUsageLine[] =
    "    TQPOST\x81@[-f\x95\xb6\x8f\x91\xcc\xa7\xb2\xd9\x96\xbc] [\x91\x8a\x8e\xe8\x90\xe6\xcf\xbc\xdd\x94\xd4\x8d\x86,"
    "\xa5\xa5\xa5]";
// "TQ-NET ドライバーが組み込まれていません。"
constexpr char kNoDriver[] =
    "TQ-NET \x83h\x83\x89\x83" "C\x83o\x81[\x82\xaa\x91g\x82\xdd\x8d\x9e\x82\xdc\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82"
    "\xb9\x82\xf1\x81" "B";
// "\tTQ-NET 停止中"
constexpr char kStopped[] = "\tTQ-NET \x92\xe2\x8e~\x92\x86";
// "ユーザーカスタマイズ用定義ファイルが見つかりません。処理を中断します。"
constexpr char kConfigNotFound[] =
    "\x83\x86\x81[\x83U\x81[\x83J\x83X\x83^\x83}\x83" "C\x83Y\x97p\x92\xe8\x8b`\x83t\x83@\x83" "C\x83\x8b\x82\xaa\x8c"
    "\xa9\x82\xc2\x82\xa9\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81" "B\x8f\x88\x97\x9d\x82\xf0\x92\x86\x92" "f\x82\xb5\x82"
    "\xdc\x82\xb7\x81" "B";
// "エディタ指定が未設定です。"
constexpr char kNoEditor[] =
    "\x83G\x83" "f\x83" "B\x83^\x8ew\x92\xe8\x82\xaa\x96\xa2\x90\xdd\x92\xe8\x82\xc5\x82\xb7\x81" "B";
// "ページャ指定が未設定です。"
constexpr char kNoPager[] = "\x83y\x81[\x83W\x83\x83\x8ew\x92\xe8\x82\xaa\x96\xa2\x90\xdd\x92\xe8\x82\xc5\x82\xb7\x81" "B";
// "マシン情報が未設定です。"
constexpr char kNoMachines[] = "\x83}\x83V\x83\x93\x8f\xee\x95\xf1\x82\xaa\x96\xa2\x90\xdd\x92\xe8\x82\xc5\x82\xb7\x81" "B";
// "ユーザーカスタマイズ用定義ファイルの定義をして下さい。"
constexpr char kDefineTheFile[] =
    "\x83\x86\x81[\x83U\x81[\x83J\x83X\x83^\x83}\x83" "C\x83Y\x97p\x92\xe8\x8b`\x83t\x83@\x83" "C\x83\x8b\x82\xcc\x92"
    "\xe8\x8b`\x82\xf0\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81" "B";
// "ステーション名 PC01 はマシン情報に定義されていません。"
constexpr char kStationUnknown[] =
    "\x83X\x83" "e\x81[\x83V\x83\x87\x83\x93\x96\xbc PC01 \x82\xcd\x83}\x83V\x83\x93\x8f\xee\x95\xf1\x82\xc9\x92\xe8"
    "\x8b`\x82\xb3\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82\xf1\x81" "B";
// "TQPOST.CFG にこのマシンのマシン情報を定義して下さい。"
constexpr char kStationAdvice[] =
    "TQPOST.CFG \x82\xc9\x82\xb1\x82\xcc\x83}\x83V\x83\x93\x82\xcc\x83}\x83V\x83\x93\x8f\xee\x95\xf1\x82\xf0\x92\xe8"
    "\x8b`\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81" "B";

enum class Daemon { kNone, kRunning, kStopped };
enum class Config { kAsWritten, kRemoved, kCommentsOnly, kWithoutOwnStation };

struct StartupCase {
  const char* name;
  std::vector<std::string> arguments;
  Daemon daemon;
  Config config;
  bool utf8;
  // What follows the banner, line by line (Shift-JIS, each ends in CR LF).
  std::vector<std::string> lines;
  int exit_code;
};

void PrintTo(const StartupCase& c, std::ostream* out) { *out << c.name; }

// The three writes of the usage text, each with the line end added to it.
const std::vector<std::string> kUsageLines = {kUsageTitle, "", "", kUsageHeading, "", kUsageLine, "", ""};

const StartupCase kCases[] = {
    {"UsageWithDashH", {"-h"}, Daemon::kNone, Config::kAsWritten, false, kUsageLines, 0},
    {"UsageWithSlashQuestionMark", {"/?"}, Daemon::kNone, Config::kAsWritten, false, kUsageLines, 0},
    // Anywhere on the line, whatever stands beside it.
    {"UsageAmongOtherArguments", {"2,3", "/H", "-fMEMO.TXT"}, Daemon::kNone, Config::kAsWritten, false, kUsageLines, 0},
    {"UsageInAUtf8Locale", {"-h"}, Daemon::kNone, Config::kAsWritten, true, kUsageLines, 0},
    {"NoDriver", {}, Daemon::kNone, Config::kAsWritten, false, {kNoDriver, ""}, 255},
    // The customization file is not even looked for: no message about it.
    {"StoppedLanWithoutCustomizationFile", {}, Daemon::kStopped, Config::kRemoved, false, {kStopped}, 0},
    {"RunningLanWithoutCustomizationFile", {}, Daemon::kRunning, Config::kRemoved, false, {kConfigNotFound, ""}, 255},
    {"CustomizationFileOfCommentsOnly",
     {},
     Daemon::kRunning,
     Config::kCommentsOnly,
     false,
     {kNoEditor, kNoPager, kNoMachines, kDefineTheFile},
     255},
    {"OwnStationNotAmongTheMachines",
     {},
     Daemon::kRunning,
     Config::kWithoutOwnStation,
     false,
     {kStationUnknown, kStationAdvice},
     255},
};

class StartupEnd : public ::testing::TestWithParam<StartupCase> {};

TEST_P(StartupEnd, WritesExactlyItsMessagesAndEndsWithItsStatus) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  const StartupCase& c = GetParam();
  StationLan lan({.stations = {"PC01"},
                  .daemon_arguments = c.daemon == Daemon::kStopped ? std::vector<std::string>{"--stopped"}
                                                                   : std::vector<std::string>{}});
  switch (c.config) {
    case Config::kAsWritten:
      break;
    case Config::kRemoved:
      std::filesystem::remove(lan.ConfigPath(0));
      break;
    case Config::kCommentsOnly:
      WriteBinaryFile(lan.ConfigPath(0), "; nothing but comments\r\n;EDITOR=vi\r\n  ; M1=PC01;/tmp\r\n");
      break;
    case Config::kWithoutOwnStation:
      WriteBinaryFile(lan.ConfigPath(0), "EDITOR=vi\r\nPAGGER=more\r\nM2=PC02;" + lan.MailboxDir(0) +
                                             "\r\nM3=PC011;" + lan.MailboxDir(0) + "\r\n");
      break;
  }
  std::vector<std::string> environment;
  if (c.daemon == Daemon::kNone) {
    environment.push_back("TQNET_DEVICE=" + lan.Root() + "/missing.sock");
  } else {
    ASSERT_TRUE(lan.Start());
  }

  auto session = lan.OpenTqpost(0, c.arguments, environment, c.utf8);
  ASSERT_TRUE(session->WaitForExit());

  std::string expected = kBannerRaw;
  for (const std::string& line : c.lines) expected += line + "\r\n";
  if (c.utf8) expected = ShiftJisToUtf8(expected);
  EXPECT_EQ(session->RawLog(), expected) << session->Describe();
  EXPECT_EQ(session->ExitCode(), c.exit_code) << session->Describe();
  // Nothing got as far as the mailbox.
  EXPECT_FALSE(FileExists(ManagementPath(lan.MailboxDir(0))));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupEnd, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A locale the system does not have cannot be set, and bytes then pass
// unchanged: one line on standard error says so before the banner.  (An
// installed one, C or C.UTF-8 above, says nothing.)
TEST(StartupLocale, ALocaleThatIsNotInstalledIsSaidOnceBeforeTheBanner) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::string shown_name;
  };
  const std::vector<Case> cases = {
      {"LC_ALL", {"LC_ALL=xx_YY.UTF-8", "LANG=C"}, "xx_YY.UTF-8"},
      {"LANG when LC_ALL is empty", {"LC_ALL=", "LANG=ja_XX.eucJP"}, "ja_XX.eucJP"},
      {"a name with an escape in it", {"LC_ALL=\x1b[2Jxx_YY"}, "?[2Jxx_YY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StationLan lan({.stations = {"PC01"}});
    std::vector<std::string> environment = c.environment;
    environment.push_back("TQNET_DEVICE=" + lan.Root() + "/missing.sock");
    auto session = lan.OpenTqpost(0, {}, environment, false);
    ASSERT_TRUE(session->WaitForExit());
    EXPECT_EQ(session->RawLog(), "tqpost: locale '" + c.shown_name +
                                     "' is not installed; the terminal is taken to show Shift-JIS\r\n" + kBannerRaw +
                                     kNoDriver + "\r\n\r\n")
        << session->Describe();
    EXPECT_EQ(session->ExitCode(), 255);
  }
}

// "ユーザーカスタマイズ用定義ファイルの次の行は正しくないため無視します。"
constexpr char kRejectedLine[] =
    "\x83\x86\x81[\x83U\x81[\x83J\x83X\x83^\x83}\x83" "C\x83Y\x97p\x92\xe8\x8b`\x83t\x83@\x83" "C\x83\x8b\x82\xcc\x8e"
    "\x9f\x82\xcc\x8d\x73\x82\xcd\x90\xb3\x82\xb5\x82\xad\x82\xc8\x82\xa2\x82\xbd\x82\xdf\x96\xb3\x8e\x8b\x82\xb5\x82"
    "\xdc\x82\xb7\x81" "B";

// A mailbox path that no mail name could carry (53 bytes, 54 with its
// closing "\\": with "MLBOXFIL.xxx" one more than the 65 characters of a
// request's name field) is a line outside the file's limits, found as the
// file is read: the line is named, the machine stays undefined, and the
// others are offered as usual.
TEST(StartupConfig, AMailboxPathTooLongForAMailNameIsRejectedWhenTheFileIsRead) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StationLan lan({.stations = {"PC01"}});
  const std::string too_long = "/srv/" + std::string(48, 'm');
  ASSERT_EQ(too_long.size(), 53u);
  const std::string longest = "/srv/" + std::string(47, 'm');
  const std::string rejected = "M2=PC02;" + too_long;
  WriteBinaryFile(lan.ConfigPath(0), "EDITOR=vi\r\nPAGGER=more\r\nM1=PC01;" + lan.MailboxDir(0) + "\r\n" +
                                         rejected + "\r\nM3=PC03;" + longest + "\r\n");
  ASSERT_TRUE(lan.Start());
  auto session = lan.OpenTqpost(0);
  ASSERT_TRUE(session->WaitForTextAt(24, 15, kMenuPrompt));
  const std::string report = std::string(kRejectedLine) + "\r\n" + rejected + "\r\n";
  EXPECT_EQ(CountOf(session->RawLog(), report), 1u) << session->Describe();
  EXPECT_EQ(session->RawLog().find(rejected), session->RawLog().find(report) + sizeof kRejectedLine + 1)
      << "only the report names the line";

  session->Type("1\r");
  ASSERT_TRUE(session->WaitForTextAt(3, 1, "No = 3  NAME = PC03  PATH = /srv/mmm"));
  EXPECT_FALSE(session->Screen().Find("PC02").has_value()) << session->Describe();
  session->Type("\x1b");
  ASSERT_TRUE(session->WaitForTextAt(24, 15, kMenuPrompt));
  session->Type("0\r");
  ASSERT_TRUE(session->WaitForExit());
  EXPECT_EQ(session->ExitCode(), 0) << session->Describe();
}

}  // namespace
}  // namespace tq::harness
