/*
 * Splits the hook command into words, starts it for a mail without waiting for it, and collects it
 * later. Run adds each started process to running_, and Reap takes it out once waitpid has
 * accounted for it. Run calls Reap itself, but a hook's time limit is only checked when Reap is
 * called, so it has to be called regularly between mails too.
 */
#include "tqnetd/mail_hook.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tqnetd/log.h"
#include "tqnetd/operator/status_report.h"

extern char** environ;

namespace tq::station {

bool SplitHookCommand(const std::string& command, std::vector<std::string>& words) {
  words.clear();
  size_t i = 0;
  while (i < command.size()) {
    if (command[i] == ' ' || command[i] == '\t') {
      ++i;
      continue;
    }
    std::string word;
    char quote = 0;  // the quote that is open, if any
    // Quotes may open and close inside a word: a" b"c becomes the one word a bc. An empty pair of
    // quotes makes an empty word, which is refused only as the program's name.
    while (i < command.size() && (quote != 0 || (command[i] != ' ' && command[i] != '\t'))) {
      if (quote == 0 && (command[i] == '"' || command[i] == '\'')) {
        quote = command[i];
      } else if (command[i] == quote) {
        quote = 0;
      } else {
        word += command[i];
      }
      ++i;
    }
    // The words split so far stay in words, so they are of use only when the result is true.
    if (quote != 0) return false;
    words.push_back(std::move(word));
  }
  return !words.empty() && !words[0].empty();
}

void MailHook::Run(const std::string& mail_path, const std::string& station, uint64_t now_ms) {
  if (words_.empty()) return;
  // Hooks that have already ended give up their places before the limit is checked.
  Reap(now_ms);
  if (running_.size() >= kMostRunning) {
    Log("new-mail hook skipped for %s from %s: %zu hooks still run", mail_path.c_str(),
        station.c_str(), running_.size());
    return;
  }
  std::vector<std::string> args = words_;
  args.push_back(mail_path);
  args.push_back(CleanName(station));
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn
  // returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these are put back to their defaults for the
  // hook.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 makes the child leader of a new group numbered like its pid, which Reap relies on to
  // kill the whole group.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) {
    Log("new-mail hook %s not started: %s", words_[0].c_str(), std::strerror(rc));
    return;
  }
  running_.push_back(Child{pid, now_ms, false});
  Log("new-mail hook started (process %ld) for %s from %s", static_cast<long>(pid), mail_path.c_str(),
      station.c_str());
}

void MailHook::Reap(uint64_t now_ms) {
  for (auto it = running_.begin(); it != running_.end();) {
    int status = 0;
    const pid_t done = waitpid(it->pid, &status, WNOHANG);
    // waitpid gives 0 while the hook still runs, which keeps the entry. ECHILD means there is no
    // such child left to wait for, so the entry goes without a status.
    if (done == it->pid || (done < 0 && errno == ECHILD)) {
      if (done < 0) {
        Log("new-mail hook (process %ld) gone", static_cast<long>(it->pid));
      } else if (WIFEXITED(status)) {
        Log("new-mail hook (process %ld) exited with status %d", static_cast<long>(it->pid),
            WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        Log("new-mail hook (process %ld) ended by signal %d%s", static_cast<long>(it->pid),
            WTERMSIG(status), it->killed ? " (it ran too long)" : "");
      }
      it = running_.erase(it);
      continue;
    }
    if (!it->killed && now_ms - it->started_ms >= kMostSeconds * 1000) {
      Log("new-mail hook (process %ld) killed: it ran for %llu s", static_cast<long>(it->pid),
          static_cast<unsigned long long>(kMostSeconds));
      // The pid cannot have passed to another process, as this child has not been waited for yet.
      // The entry stays until a later Reap collects it, and counts against kMostRunning until
      // then; killed keeps the signal from being sent again.
      kill(-it->pid, SIGKILL);
      kill(it->pid, SIGKILL);
      it->killed = true;
    }
    ++it;
  }
}

}  // namespace tq::station
