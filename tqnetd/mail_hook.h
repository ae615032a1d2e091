// The new-mail hook (--on-mail CMD): a command the daemon starts after the
// file service has published a mail, with the mail's path and the sending
// station as two arguments of their own after CMD's words.
//
// CMD is split into words by one rule: blanks and tabs separate words, and
// a part of a word may be put in single or double quotes to hold blanks and
// the other quote (no other character is special; there is no escape).  The first word is the program, looked up
// on PATH when it holds no '/'.  No shell ever sees a name from the wire:
// the station's name, with control characters replaced by '?', and the path
// are plain arguments.
//
// The command runs detached: in a process group of its own, standard input
// /dev/null, standard output and error those of the daemon, the signal mask
// and dispositions reset.  At most kMostRunning run at once; a mail
// published while that many run gets no hook (the log says so).  The daemon
// reaps them as they end and logs their exit status; one that runs longer
// than kMostSeconds is killed with its group.
#ifndef TQ_TQNETD_MAIL_HOOK_H_
#define TQ_TQNETD_MAIL_HOOK_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tq::station {

// CMD's words; false when a quote is not closed or there is no word.
bool SplitHookCommand(const std::string& command, std::vector<std::string>& words);

class MailHook {
 public:
  static constexpr size_t kMostRunning = 4;
  static constexpr uint64_t kMostSeconds = 60;

  MailHook() = default;
  ~MailHook() = default;
  MailHook(const MailHook&) = delete;
  MailHook& operator=(const MailHook&) = delete;

  // words: SplitHookCommand's; none: no hook.
  void Configure(std::vector<std::string> words) { words_ = std::move(words); }
  bool Active() const { return !words_.empty(); }

  // Starts the hook for a published mail (now: monotonic ms).
  void Run(const std::string& mail_path, const std::string& station, uint64_t now_ms);
  // Reaps the hooks that have ended (logging their status) and kills those
  // past their time.
  void Reap(uint64_t now_ms);
  size_t Running() const { return running_.size(); }

 private:
  struct Child {
    pid_t pid;
    uint64_t started_ms;
    bool killed;
  };
  std::vector<std::string> words_;
  std::vector<Child> running_;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_MAIL_HOOK_H_
