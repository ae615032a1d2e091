#include "platform/terminal_mode.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/ending_files.h"

namespace tq {
namespace {

// Read by signal handlers: written before the handlers are installed, and
// only flags change afterwards.
int terminal_fd = -1;
termios normal_mode{};
termios console_mode{};
volatile sig_atomic_t mode_entered = 0;
volatile sig_atomic_t mode_active = 0;

void (*volatile continue_handler)() = nullptr;

void RunContinueHandler() {
  if (void (*handler)() = continue_handler) handler();
}

void SetDisposition(int signal_number, void (*handler)(int)) {
  struct sigaction action{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
  sigaction(signal_number, &action, nullptr);
}

// Takes the signal's default action now: end (or stop) the process.
void RaiseWithDefaultAction(int signal_number) {
  SetDisposition(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
}

// The shell may have taken the terminal back already: it stops the other
// processes of the job at the same moment and takes the terminal as soon as
// the first is stopped.  A process of the background that sets the mode is
// stopped by SIGTTOU, and continued it would then stop again for good on the
// SIGTSTP it raises.  So the mode is given back only in the foreground (the
// shell has its own mode set otherwise), and SIGTTOU is held meanwhile.
void LeaveConsoleModeOnStop() {
  sigset_t hold;
  sigset_t saved;
  sigemptyset(&hold);
  sigaddset(&hold, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &hold, &saved);
  if (tcgetpgrp(terminal_fd) == getpgrp()) {
    LeaveConsoleMode();
  } else {
    mode_active = 0;  // taken again when continued in the foreground
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void OnStopSignal(int signal_number) {
  int saved_errno = errno;
  bool was_active = mode_active != 0;
  LeaveConsoleModeOnStop();
  RaiseWithDefaultAction(signal_number);
  // Continued.  Take the terminal again only in the foreground: a process
  // continued in the background must not touch it.  When a command had the
  // terminal (the mode was not on), the command keeps it; the handler
  // still hears of the stop, as the shell has written on the screen.
  SetDisposition(signal_number, OnStopSignal);
  if (tcgetpgrp(terminal_fd) == getpgrp()) {
    if (was_active) ResumeConsoleMode();
    RunContinueHandler();
  }
  errno = saved_errno;
}

void InstallHandler(int signal_number, void (*handler)(int)) {
  struct sigaction current{};
  if (sigaction(signal_number, nullptr, &current) != 0) return;
  if (current.sa_handler == SIG_IGN) return;  // e.g. nohup: leave it ignored
  SetDisposition(signal_number, handler);
}

void LeaveAtExit() { LeaveConsoleMode(); }

}  // namespace

termios ConsoleModeFrom(const termios& normal) {
  termios mode = normal;
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  mode.c_lflag |= ISIG;
  mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP);
  mode.c_oflag |= OPOST | ONLCR;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

bool EnterConsoleMode(int fd) {
  if (mode_entered) {
    ResumeConsoleMode();
    return mode_active != 0;
  }
  if (!isatty(fd) || tcgetattr(fd, &normal_mode) != 0) return false;
  terminal_fd = fd;
  console_mode = ConsoleModeFrom(normal_mode);
  mode_entered = 1;
  InstallEndingSignalHandlers();
  InstallHandler(SIGTSTP, OnStopSignal);
  std::atexit(LeaveAtExit);
  ResumeConsoleMode();
  return mode_active != 0;
}

void LeaveConsoleMode() {
  if (!mode_entered || !mode_active) return;
  mode_active = 0;
  tcsetattr(terminal_fd, TCSANOW, &normal_mode);
}

void SetContinueHandler(void (*handler)()) { continue_handler = handler; }

void ResumeConsoleMode() {
  if (!mode_entered || mode_active) return;
  if (tcsetattr(terminal_fd, TCSANOW, &console_mode) == 0) mode_active = 1;
}

}  // namespace tq
