// The demo on a real terminal: ./run.sh in a tmux window of 80 x 25 on a
// UTF-8 locale, typed at with send-keys and read with capture-pane.  Where
// the screen model of the other tests could agree with the program on a
// mistake, tmux is a terminal of its own.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/demo_lan.h"
#include "tests/harness/lan_mail.h"
#include "tests/support/child_process.h"
#include "tests/harness/station_lan.h"

namespace tq::harness {

using testing::BaseEnvironment;
using testing::MergeEnvironment;
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kWait{20000};

// The demo's first title line: "　ＴＱ－ＮＥＴ　デモＬＡＮ（このマシン上の３ステーション）"
constexpr char kDemoTitle[] =
    "\x81\x40\x82\x73\x82\x70\x81\x7c\x82\x6d\x82\x64\x82\x73\x81\x40\x83\x66\x83\x82\x82\x6b\x82\x60\x82\x6d"
    "\x81\x69\x82\xb1\x82\xcc\x83\x7d\x83\x56\x83\x93\x8f\xe3\x82\xcc\x82\x52\x83\x58\x83\x65\x81\x5b\x83\x56"
    "\x83\x87\x83\x93\x81\x6a";

using testing::FindOnPath;

// A row as a terminal shows text that starts at a column: blanks up to it.
std::string At(int column, const char* sjis) { return std::string(static_cast<size_t>(column - 1), ' ') + ShiftJisToUtf8(sjis); }

class TmuxDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = FindOnPath("tmux");
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed: the demo is not tried on a real terminal";
    if (std::string missing = MissingBinaries({"tqpost", "tqnetd"}); !missing.empty()) GTEST_SKIP() << missing;
    demo_ = std::make_unique<DemoLan>();
    socket_ = "tqtest-" + std::to_string(getpid());
    environment_ = MergeEnvironment(BaseEnvironment(true), demo_->Environment());
    // The server's socket lies in the demo's directory, not in the user's.
    environment_.push_back("TMUX_TMPDIR=" + demo_->Root());
  }

  void TearDown() override {
    if (tmux_.empty() || !demo_) return;
    std::string ignored;
    Tmux({"kill-server"}, &ignored);
  }

  // A tmux command on the private server; its exit status.
  int Tmux(std::vector<std::string> arguments, std::string* output) {
    std::vector<std::string> argv = {tmux_, "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunCommand(argv, environment_, output);
  }

  // The cursor's place in the window: "column,row", both from 0.
  std::string Cursor() {
    std::string text;
    if (Tmux({"display-message", "-p", "-t", "demo", "#{cursor_x},#{cursor_y}"}, &text) != 0) return "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Waits until the window shows `rows` with the cursor at `cursor`.
  ::testing::AssertionResult WaitForScreen(const std::vector<std::string>& rows, const std::string& cursor) {
    auto deadline = Clock::now() + kWait;
    std::vector<std::string> shown;
    std::string at;
    for (;;) {
      shown = Capture();
      at = Cursor();
      if (shown == rows && at == cursor) return ::testing::AssertionSuccess();
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionFailure() << "the window, cursor at " << at << ":\n"
                                         << Shown(shown) << "is not, cursor at " << cursor << ":\n"
                                         << Shown(rows);
  }

  // Waits until some row of the window holds `text`.
  ::testing::AssertionResult WaitForText(const std::string& text) {
    auto deadline = Clock::now() + kWait;
    std::vector<std::string> rows;
    for (;;) {
      rows = Capture();
      for (const std::string& row : rows) {
        if (row.find(text) != std::string::npos) return ::testing::AssertionSuccess();
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionFailure() << "no row holds \"" << text << "\"; the window:\n" << Shown(rows);
  }

  // The window's rows, from row 1.
  std::vector<std::string> Capture() {
    std::string text;
    if (Tmux({"capture-pane", "-p", "-t", "demo"}, &text) != 0) return {};
    std::vector<std::string> rows;
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) rows.push_back(line);
    return rows;
  }

  static std::string Shown(const std::vector<std::string>& rows) {
    std::string out;
    for (size_t i = 0; i < rows.size(); ++i) out += std::to_string(i + 1) + "|" + rows[i] + "\n";
    return out;
  }

  // Waits until row `row` reads `text` (UTF-8, trailing blanks aside).
  ::testing::AssertionResult WaitForRow(int row, const std::string& text) {
    auto deadline = Clock::now() + kWait;
    std::vector<std::string> rows;
    for (;;) {
      rows = Capture();
      if (static_cast<int>(rows.size()) >= row) {
        std::string shown = rows[static_cast<size_t>(row - 1)];
        while (!shown.empty() && shown.back() == ' ') shown.pop_back();
        if (shown == text) return ::testing::AssertionSuccess();
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionFailure() << "row " << row << " does not read \"" << text << "\"; the window:\n"
                                         << Shown(rows);
  }

  // Waits until run.sh in the window has ended; its exit status, which the
  // window's shell writes down (tmux may see the window's terminal closed
  // without ever learning how the program in it ended).
  ::testing::AssertionResult WaitForEnd(std::string* status) {
    auto deadline = Clock::now() + kWait;
    for (;;) {
      std::string written = ReadBinaryFile(StatusPath());
      if (!written.empty() && written.back() == '\n') {
        written.pop_back();
        *status = written;
        return ::testing::AssertionSuccess();
      }
      if (Clock::now() >= deadline) {
        return ::testing::AssertionFailure() << "the demo did not end; the window:\n" << Shown(Capture());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string StatusPath() const { return demo_->Root() + "/status"; }
  // The window's command: run.sh as a user starts it from a shell.
  std::string Command() const { return "'" + DemoScript() + "'; echo $? >'" + StatusPath() + "'"; }

  std::string tmux_;
  std::unique_ptr<DemoLan> demo_;
  std::string socket_;
  std::vector<std::string> environment_;
};

TEST_F(TmuxDemo, TheMenuReadsRightOnAUtf8TerminalAndZeroEndsTheDemo) {
  std::string output;
  ASSERT_EQ(Tmux({"new-session", "-d", "-x", "80", "-y", "25", "-s", "demo", Command(), ";", "set-option", "-t",
                  "demo", "remain-on-exit", "on"},
                 &output),
            0)
      << output;

  ASSERT_TRUE(WaitForRow(16, At(25, kEntrySend)));
  EXPECT_TRUE(WaitForRow(18, At(25, kEntryUnread)));
  EXPECT_TRUE(WaitForRow(20, At(25, kEntrySaved)));
  EXPECT_TRUE(WaitForRow(22, At(25, kEntryEnd)));
  EXPECT_TRUE(WaitForRow(24, At(15, kMenuPrompt)));
  EXPECT_TRUE(WaitForRow(1, At(1, kDemoTitle))) << "the demo's own title, from its customization file";

  // Keys as a terminal sends them: the selection screen, Esc back.
  ASSERT_EQ(Tmux({"send-keys", "-t", "demo", "1", "Enter"}, &output), 0) << output;
  ASSERT_TRUE(WaitForRow(1, At(1, kSelectionTitle)));
  ASSERT_EQ(Tmux({"send-keys", "-t", "demo", "Escape"}, &output), 0) << output;
  ASSERT_TRUE(WaitForRow(16, At(25, kEntrySend)));

  ASSERT_EQ(Tmux({"send-keys", "-t", "demo", "0", "Enter"}, &output), 0) << output;
  std::string status;
  ASSERT_TRUE(WaitForEnd(&status));
  EXPECT_EQ(status, "0");
  EXPECT_TRUE(demo_->WaitForStationsStopped(kWait));
}

// Ctrl-Z in the program and `fg` in the user's shell: the shell's lines go
// and the screen comes back as it was when the program stopped, the cursor
// where it stood, and the program goes on reading keys.
TEST_F(TmuxDemo, AfterCtrlZAndFgTheScreenIsAsItWas) {
  std::string bash = FindOnPath("bash");
  if (bash.empty()) GTEST_SKIP() << "no bash for a shell with job control";
  std::string output;
  ASSERT_EQ(Tmux({"new-session", "-d", "-x", "80", "-y", "25", "-s", "demo",
                  // No history file: the shell leaves nothing in the user's home.
                  "HISTFILE= '" + bash + "' --norc --noprofile -i", ";",
                  "set-option", "-t", "demo", "remain-on-exit", "on"},
                 &output),
            0)
      << output;
  ASSERT_EQ(Tmux({"send-keys", "-t", "demo", "-l", "'" + DemoScript() + "'"}, &output), 0) << output;
  ASSERT_EQ(Tmux({"send-keys", "-t", "demo", "Enter"}, &output), 0) << output;
  ASSERT_TRUE(WaitForRow(24, At(15, kMenuPrompt)));
  // Text of both output paths: the title lines (standard output) and the
  // entries and prompt (placed by direct console output).
  ASSERT_TRUE(WaitForRow(1, At(1, kDemoTitle)));
  ASSERT_TRUE(WaitForRow(16, At(25, kEntrySend)));
  const std::vector<std::string> before = Capture();
  const std::string cursor = Cursor();
  ASSERT_FALSE(cursor.empty());

  ASSERT_EQ(Tmux({"send-keys", "-t", "demo", "C-z"}, &output), 0) << output;
  ASSERT_TRUE(WaitForText("Stopped")) << "the shell has the terminal";
  ASSERT_EQ(Tmux({"send-keys", "-t", "demo", "-l", "fg"}, &output), 0) << output;
  ASSERT_EQ(Tmux({"send-keys", "-t", "demo", "Enter"}, &output), 0) << output;
  EXPECT_TRUE(WaitForScreen(before, cursor));

  // The program has its keys again: the selection screen, Esc back, the end.
  ASSERT_EQ(Tmux({"send-keys", "-t", "demo", "1", "Enter"}, &output), 0) << output;
  ASSERT_TRUE(WaitForRow(1, At(1, kSelectionTitle)));
  ASSERT_EQ(Tmux({"send-keys", "-t", "demo", "Escape"}, &output), 0) << output;
  ASSERT_TRUE(WaitForRow(16, At(25, kEntrySend)));
  ASSERT_EQ(Tmux({"send-keys", "-t", "demo", "0", "Enter"}, &output), 0) << output;
  EXPECT_TRUE(demo_->WaitForStationsStopped(kWait));
}

// A Shift-JIS terminal (luit -encoding SJIS with LANG=C in the UTF-8 tmux):
// the program writes its Shift-JIS bytes unconverted, and luit shows them.
TEST_F(TmuxDemo, TheMenuReadsRightThroughLuitOnAShiftJisTerminal) {
  const std::string luit = FindOnPath("luit");
  if (luit.empty()) GTEST_SKIP() << "luit is not installed (scripts/install-deps.sh installs it)";
  const std::string command = "env LANG=C LC_ALL=C '" + luit + "' -encoding SJIS -- /bin/sh -c \"" + Command() +
                              "; exec sleep 600\"";
  std::string output;
  ASSERT_EQ(Tmux({"new-session", "-d", "-x", "80", "-y", "25", "-s", "demo", command}, &output), 0) << output;

  ASSERT_TRUE(WaitForRow(16, At(25, kEntrySend)));
  EXPECT_TRUE(WaitForRow(18, At(25, kEntryUnread)));
  EXPECT_TRUE(WaitForRow(24, At(15, kMenuPrompt)));
  // (The title's "－" is not compared: luit maps it as JIS X 0208 does, to
  // U+2212, where code page 932 has U+FF0D.)

  ASSERT_EQ(Tmux({"send-keys", "-t", "demo", "0", "Enter"}, &output), 0) << output;
  std::string status;
  ASSERT_TRUE(WaitForEnd(&status));
  EXPECT_EQ(status, "0");
  EXPECT_TRUE(demo_->WaitForStationsStopped(kWait));
}

}  // namespace
}  // namespace tq::harness
