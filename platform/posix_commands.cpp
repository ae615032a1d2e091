/*
 * Runs a command line and reports how it ended. Run first tries the line as a DEL command, which
 * it carries out itself; anything else goes to RunShell, with the console suspended around it.
 * RunShell changes the signal handling, spawns and waits for the shell, then puts the signal
 * handling back.
 */
#include "platform/posix_commands.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/console.h"
#include "platform/del_command.h"
#include "platform/posix_files.h"

extern char** environ;

namespace tq {
namespace {

int16_t RunShell(const char* command_line) {
  // As system() does: the caller ignores the keyboard's signals while it
  // waits, and SIGCHLD cannot reach a handler that might reap the child.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction saved_int{};
  struct sigaction saved_quit{};
  sigaction(SIGINT, &ignore, &saved_int);
  sigaction(SIGQUIT, &ignore, &saved_quit);
  sigset_t child_signal;
  sigset_t saved_mask;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child_signal, &saved_mask);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  // An ignored signal stays ignored across exec, so without this the keyboard could not interrupt
  // the command.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The child starts with the mask from before SIGCHLD was blocked; otherwise it would inherit the
  // block.
  posix_spawnattr_setsigmask(&attributes, &saved_mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  char shell_name[] = "sh";
  char option[] = "-c";
  char* argv[] = {shell_name, option, const_cast<char*>(command_line), nullptr};
  pid_t child = -1;
  int16_t result = -1;
  if (posix_spawn(&child, "/bin/sh", nullptr, &attributes, argv, environ) == 0) {
    int status = 0;
    pid_t waited;
    do {
      waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // An exit status is passed on as it is, so a command the shell cannot find gives 127, not -1.
    // Death by SIGTERM (15) gives 143.
    if (waited == child) {
      if (WIFEXITED(status)) {
        result = static_cast<int16_t>(WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        result = static_cast<int16_t>(128 + WTERMSIG(status));
      }
    }
  }
  posix_spawnattr_destroy(&attributes);

  // Put back only after the child has been waited for, and also when the spawn failed.
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGQUIT, &saved_quit, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  return result;
}

}  // namespace

int16_t PosixCommandInterpreter::Run(const char* command_line) {
  if (command_line == nullptr) return -1;
  DelPattern pattern;
  if (ParseDelCommand(command_line, pattern)) {
    // The outcome of the deletion is not reported: the result is 0 even when no file matched.
    DeleteMatchingFiles(ThePosixFileSystem(), "", pattern.data());
    return 0;
  }
  TheConsole().SuspendForCommand();
  int16_t result = RunShell(command_line);
  TheConsole().ResumeAfterCommand();
  return result;
}

PosixCommandInterpreter& ThePosixCommandInterpreter() {
  static PosixCommandInterpreter* instance = new PosixCommandInterpreter();
  return *instance;
}

}  // namespace tq
