#include "platform/terminal_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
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

}  // namespace
}  // namespace tq
