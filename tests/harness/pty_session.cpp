/*
 * Runs a program under a pseudo-terminal and lets a test type keys and wait for what appears on
 * its screen. The constructor forks the program; from then on no background thread reads its
 * output, so the screen model and the raw log advance only when a call here drains the master side
 * of the terminal. The waits all go through one loop that reaps, reads, tests a condition and then
 * polls briefly. Reaping records the wait status once, and the exit code, the signal and the
 * failure text are derived from it.
 */
#include "tests/harness/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tests/support/child_process.h"

namespace tq::harness {

using testing::BaseEnvironment;
using testing::MergeEnvironment;
using testing::ChildPlan;
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound on one poll, because the end of the child need not wake it: another process may
// still hold the terminal open. The loops therefore look again at least every 50 ms.
constexpr std::chrono::milliseconds kPollSlice{50};
constexpr size_t kLogTailBytes = 400;

// Time to sleep before the next look: 20 ms before the deadline gives 20, 3 seconds before gives
// 50, and a deadline already past gives 0, never the negative value that poll would take as "wait
// forever".
int SliceMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kPollSlice).count());
}

// Makes raw output readable in a failure message: ESC becomes \x1b and the byte 0x82 becomes \x82.
// A newline is shown as \n and also breaks the line, so the log keeps its shape.
std::string Escaped(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    auto byte = static_cast<uint8_t>(c);
    if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\n') {
      out += "\\n\n";
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      std::array<char, 8> hex;
      std::snprintf(hex.data(), hex.size(), "\\x%02x", byte);
      out += hex.data();
    }
  }
  return out;
}

}  // namespace

PtySession::PtySession(PtyOptions options)
    : screen_(options.utf8 ? ScreenEncoding::kUtf8 : ScreenEncoding::kShiftJis) {
  screen_.Resize(options.rows, options.columns);
  program_ = options.argv.empty() ? std::string("(nothing)") : options.argv[0];
  // Built before the fork, since the child should do no more than make system calls.
  ChildPlan plan(options.argv, MergeEnvironment(BaseEnvironment(options.utf8), options.environment),
                 options.working_directory, SIGKILL);
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(screen_.Rows());
  size.ws_col = static_cast<unsigned short>(screen_.Columns());
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) {
    throw std::runtime_error(std::string("forkpty failed: ") + std::strerror(errno));
  }
  // Exec does not return, so only the parent goes on past this line.
  if (pid_ == 0) plan.Exec();
  // Close-on-exec keeps programs started later from inheriting this master and holding the
  // terminal open. Non-blocking mode is what lets ReadAvailable read until nothing is left and
  // then return.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtySession::~PtySession() {
  if (!ended_) {
    // Not reaped yet, so the group still bears the program's number.
    kill(-pid_, SIGKILL);
    // The group exists only once the child has made its own session; a child killed before that is
    // reached by its own number.
    kill(pid_, SIGKILL);
    Reap(true);
  }
  if (master_ >= 0) close(master_);
}

void PtySession::ReadAvailable() {
  if (output_closed_) return;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = read(master_, buffer.data(), buffer.size());
    if (n > 0) {
      std::string_view chunk(buffer.data(), static_cast<size_t>(n));
      raw_log_.append(chunk);
      screen_.Feed(chunk);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // EIO (or end of file): every holder of the terminal has let go of it.
    output_closed_ = true;
    return;
  }
}

// Output already waiting was written for the old size, so it is fed to the model before the model
// changes.
void PtySession::Resize(int rows, int columns) {
  ReadAvailable();
  screen_.Resize(rows, columns);
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(screen_.Rows());
  size.ws_col = static_cast<unsigned short>(screen_.Columns());
  if (ioctl(master_, TIOCSWINSZ, &size) != 0) ADD_FAILURE() << "TIOCSWINSZ: " << std::strerror(errno);
}

// Does nothing once the child has been reaped: its number may by then belong to another process.
// With block false it returns at once if the child is still running.
void PtySession::Reap(bool block) {
  if (ended_ || pid_ <= 0) return;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) {
    ended_ = true;
    wait_status_ = status;
  }
}

void PtySession::Type(std::string_view keys) {
  auto deadline = Clock::now() + kDefaultWait;
  size_t sent = 0;
  while (sent < keys.size()) {
    // Draining on every round matters: a program stuck writing to a full terminal would not get
    // round to reading its keys.
    ReadAvailable();
    // A terminal nobody reads any more may still take bytes: they would be
    // lost without a word.
    Reap(false);
    if (ended_) {
      ADD_FAILURE() << "cannot type into " << program_ << ": it has ended\n" << Describe();
      return;
    }
    ssize_t n = write(master_, keys.data() + sent, keys.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ADD_FAILURE() << "cannot type into " << program_ << ": " << std::strerror(errno) << "\n" << Describe();
      return;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << program_ << " took only " << sent << " of " << keys.size() << " typed bytes\n" << Describe();
      return;
    }
    // Wakes for output as well as for room to write, for the same reason.
    pollfd fd{master_, POLLIN | POLLOUT, 0};
    poll(&fd, 1, SliceMs(deadline));
  }
  ReadAvailable();
}

::testing::AssertionResult PtySession::WaitUntil(const std::function<bool()>& done, std::string_view what,
                                                 std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Reaped before reading: once it has ended and the terminal is closed,
    // done() has seen everything it wrote.
    Reap(false);
    ReadAvailable();
    // Tested before the end and the deadline, so a condition met by the last output still
    // succeeds, and a timeout of 0 still gets one look.
    if (done()) return ::testing::AssertionSuccess();
    // Both are needed: a program that has ended may have left output unread, or a child that still
    // writes to the terminal.
    if (ended_ && output_closed_) {
      return ::testing::AssertionFailure() << program_ << " ended before showing " << what << "\n" << Describe();
    }
    if (Clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "timed out after " << timeout.count() << " ms waiting for " << what
                                           << "\n"
                                           << Describe();
    }
    if (output_closed_) {
      // A closed terminal would make poll return immediately, so this sleeps without a descriptor
      // instead of spinning until the child can be reaped.
      poll(nullptr, 0, SliceMs(deadline));
    } else {
      pollfd fd{master_, POLLIN, 0};
      poll(&fd, 1, SliceMs(deadline));
    }
  }
}

::testing::AssertionResult PtySession::WaitForText(std::string_view sjis, std::chrono::milliseconds timeout) {
  // Only the message is converted to UTF-8; the search uses the Shift_JIS bytes as given.
  std::string what = "the text \"" + ShiftJisToUtf8(sjis) + "\"";
  return WaitUntil([&] { return screen_.Find(sjis).has_value(); }, what, timeout);
}

::testing::AssertionResult PtySession::WaitForTextAt(int row, int column, std::string_view sjis,
                                                     std::chrono::milliseconds timeout) {
  std::string what = "the text \"" + ShiftJisToUtf8(sjis) + "\" at row " + std::to_string(row) + ", column " +
                     std::to_string(column);
  return WaitUntil([&] { return screen_.HasTextAt(row, column, sjis); }, what, timeout);
}

::testing::AssertionResult PtySession::WaitForScreen(const std::function<bool(const ScreenModel&)>& predicate,
                                                     std::string_view what, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return predicate(screen_); }, what, timeout);
}

::testing::AssertionResult PtySession::WaitForScreen(const std::function<bool(const ScreenModel&)>& predicate,
                                                     std::chrono::milliseconds timeout) {
  return WaitForScreen(predicate, "the expected screen", timeout);
}

::testing::AssertionResult PtySession::WaitForExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto result = WaitUntil(
      [&] {
        // Catches a child that ended after WaitUntil had reaped but before it finished reading,
        // which saves a round of polling.
        Reap(false);
        return ended_;
      },
      "the end of the program", timeout);
  if (!result) return result;
  // What it wrote last may still be on its way; a program it left behind
  // may also hold the terminal open, so this is bounded too.
  auto drain_end = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
  // Runs for at most 500 ms and never past the caller's deadline: with 200 ms left it stops after
  // 200. Running out of time here is not a failure, as the program has already ended.
  while (!output_closed_ && Clock::now() < drain_end) {
    pollfd fd{master_, POLLIN, 0};
    poll(&fd, 1, SliceMs(drain_end));
    ReadAvailable();
  }
  return result;
}

// Gives -1 while the program runs or when a signal killed it, which no real exit status (0 to 255)
// can equal.
int PtySession::ExitCode() const {
  return ended_ && WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
}

int PtySession::TermSignal() const {
  return ended_ && WIFSIGNALED(wait_status_) ? WTERMSIG(wait_status_) : 0;
}

std::string PtySession::Describe() const {
  std::string state;
  if (!ended_) {
    state = "still running";
  } else if (WIFEXITED(wait_status_)) {
    state = "exited with status " + std::to_string(WEXITSTATUS(wait_status_));
  } else if (WIFSIGNALED(wait_status_)) {
    state = "killed by signal " + std::to_string(WTERMSIG(wait_status_));
  }
  std::string_view tail(raw_log_);
  // Keeps the end of the log: of 1000 bytes the first 600 are dropped.
  if (tail.size() > kLogTailBytes) tail.remove_prefix(tail.size() - kLogTailBytes);
  return program_ + " (pid " + std::to_string(pid_) + ", " + state + ")\n" + screen_.Dump() + "last " +
         std::to_string(tail.size()) + " of " + std::to_string(raw_log_.size()) + " bytes written:\n" +
         Escaped(tail) + "\n";
}

}  // namespace tq::harness
