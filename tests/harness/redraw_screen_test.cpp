// tqpost's screen after the terminal showed something else: Ctrl-Z and
// `fg` while the pager has the terminal, and a window that changes its
// size.  Both times the screen the program last drew comes back.
#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/harness/tqpost_screens.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace tq::harness {
namespace {

// The menu as the program draws it on a window of 80 x 25.
bool MenuDrawn(const ScreenModel& s) {
  return s.HasTextAt(14, 1, kMenuTitle) && s.HasTextAt(16, 25, kEntrySend) && s.HasTextAt(18, 25, kEntryUnread) &&
         s.HasTextAt(20, 25, kEntrySaved) && s.HasTextAt(22, 25, kEntryEnd) && s.HasTextAt(24, 15, kMenuPrompt) &&
         s.Cursor() == ScreenPosition{24, 55};
}

// A pager that clears the screen, shows its text and waits for a line from
// the terminal, as a pager without an alternate screen leaves the terminal.
constexpr char kPagerScript[] =
    "#!/bin/sh\n"
    "printf '\\033[2J\\033[HPAGER TEXT\\n'\n"
    "read line\n"
    "exit 0\n";

// tqpost as a job of an interactive shell with job control (a process
// group of a session's leader cannot be stopped from the terminal), the
// pager it runs being the one of the test.
TEST(Redraw, AfterCtrlZAndFgInThePagerTheListComesBackUnderTheKeepQuestion) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  const std::string bash = testing::FindOnPath("bash");
  if (bash.empty()) GTEST_SKIP() << "no bash for a shell with job control";
  testing::ScratchDir scripts;
  ASSERT_TRUE(scripts.Made());
  const std::string pager = scripts.path() + "/pager.sh";
  WriteBinaryFile(pager, kPagerScript);
  ASSERT_EQ(chmod(pager.c_str(), 0700), 0);
  StationLan lan({.stations = {"PC01"}, .extra_lines = {"M2=PC02;/tmp/pc02-unused"}, .pager_command = pager});
  WriteBinaryFile(MailPath(lan.MailboxDir(0), 0),
                  MailBytes(0, StampOf(2021, 3, 4, 5, 6, 8), 2, "Minutes of the meeting\r\n"));
  ASSERT_TRUE(lan.Start());
  PtyOptions options = lan.TqpostOptions(0);
  const std::string tqpost = options.argv[0];
  // No history file: the shell leaves nothing in the home directory.
  options.argv = {bash, "--norc", "--noprofile", "-i"};
  options.environment.push_back("PS1=$ ");
  options.environment.push_back("HISTFILE=");
  PtySession session(std::move(options));
  ASSERT_TRUE(session.WaitForText("$ "));
  session.Type("'" + tqpost + "'\r");
  ASSERT_TRUE(session.WaitForTextAt(24, 15, kMenuPrompt));
  session.Type("2\r");
  ASSERT_TRUE(session.WaitForTextAt(23, 1, kListPrompt));
  session.Type("1\r");
  ASSERT_TRUE(session.WaitForTextAt(1, 1, "PAGER TEXT"));

  // Ctrl-Z stops the job, the shell says so and takes the terminal; fg
  // gives it back to the job, whose pager goes on.
  session.Type("\x1a");
  ASSERT_TRUE(session.WaitForText("Stopped"));
  ASSERT_TRUE(session.WaitForScreen(
      [](const ScreenModel& s) {
        std::optional<ScreenPosition> prompt = s.Find("$ ");
        return prompt && s.Cursor() == ScreenPosition{prompt->row, prompt->column + 2};
      },
      "the shell's prompt"));
  session.Type("fg\r");
  ASSERT_TRUE(session.WaitForText("fg"));
  session.Type("\n");  // the pager ends

  ASSERT_TRUE(session.WaitForScreen(
      [](const ScreenModel& s) {
        return s.HasTextAt(24, 1, kKeepQuestion) && s.HasTextAt(23, 1, kListPrompt) &&
               s.TextAt(1, 41, 22) == "Minutes of the meeting" && s.Cursor() == ScreenPosition{24, 37};
      },
      "the list under the keep question"));
  EXPECT_FALSE(session.Screen().Find("PAGER TEXT").has_value()) << session.Describe();
  EXPECT_FALSE(session.Screen().Find("Stopped").has_value()) << session.Describe();
  EXPECT_FALSE(session.Screen().Find("fg").has_value()) << session.Describe();

  session.Type("\r");
  ASSERT_TRUE(session.WaitForScreen(
      [](const ScreenModel& s) { return s.HasTextAt(23, 1, kListPrompt) && s.RowText(24).empty(); }, "the list"));
  session.Type("Q");
  ASSERT_TRUE(MenuSettled(session));
  session.Type("\b0\r");
  ASSERT_TRUE(session.WaitForText("$ "));
  session.Type("echo status=$?; exit\r");
  ASSERT_TRUE(session.WaitForExit());
  EXPECT_NE(session.RawLog().find("status=0"), std::string::npos) << session.Describe();
}

// Drawn on a window of 40 x 10 the menu wraps and scrolls out of place;
// the window grown to 80 x 25, the program draws it again where it belongs,
// the cursor back in the choice field, and goes on reading keys.
TEST(Redraw, AWindowThatGrowsFrom40x10To80x25GetsTheMenuDrawnAgain) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StationLan lan({.stations = {"PC01"}});
  ASSERT_TRUE(lan.Start());
  PtyOptions options = lan.TqpostOptions(0);
  options.rows = 10;
  options.columns = 40;
  PtySession session(std::move(options));
  ASSERT_TRUE(session.WaitForScreen(
      [&session](const ScreenModel&) {
        return CountOf(session.RawLog(), kMenuPrompt) == 1 && session.RawLog().ends_with("\x1b[24;55H");
      },
      "the menu drawn for the small window"));
  ASSERT_FALSE(MenuDrawn(session.Screen()));

  session.Resize(25, 80);
  EXPECT_TRUE(session.WaitForScreen(MenuDrawn, "the menu where it belongs"));

  session.Type("1\r");
  ASSERT_TRUE(session.WaitForTextAt(1, 1, "\x8c\xbb\x8d\xdd"));  // "現在", the selection screen
  session.Type("\x1b");
  ASSERT_TRUE(session.WaitForScreen(MenuDrawn, "the menu again"));
  session.Type("0\r");
  ASSERT_TRUE(session.WaitForExit());
  EXPECT_EQ(session.ExitCode(), 0) << session.Describe();
}

}  // namespace
}  // namespace tq::harness
