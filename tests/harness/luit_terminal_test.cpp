// A Shift-JIS terminal as a user makes one: `luit -encoding SJIS` in a
// UTF-8 tmux window, with LANG=C.  tqpage and tqedit run in it on a mail
// through the real pager and editor; tmux's capture-pane then shows as
// UTF-8 what the terminal showed.  luit and tmux are terminals of their
// own, so a program that takes Shift-JIS for binary, or shows its bytes as
// something else, shows here as it would to the user.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/demo_lan.h"
#include "tests/harness/lan_mail.h"
#include "tests/support/child_process.h"
#include "tests/harness/station_lan.h"
#include "tests/support/scratch_dir.h"

namespace tq::harness {

using testing::BaseEnvironment;
using testing::MergeEnvironment;
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kWait{15000};

// 件名：テスト / ソ表 (the trail byte 0x5C) / 一行目 / ｶﾅ (half-width, single
// bytes 0xB6 0xC5) / an escape sequence, which tqpage shows in caret notation
// and vi as a control character.
const std::vector<std::string> kMailLines = {"\x8c\x8f\x96\xbc\x81\x46\x83\x65\x83\x58\x83\x67", "\x83\x5c\x95\x5c",
                                             "\x88\xea\x8d\x73\x96\xda", "\xb6\xc5 abc", "a\x1b[2Jb"};

using testing::FindOnPath;

struct TerminalCase {
  const char* name;
  const char* wrapper;                   // tools/<wrapper> FILE
  std::string setting;             // the pager or editor setting, none when empty
  const char* needs;               // a program the case needs on PATH
  std::vector<std::string> keys;  // what ends the program (tmux send-keys)
};
void PrintTo(const TerminalCase& c, std::ostream* out) { *out << c.name; }

// A tmux server of the test's own, whose window runs luit or a shell.
class TmuxWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = FindOnPath("tmux");
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed: no terminal to run luit in";
    luit_ = FindOnPath("luit");
    if (luit_.empty()) GTEST_SKIP() << "luit is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(scratch_.Made());
    dir_ = scratch_.path();
    socket_ = "tqluit-" + std::to_string(getpid());
    // The tmux client and server: a C locale, as the user's; -u has tmux
    // itself speak UTF-8 to its window and to capture-pane.
    environment_ = MergeEnvironment(BaseEnvironment(false),
                                    {"TMUX_TMPDIR=" + dir_, "TMPDIR=" + dir_, "HOME=" + dir_, "TERM=xterm"});
  }

  void TearDown() override {
    if (dir_.empty()) return;
    std::string ignored;
    Tmux({"kill-server"}, &ignored);
    if (HasFailure()) {
      std::cerr << "the test's files are kept in " << dir_ << "\n";
      scratch_.Keep();
    }
  }

  int Tmux(std::vector<std::string> arguments, std::string* output) {
    std::vector<std::string> argv = {tmux_, "-u", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunCommand(argv, environment_, output);
  }

  std::string Capture() {
    std::string text;
    if (Tmux({"capture-pane", "-p", "-t", "sjis"}, &text) != 0) return "";
    return text;
  }

  // Waits until every line shows on a row of its own (trailing blanks
  // aside); the window as it was last seen in *shown.
  bool WaitForLines(const std::vector<std::string>& lines, std::string* shown) {
    auto deadline = Clock::now() + kWait;
    for (;;) {
      *shown = Capture();
      std::vector<std::string> rows;
      std::stringstream text(*shown);
      for (std::string row; std::getline(text, row);) {
        while (!row.empty() && row.back() == ' ') row.pop_back();
        rows.push_back(row);
      }
      bool all = true;
      for (const std::string& line : lines) {
        if (std::find(rows.begin(), rows.end(), line) == rows.end()) all = false;
      }
      if (all || Clock::now() >= deadline) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string tmux_;
  std::string luit_;
  testing::ScratchDir scratch_{"/tmp"};
  std::string dir_;
  std::string socket_;
  std::vector<std::string> environment_;
};

class ShiftJisTerminal : public TmuxWindow, public ::testing::WithParamInterface<TerminalCase> {
 protected:
  void SetUp() override {
    TmuxWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (const char* needs = GetParam().needs; needs != nullptr && FindOnPath(needs).empty()) {
      GTEST_SKIP() << needs << " is not installed";
    }
  }
};

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST_P(ShiftJisTerminal, TheMailShowsAsJapaneseText) {
  const TerminalCase& c = GetParam();
  std::string mail;
  for (const std::string& line : kMailLines) mail += line + "\r\n";
  const std::string file = dir_ + "/TP000001";
  WriteBinaryFile(file, mail);

  // The window's command: luit running a shell that runs the wrapper, writes
  // its exit status down and stays, as the user's shell does (luit drops
  // what a program wrote when the program ends at once).  No other pager or
  // editor setting reaches the window: its environment is the test's own.
  const std::string inner = Quoted(SourceRoot() + "/tools/" + c.wrapper) + " " + Quoted(file) + "; echo $? >" +
                            Quoted(dir_ + "/status") + "; exec sleep 600";
  std::string command = "env";
  if (!c.setting.empty()) command += " " + Quoted(c.setting);
  command += " LANG=C LC_ALL=C " + Quoted(luit_) + " -encoding SJIS -- /bin/sh -c " + Quoted(inner);
  std::string output;
  ASSERT_EQ(Tmux({"new-session", "-d", "-x", "80", "-y", "24", "-s", "sjis", command}, &output), 0) << output;

  std::vector<std::string> expected;
  for (const std::string& line : kMailLines) {
    std::string shown = ShiftJisToUtf8(line);
    if (size_t esc = shown.find('\x1b'); esc != std::string::npos) shown.replace(esc, 1, "^[");
    expected.push_back(shown);
  }
  std::string shown;
  EXPECT_TRUE(WaitForLines(expected, &shown)) << "the window:\n" << shown;
  EXPECT_EQ(shown.find("binary"), std::string::npos) << "the window:\n" << shown;

  for (const std::string& key : c.keys) ASSERT_EQ(Tmux({"send-keys", "-t", "sjis", key}, &output), 0) << output;
  auto deadline = Clock::now() + kWait;
  while (ReadBinaryFile(dir_ + "/status").empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ReadBinaryFile(dir_ + "/status"), "0\n") << "the window:\n" << Capture();
  EXPECT_EQ(ReadBinaryFile(file), mail) << "the mail keeps its bytes and CR LF line ends";
}

// Each pager and editor that tqpage and tqedit start, named or by default.
INSTANTIATE_TEST_SUITE_P(
    Programs, ShiftJisTerminal,
    ::testing::Values(
        TerminalCase{"PageWithLess", "tqpage", "TQ_PAGER=less", "less", {"q"}},
        TerminalCase{"PageWithMore", "tqpage", "TQ_PAGER=more", "more", {"q"}},
        TerminalCase{"PageWithCat", "tqpage", "TQ_PAGER=cat", "cat", {}},
        TerminalCase{"PageWithTheDefaultPager", "tqpage", "", "less", {"q"}},
        // :wq writes the text back: the file must come out as it went in.
        TerminalCase{"EditWithVi", "tqedit", "TQ_EDITOR=vi", "vi", {"Escape", ":wq", "Enter"}},
        TerminalCase{"EditWithTheDefaultEditor", "tqedit", "", "vi", {"Escape", ":wq", "Enter"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An editor that writes a new text with LF alone, as vi does in a C locale:
// tqedit gives the mail CR LF line ends, in a Shift-JIS terminal (LANG=C
// under luit) as in a UTF-8 one.  The stand-in writes the text it is given
// in the terminal's own character set, and is named by VISUAL or EDITOR as
// a user names an editor.
struct LfEditorCase {
  const char* name;
  bool under_luit;        // LANG=C in luit -encoding SJIS; else LANG=C.UTF-8
  const char* variable;  // VISUAL or EDITOR
};
void PrintTo(const LfEditorCase& c, std::ostream* out) { *out << c.name; }

class EditorWritingLf : public TmuxWindow, public ::testing::WithParamInterface<LfEditorCase> {};

TEST_P(EditorWritingLf, TheMailGetsCrLfLineEnds) {
  const LfEditorCase& c = GetParam();
  // 件名：テスト / ソ表 / ｶﾅ abc, the last line without a line end.
  const std::vector<std::string> lines = {kMailLines[0], kMailLines[1], kMailLines[3]};
  std::string typed;
  std::string expected;
  for (size_t i = 0; i < lines.size(); ++i) {
    bool last = i + 1 == lines.size();
    typed += (c.under_luit ? lines[i] : ShiftJisToUtf8(lines[i])) + (last ? "" : "\n");
    expected += lines[i] + (last ? "" : "\r\n");
  }
  WriteBinaryFile(dir_ + "/typed.txt", typed);
  WriteBinaryFile(dir_ + "/editor.sh", "#!/bin/sh\ncat -- \"$TYPED\" >\"$1\"\n");
  chmod((dir_ + "/editor.sh").c_str(), 0700);
  const std::string work = dir_ + "/ED000001";
  WriteBinaryFile(work, "");

  const std::string inner = Quoted(SourceRoot() + "/tools/tqedit") + " " + Quoted(work) + "; echo $? >" +
                            Quoted(dir_ + "/status") + "; exec sleep 600";
  std::string command = "env " + Quoted(std::string(c.variable) + "=" + dir_ + "/editor.sh") + " " +
                        Quoted("TYPED=" + dir_ + "/typed.txt");
  if (c.under_luit) {
    command += " LANG=C LC_ALL=C " + Quoted(luit_) + " -encoding SJIS -- /bin/sh -c " + Quoted(inner);
  } else {
    command += " LANG=C.UTF-8 LC_ALL=C.UTF-8 /bin/sh -c " + Quoted(inner);
  }
  std::string output;
  ASSERT_EQ(Tmux({"new-session", "-d", "-x", "80", "-y", "24", "-s", "sjis", command}, &output), 0) << output;
  auto deadline = Clock::now() + kWait;
  while (ReadBinaryFile(dir_ + "/status").empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ReadBinaryFile(dir_ + "/status"), "0\n") << "the window:\n" << Capture();
  EXPECT_EQ(ReadBinaryFile(work), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Locales, EditorWritingLf,
    ::testing::Values(LfEditorCase{"ShiftJisTerminalVisual", true, "VISUAL"},
                      LfEditorCase{"ShiftJisTerminalEditor", true, "EDITOR"},
                      LfEditorCase{"Utf8TerminalVisual", false, "VISUAL"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tq::harness
