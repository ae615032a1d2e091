/*
 * Runs real programs, many of them one-line shell scripts, through PtySession and checks the
 * screen, the raw log, the reported ending and the failure messages. A test first waits for text
 * or a cursor position that proves the program has reached a certain point, and only then types or
 * compares. Exit codes are compared after WaitForExit(), because before the child is reaped they
 * read as -1. Two parameterised suites cover the ways of ending and the two locales.
 */
#include "tests/harness/pty_session.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace tq::harness {
namespace {

using std::chrono::milliseconds;

PtyOptions Shell(const std::string& script) { return PtyOptions{.argv = {"/bin/sh", "-c", script}}; }

// A process is gone once it cannot be signalled or is only a zombie that
// nobody has reaped yet.
bool Gone(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the process exists. A refusal for lack of
  // permission means it does, so only ESRCH counts as gone.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // The file starts with the pid, the name in parentheses and a one-letter state. Three words are
  // enough for names without a space, such as (sh) and (sleep).
  std::string pid_field, name, state;
  return stat >> pid_field >> name >> state && state == "Z";
}

// Polls for about 5 seconds, 500 times 10 ms. An orphan is reaped by some other process, at a
// moment the test does not control.
bool GoneSoon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Rows and columns count from 1. A program that exits has signal 0, and one killed by a signal has
// exit_code -1, as ExitCode() and TermSignal() report them.
struct ExitCase {
  const char* name;
  const char* script;
  int row, column;
  const char* text;
  int exit_code;
  int signal;
};

class PtyExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(PtyExit, ShowsTheTextAtItsPlaceAndReportsHowTheProgramEnded) {
  const ExitCase& c = GetParam();
  PtySession session(Shell(c.script));
  ASSERT_TRUE(session.WaitForTextAt(c.row, c.column, c.text));
  ASSERT_TRUE(session.WaitForExit());
  EXPECT_EQ(session.ExitCode(), c.exit_code) << session.Describe();
  EXPECT_EQ(session.TermSignal(), c.signal) << session.Describe();
}

// "Z" goes into the very last cell, which must not scroll the screen. In the last case $$ is the
// shell itself, so the session's own program dies of the signal.
const ExitCase kExitCases[] = {
    {"PositionedText", R"(printf '\033[2J\033[3;5Hhello'; exit 3)", 3, 5, "hello", 3, 0},
    // The terminal's output processing turns "\n" into "\r\n".
    {"LinesOfStandardOutput", R"(printf 'one\ntwo'; exit 0)", 2, 1, "two", 0, 0},
    {"ExitStatus255", R"(printf '\033[25;80HZ'; exit 255)", 25, 80, "Z", 255, 0},
    {"KilledBySignal", R"(printf 'x'; kill -TERM $$)", 1, 1, "x", -1, SIGTERM},
};

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, PtyExit, ::testing::ValuesIn(kExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PtySession, TypedKeysAreEchoedAndReadByCat) {
  PtySession session({.argv = {"cat"}});
  // In cooked mode the terminal turns the typed CR into a newline, which completes the line for
  // cat.
  session.Type("abc\r");
  // The terminal echoes the line, then cat writes it back.
  ASSERT_TRUE(session.WaitForScreen([](const ScreenModel& s) { return s.Cursor().row == 3; }, "cat's copy"));
  // The cursor gets from row 1 to row 3 by two line feeds, so both rows are complete by now.
  EXPECT_EQ(session.Screen().RowText(1), "abc");
  EXPECT_EQ(session.Screen().RowText(2), "abc");
  EXPECT_EQ(session.RawLog(), "abc\r\nabc\r\n");
  session.Type("\x04");  // end of input
  ASSERT_TRUE(session.WaitForExit());
  EXPECT_EQ(session.ExitCode(), 0);
}

TEST(PtySession, TypedBytesArriveUnchanged) {
  // In raw mode nothing is translated: Shift-JIS "メ", "Z" and CR as typed.
  PtySession session(Shell("stty raw -echo; printf 'ready'; head -c 4 | od -An -tx1"));
  // Printed after stty has run, so seeing it proves that raw mode is on. Keys typed earlier could
  // still be translated.
  ASSERT_TRUE(session.WaitForText("ready"));
  // Four bytes, exactly what head waits for, so the pipeline ends without an end-of-input key.
  session.Type("\x83\x81Z\r");
  ASSERT_TRUE(session.WaitForText("83 81 5a 0d"));
  ASSERT_TRUE(session.WaitForExit());
  EXPECT_EQ(session.ExitCode(), 0);
}

TEST(PtySession, WindowIs80By25) {
  PtySession session(Shell("stty size"));
  ASSERT_TRUE(session.WaitForExit());
  // stty prints the rows first.
  EXPECT_EQ(session.Screen().RowText(1), "25 80");
}

class PtyEnvironment : public ::testing::TestWithParam<bool> {};

TEST_P(PtyEnvironment, IsBuiltAfreshWithTheChosenLocaleAndDirectory) {
  const bool utf8 = GetParam();
  testing::ScratchDir temp{"/tmp"};
  ASSERT_TRUE(temp.Made());
  // Symbolic links are resolved because the script prints its directory with pwd -P.
  const std::string dir = std::filesystem::canonical(temp.path()).string();
  // Set in the test process itself. The destructor removes the variable even when an assertion
  // leaves the test early.
  struct ScopedVariable {
    ScopedVariable() { setenv("TQ_HARNESS_NOT_PASSED", "leaked", 1); }
    ~ScopedVariable() { unsetenv("TQ_HARNESS_NOT_PASSED"); }
  } variable;

  PtyOptions options = Shell(
      R"sh(printf '%s|%s|%s|%s|%s' "$LANG" "$LC_ALL" "$TQ_EXTRA" "$TQ_HARNESS_NOT_PASSED" "$(pwd -P)")sh");
  // LC_ALL is also in the base environment, so this checks replacing as well as adding; LANG still
  // shows the chosen locale.
  options.environment = {"TQ_EXTRA=given", "LC_ALL=C"};
  options.working_directory = dir;
  options.utf8 = utf8;
  PtySession session(options);
  ASSERT_TRUE(session.WaitForExit());
  const std::string locale = utf8 ? "C.UTF-8" : "C";
  // Nothing between the last two bars means the variable did not get through. The fixed part takes
  // up to 17 columns, which leaves 63 of the row for the directory.
  EXPECT_EQ(session.Screen().RowText(1), locale + "|C|given||" + dir) << session.Describe();
  // The screen follows options.utf8, even though LC_ALL was overridden with C.
  EXPECT_EQ(session.Screen().Encoding(), utf8 ? ScreenEncoding::kUtf8 : ScreenEncoding::kShiftJis);

}

INSTANTIATE_TEST_SUITE_P(Locales, PtyEnvironment, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Utf8" : "C"); });

TEST(PtySession, Utf8SessionReadsUtf8Output) {
  PtySession session({.argv = {"/bin/sh", "-c", R"(printf '\343\201\202x')"}, .utf8 = true});
  // "あ" takes columns 1 and 2; texts are asked for in Shift-JIS.
  ASSERT_TRUE(session.WaitForTextAt(1, 3, "x"));
  // The screen holds e3 81 82 and converts it to 82 a0 for the comparison.
  EXPECT_TRUE(session.Screen().HasTextAt(1, 1, "\x82\xa0"));
  EXPECT_EQ(session.RawLog(), "\xe3\x81\x82x");
}

TEST(PtySession, AWaitThatFailsShowsTheScreen) {
  // The sleep outlasts the 200 ms wait, so the failure is a timeout and not the program's end.
  PtySession session(Shell("printf 'partial'; sleep 30"));
  ASSERT_TRUE(session.WaitForText("partial"));
  auto result = session.WaitForText("never", milliseconds(200));
  ASSERT_FALSE(result);
  std::string message = result.message();
  EXPECT_NE(message.find("timed out after 200 ms waiting for the text \"never\""), std::string::npos) << message;
  EXPECT_NE(message.find(" 1|partial\n"), std::string::npos) << message;
  EXPECT_NE(message.find("still running"), std::string::npos) << message;
}

TEST(PtySession, AWaitFailsAsSoonAsTheProgramHasEnded) {
  PtySession session(Shell("printf 'bye'; exit 4"));
  auto result = session.WaitForText("never");
  ASSERT_FALSE(result);
  std::string message = result.message();
  // The wording tells the two failures apart: a wait that ran its full time would say "timed out".
  EXPECT_NE(message.find("ended before showing"), std::string::npos) << message;
  EXPECT_NE(message.find("exited with status 4"), std::string::npos) << message;
  EXPECT_EQ(session.Screen().RowText(1), "bye");
}

TEST(PtySession, AProgramThatCannotRunEndsWith127) {
  PtySession session({.argv = {"/nonexistent/program"}});
  // There is no shell here. The child itself writes the message to descriptor 2, which is the
  // terminal.
  ASSERT_TRUE(session.WaitForText("cannot execute /nonexistent/program"));
  ASSERT_TRUE(session.WaitForExit());
  EXPECT_EQ(session.ExitCode(), 127);
}

TEST(PtySession, TypingToAnEndedProgramFailsTheTest) {
  PtySession session(Shell("exit 0"));
  ASSERT_TRUE(session.WaitForExit());
  // WaitForExit() has already reaped the program, so Type() fails before it writes anything.
  EXPECT_NONFATAL_FAILURE(session.Type("x"), "cannot type");
}

TEST(PtySession, DestructionKillsTheProgramAndWhatItStarted) {
  pid_t program = -1;
  pid_t started = -1;
  {
    // A shell without job control keeps a background process in its own group, which is how the
    // group kill reaches the sleep.
    PtySession session(Shell("sleep 30 & echo \"started $!\"; wait"));
    ASSERT_TRUE(session.WaitForText("started "));
    // The line feed comes after the number. Without this wait a pid of 1234 might be read as 12.
    ASSERT_TRUE(session.WaitForScreen([](const ScreenModel& s) { return s.Cursor().row == 2; }, "the whole line"));
    // Skips the eight characters of "started ".
    started = std::atoi(session.Screen().RowText(1).substr(8).c_str());
    program = session.Pid();
    ASSERT_GT(started, 0);
  }
  EXPECT_TRUE(GoneSoon(program));
  EXPECT_TRUE(GoneSoon(started));
}

}  // namespace
}  // namespace tq::harness
