#include "platform/terminal_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/posix_console.h"
#include "platform/program_exit.h"

namespace tq {
namespace {

TEST(ConsoleModeTest, KeepsSignalsAndOutputProcessing) {
  termios normal{};
  normal.c_lflag = ECHO | ICANON | ISIG | IEXTEN | ECHOE;
  normal.c_iflag = ICRNL | IXON;
  normal.c_oflag = OPOST | ONLCR;
  termios mode = ConsoleModeFrom(normal);
  EXPECT_EQ(mode.c_lflag & (ECHO | ICANON | IEXTEN), 0u);
  EXPECT_NE(mode.c_lflag & ISIG, 0u);
  EXPECT_EQ(mode.c_iflag & ICRNL, 0u);
  EXPECT_NE(mode.c_iflag & IXON, 0u);
  EXPECT_EQ(mode.c_oflag & (OPOST | ONLCR), tcflag_t(OPOST | ONLCR));
  EXPECT_EQ(mode.c_cc[VMIN], 1);
  EXPECT_EQ(mode.c_cc[VTIME], 0);
}

// The child: a console on the pseudo-terminal that answers every key with
// its code, on "s" lets the terminal go as for a command until a line has
// been typed, and on "e" ends through ExitProgram.
[[noreturn]] void ConsoleChild() {
  setenv("LC_ALL", "C", 1);
  PosixConsole console;
  console.WriteStdout("ready\n", 6);
  for (;;) {
    uint8_t key = console.ReadKey();
    if (key == 'e') ExitProgram(-1);
    if (key == 's') {
      console.SuspendForCommand();
      console.WriteStdout("S\n", 2);
      char line[16];
      if (read(STDIN_FILENO, line, sizeof line) <= 0) _exit(3);
      console.ResumeAfterCommand();
      console.WriteStdout("R\n", 2);
      continue;
    }
    char text[8];
    int length = std::snprintf(text, sizeof text, "[%02x]", key);
    console.WriteStdout(text, size_t(length));
  }
}

class PtyConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = forkpty(&master_, nullptr, nullptr, nullptr);
    ASSERT_GE(child_, 0);
    if (child_ == 0) ConsoleChild();
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    if (child_ > 0 && !reaped_) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  // Reads the child's output until text has appeared (bounded: no test hangs).
  bool Expect(const std::string& text) {
    for (int rounds = 0; rounds < 100; ++rounds) {
      size_t at = output_.find(text);
      if (at != std::string::npos) {
        output_.erase(0, at + text.size());
        return true;
      }
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        std::array<char, 256> buffer;
        ssize_t n = read(master_, buffer.data(), buffer.size());
        if (n > 0) output_.append(buffer.data(), size_t(n));
      }
    }
    ADD_FAILURE() << "no \"" << text << "\" in \"" << output_ << "\"";
    return false;
  }
  void Type(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  termios Mode() {
    termios mode{};
    EXPECT_EQ(tcgetattr(slave_, &mode), 0);
    return mode;
  }
  static bool Normal(const termios& mode) { return (mode.c_lflag & ECHO) && (mode.c_lflag & ICANON); }
  static bool Raw(const termios& mode) {
    return !(mode.c_lflag & ECHO) && !(mode.c_lflag & ICANON) && (mode.c_lflag & ISIG) && !(mode.c_iflag & ICRNL) &&
           (mode.c_oflag & OPOST) && (mode.c_oflag & ONLCR);
  }
  // The child's status once it has ended (bounded wait).
  int Reap() {
    int status = 0;
    for (int rounds = 0; rounds < 1000; ++rounds) {
      if (waitpid(child_, &status, WNOHANG) == child_) {
        reaped_ = true;
        return status;
      }
      timespec pause{0, 10000000};
      nanosleep(&pause, nullptr);
    }
    ADD_FAILURE() << "the child did not end";
    return -1;
  }

  pid_t child_ = -1;
  int master_ = -1;
  int slave_ = -1;
  bool reaped_ = false;
  std::string output_;
};

TEST_F(PtyConsoleTest, RawWhileRunningNormalAroundCommandsAndAfterCtrlC) {
  ASSERT_TRUE(Expect("ready\r\n"));  // "\n" still starts a new line
  EXPECT_TRUE(Raw(Mode()));

  Type("\r\x7f\x1b[A\x1b[15~q");
  EXPECT_TRUE(Expect("[0d][08][71]"));
  Type("\x1b");
  EXPECT_TRUE(Expect("[1b]"));

  Type("s");
  ASSERT_TRUE(Expect("S\r\n"));
  EXPECT_TRUE(Normal(Mode()));
  Type("x\n");
  ASSERT_TRUE(Expect("R\r\n"));
  EXPECT_TRUE(Raw(Mode()));

  Type("\x03");
  int status = Reap();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(Normal(Mode()));
}

TEST_F(PtyConsoleTest, ExitProgramGivesTheTerminalBackAndTheStatus) {
  ASSERT_TRUE(Expect("ready\r\n"));
  EXPECT_TRUE(Raw(Mode()));
  Type("e");
  int status = Reap();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_TRUE(Normal(Mode()));
}

TEST_F(PtyConsoleTest, TerminalComesBackOnSigterm) {
  ASSERT_TRUE(Expect("ready\r\n"));
  EXPECT_TRUE(Raw(Mode()));
  kill(child_, SIGTERM);
  int status = Reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(Normal(Mode()));
}

// A small job-control shell on a pseudo-terminal of its own: it starts a
// console program as a job in the foreground, takes the terminal back before
// stopping the job (as a shell does once the first process of a job has
// stopped), and continues it in the foreground ("fg").  Its exit status says
// what came of it: 0 when the program stopped on SIGTSTP and, continued, had
// its mode back without stopping again.
enum ShellResult { kJobDone = 0, kStoppedOnTtou = 10, kStoppedAgain = 11, kNoModeBack = 12, kShellFailed = 13 };

bool WaitForMode(int tty, bool raw) {
  for (int rounds = 0; rounds < 500; ++rounds) {
    termios mode{};
    if (tcgetattr(tty, &mode) == 0 && ((mode.c_lflag & ICANON) == 0) == raw) return true;
    timespec pause{0, 10000000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

[[noreturn]] void JobControlShell(int slave) {
  if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(kShellFailed);
  dup2(slave, 0);
  dup2(slave, 1);
  signal(SIGTTOU, SIG_IGN);  // the shell sets the foreground from the background
  pid_t job = fork();
  if (job < 0) _exit(kShellFailed);
  if (job == 0) {
    signal(SIGTTOU, SIG_DFL);
    setpgid(0, 0);
    while (tcgetpgrp(0) != getpgrp()) {
      timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
    ConsoleChild();
  }
  setpgid(job, job);
  tcsetpgrp(0, job);
  if (!WaitForMode(0, true)) _exit(kShellFailed);  // the console has its mode

  tcsetpgrp(0, getpgrp());
  kill(job, SIGTSTP);
  int status = 0;
  if (waitpid(job, &status, WUNTRACED) != job || !WIFSTOPPED(status)) _exit(kShellFailed);
  if (WSTOPSIG(status) == SIGTTOU) _exit(kStoppedOnTtou);

  tcsetpgrp(0, job);
  kill(job, SIGCONT);
  bool mode_back = WaitForMode(0, true);
  timespec settle{0, 100000000};
  nanosleep(&settle, nullptr);
  int result = kJobDone;
  if (waitpid(job, &status, WUNTRACED | WNOHANG) == job && WIFSTOPPED(status)) {
    result = kStoppedAgain;
  } else if (!mode_back) {
    result = kNoModeBack;
  }
  kill(job, SIGKILL);
  kill(job, SIGCONT);
  waitpid(job, &status, 0);
  _exit(result);
}

TEST(StopAndContinueTest, AJobWhoseShellTookTheTerminalFirstStopsOnceAndComesBack) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    close(master);
    JobControlShell(slave);
  }
  close(slave);
  // Read what the program writes (so it never blocks) until the shell ends.
  std::string output;
  int status = -1;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (waitpid(shell, &status, WNOHANG) == shell) break;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 20) {
      kill(shell, SIGKILL);
      waitpid(shell, &status, 0);
      break;
    }
    pollfd p{master, POLLIN, 0};
    ssize_t n = 0;
    std::array<char, 256> buffer;
    if (poll(&p, 1, 10) == 1 && (p.revents & POLLIN)) n = read(master, buffer.data(), buffer.size());
    if (n > 0) {
      output.append(buffer.data(), size_t(n));
    } else {
      timespec pause{0, 10000000};  // nothing to read, or the terminal hung up as the shell ends
      nanosleep(&pause, nullptr);
    }
  }
  close(master);
  ASSERT_TRUE(WIFEXITED(status)) << "the shell did not end; the program wrote \"" << output << "\"";
  EXPECT_EQ(WEXITSTATUS(status), kJobDone) << "the program wrote \"" << output << "\"";
  // Continued, it drew its screen again: clear, home, what it had written.
  EXPECT_NE(output.find("ready\r\n\x1b[2J\x1b[Hready\r\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace tq
