// PtySession: a program running under a pseudo-terminal of 80 x 25 (or a
// size the options give, which Resize changes as a window does), as a user
// at a console would run it.
//
// Everything the program writes is read into a ScreenModel and kept, byte
// for byte and in order, in a raw log.  Type() sends keys as a keyboard
// would (the terminal starts in its normal, cooked mode; the program sets
// its own).  Every wait has a timeout and gives a gtest AssertionResult
// whose failure message carries the screen dump and the end of the raw log:
//
//   PtySession session({.argv = {"/bin/sh", "-c", "cat"}});
//   session.Type("abc\r");
//   ASSERT_TRUE(session.WaitForTextAt(2, 1, "abc"));
//
// The environment is built afresh, not inherited: PATH, HOME and TMPDIR
// from the test, TERM=vt100, LANG and LC_ALL = C (bytes pass unchanged, so
// the screen is Shift-JIS), or C.UTF-8 with a UTF-8 screen model when
// `utf8` is set; then the entries of `environment`, which add or replace.
//
// The program leads a session and process group of its own; the
// destructor kills that group (SIGKILL) if the program still runs, and reaps
// it.  On Linux the program is also killed when the test process dies.
#ifndef TQ_TESTS_HARNESS_PTY_SESSION_H_
#define TQ_TESTS_HARNESS_PTY_SESSION_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/screen_model.h"

namespace tq::harness {

// Generous, so that a loaded machine does not fail a test; a test that
// hangs still ends.
constexpr std::chrono::milliseconds kDefaultWait{10000};

struct PtyOptions {
  // argv[0] is the program; without a "/" it is looked up on PATH.
  std::vector<std::string> argv{};
  // "NAME=value" entries on top of the base environment.
  std::vector<std::string> environment{};
  // Empty: the test's own working directory.
  std::string working_directory{};
  bool utf8 = false;
  // The window's size, at most 80 x 25.
  int rows = kScreenRows;
  int columns = kScreenColumns;
};

class PtySession {
 public:
  // Starts the program; throws std::runtime_error when no pseudo-terminal
  // or process can be had.  A program that cannot be executed ends with
  // status 127 and a message on the screen.
  explicit PtySession(PtyOptions options);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Sends bytes as typed keys, reading the program's output meanwhile so
  // neither side blocks.  Fails the test when the program takes none of them
  // within the default wait.
  void Type(std::string_view keys);

  // Waits until the Shift-JIS text stands anywhere on the screen, at a
  // position, or until the predicate holds.  Fails at the timeout, or as
  // soon as the program has ended and its output is read without it.
  ::testing::AssertionResult WaitForText(std::string_view sjis, std::chrono::milliseconds timeout = kDefaultWait);
  ::testing::AssertionResult WaitForTextAt(int row, int column, std::string_view sjis,
                                           std::chrono::milliseconds timeout = kDefaultWait);
  ::testing::AssertionResult WaitForScreen(const std::function<bool(const ScreenModel&)>& predicate,
                                           std::string_view what = "the expected screen",
                                           std::chrono::milliseconds timeout = kDefaultWait);
  ::testing::AssertionResult WaitForScreen(const std::function<bool(const ScreenModel&)>& predicate,
                                           std::chrono::milliseconds timeout);

  // Waits until the program has ended and everything it wrote is read.
  ::testing::AssertionResult WaitForExit(std::chrono::milliseconds timeout = kDefaultWait);
  bool Ended() const { return ended_; }
  // The exit status once it ended by exit(), else -1.
  int ExitCode() const;
  // The signal that ended it, else 0.
  int TermSignal() const;

  // Reads what the program has written so far, without waiting.
  void ReadAvailable();

  // The window takes a new size, as when its user drags it: the screen
  // model keeps what fits, and the kernel tells the program (SIGWINCH).
  void Resize(int rows, int columns);


  const ScreenModel& Screen() const { return screen_; }
  const std::string& RawLog() const { return raw_log_; }
  pid_t Pid() const { return pid_; }
  // The screen dump, the program's state and the last bytes of the raw log
  // (escaped), for failure messages.
  std::string Describe() const;

 private:
  ::testing::AssertionResult WaitUntil(const std::function<bool()>& done, std::string_view what,
                                       std::chrono::milliseconds timeout);
  void Reap(bool block);

  std::string program_;
  ScreenModel screen_;
  std::string raw_log_;
  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  bool output_closed_ = false;
  int wait_status_ = 0;
};

}  // namespace tq::harness

#endif  // TQ_TESTS_HARNESS_PTY_SESSION_H_
