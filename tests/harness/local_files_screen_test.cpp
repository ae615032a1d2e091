// tqpost's files on its own machine under a terminal: two programs of one
// station keeping mails at the same moment, a mail management file that is
// no plain file, and the temporary files of a program ended by a signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/harness/lan_mail.h"
#include "tests/harness/tqpost_screens.h"
#include "tests/support/scratch_dir.h"

namespace tq::harness {
namespace {

constexpr uint8_t kSenderNo = 2;
constexpr DosStamp kSent = StampOf(2022, 6, 7, 8, 9, 10);

StationLanOptions OneStation(std::string pager = {}) {
  return {.stations = {"PC01"}, .extra_lines = {"M2=PC02;/tmp/pc02-unused"}, .pager_command = std::move(pager)};
}

// Names in a directory that begin with prefix.
std::vector<std::string> NamesStartingWith(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

bool AtList(const ScreenModel& s) { return s.HasTextAt(23, 1, kListPrompt) && s.RowText(24).empty(); }

// A large mail text of short lines, each naming its mail and number, so a
// mixed or cut text shows.
std::string LargeText(char mail, int lines) {
  std::string text;
  text.reserve(static_cast<size_t>(lines) * 48);
  char line[64];
  for (int i = 0; i < lines; ++i) {
    std::snprintf(line, sizeof line, "mail %c line %07d ..........................\r\n", mail, i);
    text += line;
  }
  return text;
}

// Two tqpost of one station, each reading a large mail of the same mailbox,
// answer the keep question at the same moment: both mails end kept (read
// flag 1) with their own whole text, and no work file is left.
TEST(LocalFiles, TwoProgramsOfOneStationKeepLargeMailsAtOnce) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StationLan lan(OneStation());
  const std::string text_a = LargeText('A', 60000);
  const std::string text_b = LargeText('B', 60000);
  WriteBinaryFile(MailPath(lan.MailboxDir(0), 0), MailBytes(0, kSent, kSenderNo, text_a));
  WriteBinaryFile(MailPath(lan.MailboxDir(0), 1), MailBytes(0, kSent, kSenderNo, text_b));
  ASSERT_TRUE(lan.Start());

  auto first = lan.OpenTqpost(0);
  auto second = lan.OpenTqpost(0);
  for (auto* session : {first.get(), second.get()}) {
    ASSERT_TRUE(session->WaitForTextAt(24, 15, kMenuPrompt));
    session->Type("2\r");
    ASSERT_TRUE(session->WaitForTextAt(23, 1, kListPrompt));
  }
  first->Type("1\r");
  second->Type("2\r");
  ASSERT_TRUE(first->WaitForTextAt(24, 1, kKeepQuestion));
  ASSERT_TRUE(second->WaitForTextAt(24, 1, kKeepQuestion));
  first->Type("\r");
  second->Type("\r");
  ASSERT_TRUE(first->WaitForScreen(AtList, "the list after the keep", std::chrono::seconds(60)));
  ASSERT_TRUE(second->WaitForScreen(AtList, "the list after the keep", std::chrono::seconds(60)));

  EXPECT_TRUE(ReadBinaryFile(MailPath(lan.MailboxDir(0), 0)) == MailBytes(1, kSent, kSenderNo, text_a))
      << "mail 0 is not kept whole";
  EXPECT_TRUE(ReadBinaryFile(MailPath(lan.MailboxDir(0), 1)) == MailBytes(1, kSent, kSenderNo, text_b))
      << "mail 1 is not kept whole";
  std::vector<std::string> mailbox = NamesStartingWith(lan.MailboxDir(0), "");
  std::sort(mailbox.begin(), mailbox.end());
  EXPECT_EQ(mailbox, (std::vector<std::string>{"MAILMANG.BIN", "MLBOXFIL.000", "MLBOXFIL.001"}));
  EXPECT_TRUE(NamesStartingWith(lan.WorkDir(0), "TP").empty());
}

// A FIFO under the name of the mail management file does not hold the
// start: the program says the file cannot be made and ends with 255.
TEST(LocalFiles, AFifoAsTheMailManagementFileEndsTheStartWithTheMessage) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StationLan lan(OneStation());
  ASSERT_EQ(mkfifo(ManagementPath(lan.MailboxDir(0)).c_str(), 0600), 0);
  ASSERT_TRUE(lan.Start());
  auto session = lan.OpenTqpost(0);
  ASSERT_TRUE(session->WaitForText(kManagementFileFailed));
  ASSERT_TRUE(session->WaitForExit());
  EXPECT_EQ(session->ExitCode(), 255);
}

// A pager that says it has the mail (PAGER.UP in the working directory) and
// then shows it for a long time.
std::string SlowPager(const std::string& directory) {
  std::string path = directory + "/slow_pager.sh";
  std::ofstream(path) << "#!/bin/sh\n: > PAGER.UP\nsleep 60\n";
  chmod(path.c_str(), 0755);
  return path;
}

struct SignalCase {
  const char* name;
  int signal;
  bool while_pager_runs;  // else at the keep question
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

const SignalCase kSignalCases[] = {
    {"TermWhileThePagerShowsTheMail", SIGTERM, true},
    {"HangUpWhileThePagerShowsTheMail", SIGHUP, true},
    {"TermAtTheKeepQuestion", SIGTERM, false},
    // The break key: Ctrl-C typed at the keep question.
    {"BreakKeyAtTheKeepQuestion", SIGINT, false},
};

class EndedBySignal : public ::testing::TestWithParam<SignalCase> {};

// The pager's full copy of the mail goes with the program; the mail stays
// as it was (unread).
TEST_P(EndedBySignal, LeavesNoCopyOfTheMailBehind) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  const SignalCase& c = GetParam();
  testing::ScratchDir pager_scratch{"/tmp"};
  ASSERT_TRUE(pager_scratch.Made());
  const std::string& pager_dir = pager_scratch.path();
  StationLan lan(OneStation(c.while_pager_runs ? SlowPager(pager_dir) : std::string()));
  const std::string mail = MailBytes(0, kSent, kSenderNo, "Secret plans\r\nline two\r\n");
  WriteBinaryFile(MailPath(lan.MailboxDir(0), 0), mail);
  ASSERT_TRUE(lan.Start());
  auto session = lan.OpenTqpost(0);
  ASSERT_TRUE(session->WaitForTextAt(24, 15, kMenuPrompt));
  session->Type("2\r");
  ASSERT_TRUE(session->WaitForTextAt(23, 1, kListPrompt));
  session->Type("1\r");
  if (c.while_pager_runs) {
    ASSERT_TRUE(session->WaitForScreen(
        [&](const ScreenModel&) { return FileExists(lan.WorkDir(0) + "/PAGER.UP"); }, "the pager"));
  } else {
    ASSERT_TRUE(session->WaitForTextAt(24, 1, kKeepQuestion));
  }
  ASSERT_EQ(NamesStartingWith(lan.WorkDir(0), "TP").size(), 1u) << "the copy the pager shows";

  if (c.signal == SIGINT) {
    session->Type("\x03");
  } else {
    ASSERT_EQ(kill(session->Pid(), c.signal), 0);
  }
  ASSERT_TRUE(session->WaitForExit());
  EXPECT_EQ(session->TermSignal(), c.signal) << session->Describe();
  EXPECT_TRUE(NamesStartingWith(lan.WorkDir(0), "TP").empty()) << "the mail's copy is left behind";
  EXPECT_EQ(ReadBinaryFile(MailPath(lan.MailboxDir(0), 0)), mail);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedBySignal, ::testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct WorkFileCase {
  const char* name;
  bool typed;  // the user wrote a text
};

void PrintTo(const WorkFileCase& c, std::ostream* out) { *out << c.name; }

class WorkFileAtASignal : public ::testing::TestWithParam<WorkFileCase> {};

// The edit work file at SIGTERM: a text the user typed stays (at the send
// question); an empty one (at the message that nothing is sent) goes, as
// the program would delete it anyway.
TEST_P(WorkFileAtASignal, StaysWhenItHoldsTheUsersText) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  const WorkFileCase& c = GetParam();
  StationLan lan;  // PC01 sends to PC02
  std::string input = lan.Root() + "/typed.txt";
  WriteBinaryFile(input, "Dear PC02,\r\nmy typed text.\r\n");
  std::vector<std::string> environment;
  if (c.typed) environment.push_back(std::string(kEditorInputVariable) + "=" + input);
  ASSERT_TRUE(lan.Start());
  auto session = lan.OpenTqpost(0, {"2"}, environment);
  ASSERT_TRUE(session->WaitForTextAt(24, 15, kMenuPrompt));
  session->Type("1\r");
  if (c.typed) {
    ASSERT_TRUE(session->WaitForTextAt(20, 5, kSendQuestion));
  } else {
    ASSERT_TRUE(session->WaitForText(kPressAnyKey));  // after "nothing is sent"
  }
  std::vector<std::string> work = NamesStartingWith(lan.WorkDir(0), "ED");
  ASSERT_EQ(work.size(), 1u);
  ASSERT_EQ(kill(session->Pid(), SIGTERM), 0);
  ASSERT_TRUE(session->WaitForExit());
  EXPECT_EQ(session->TermSignal(), SIGTERM);
  if (c.typed) {
    EXPECT_EQ(ReadBinaryFile(lan.WorkDir(0) + "/" + work[0]), ReadBinaryFile(input));
  } else {
    EXPECT_FALSE(FileExists(lan.WorkDir(0) + "/" + work[0])) << "the empty work file is left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, WorkFileAtASignal,
                         ::testing::Values(WorkFileCase{"Typed", true}, WorkFileCase{"Empty", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pager that shows a mail for a long time when SLOW_PAGER is set (saying
// so in the file it names), and at once otherwise.
std::string PagerSlowOnRequest(const std::string& directory) {
  std::string path = directory + "/pager.sh";
  std::ofstream(path) << "#!/bin/sh\nif [ -n \"${SLOW_PAGER:-}\" ]; then : > \"$SLOW_PAGER\"; sleep 60; fi\n";
  chmod(path.c_str(), 0755);
  return path;
}

// Watches a mailbox for a keep's work file.  The watch is made before the
// key that starts the keep is typed: a keep that makes its file at once
// would make it before a watch made afterwards, unseen.
class KeepWatch {
 public:
  explicit KeepWatch(const std::string& mailbox) : watch_(inotify_init1(IN_CLOEXEC)) {
    ok_ = watch_ >= 0 && inotify_add_watch(watch_, mailbox.c_str(), IN_CREATE) >= 0;
  }
  ~KeepWatch() {
    if (watch_ >= 0) close(watch_);
  }
  KeepWatch(const KeepWatch&) = delete;
  KeepWatch& operator=(const KeepWatch&) = delete;
  bool ok() const { return ok_; }

  // Kills the program (kill -9) as soon as the work file appears, while it
  // is written.  False when none appeared in time.
  bool KillWhenTheKeepBegins(pid_t pid) {
    for (int rounds = 0; ok_ && rounds < 300; ++rounds) {
      pollfd p{watch_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      alignas(inotify_event) char events[4096];
      ssize_t n = read(watch_, events, sizeof events);
      for (char* at = events; n > 0 && at < events + n;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        if (event->len > 0 && std::string(event->name).rfind("KP", 0) == 0) {
          kill(pid, SIGKILL);
          return true;
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    return false;
  }

 private:
  int watch_;
  bool ok_ = false;
};

// Programs killed with kill -9 leave their files behind: one in the middle
// of a keep its work file in the mailbox and the pager's copy in the
// working directory, one while the pager shows a mail that copy.  The next
// program that starts clears them, and leaves alone the pager's copy of a
// program of the same user that is still open in the same directory.
TEST(LocalFiles, WhatKilledProgramsLeftIsClearedByTheNextStartButNotALiveOnesFile) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  testing::ScratchDir pager_scratch{"/tmp"};
  ASSERT_TRUE(pager_scratch.Made());
  StationLan lan(OneStation(PagerSlowOnRequest(pager_scratch.path())));
  const std::string big = MailBytes(0, kSent, kSenderNo, LargeText('K', 200000));
  const std::string small = MailBytes(0, kSent, kSenderNo, "a short one\r\n");
  WriteBinaryFile(MailPath(lan.MailboxDir(0), 0), big);
  WriteBinaryFile(MailPath(lan.MailboxDir(0), 1), small);
  ASSERT_TRUE(lan.Start());
  auto copies = [&] { return NamesStartingWith(lan.WorkDir(0), "TP"); };
  auto work_files = [&] { return NamesStartingWith(lan.MailboxDir(0), "KP"); };
  auto read_mail = [&](PtySession& session, const char* number) {
    ASSERT_TRUE(session.WaitForTextAt(24, 15, kMenuPrompt));
    session.Type("2\r");
    ASSERT_TRUE(session.WaitForTextAt(23, 1, kListPrompt));
    session.Type(std::string(number) + "\r");
  };

  // All three are open before any is killed: a start clears what programs
  // that ended left.
  auto keeping = lan.OpenTqpost(0);
  std::vector<std::unique_ptr<PtySession>> showing;
  std::vector<std::string> up;
  for (int i = 0; i < 2; ++i) {
    up.push_back(pager_scratch.path() + "/up" + std::to_string(i));
    showing.push_back(lan.OpenTqpost(0, {}, {"SLOW_PAGER=" + up.back()}));
  }

  // Killed in the middle of keeping the large mail.
  read_mail(*keeping, "1");
  ASSERT_TRUE(keeping->WaitForTextAt(24, 1, kKeepQuestion));
  KeepWatch keep_watch(lan.MailboxDir(0));
  ASSERT_TRUE(keep_watch.ok());
  keeping->Type("\r");
  ASSERT_TRUE(keep_watch.KillWhenTheKeepBegins(keeping->Pid())) << keeping->Describe();
  ASSERT_TRUE(keeping->WaitForExit());
  ASSERT_EQ(keeping->TermSignal(), SIGKILL);
  ASSERT_EQ(work_files().size(), 1u) << "the keep had begun";
  ASSERT_EQ(copies().size(), 1u);
  EXPECT_EQ(ReadBinaryFile(MailPath(lan.MailboxDir(0), 0)), big) << "the mail is as it was";

  // Killed while the pager shows a mail, and one still showing it.
  for (int i = 0; i < 2; ++i) {
    read_mail(*showing[i], "2");
    ASSERT_TRUE(showing[i]->WaitForScreen([&](const ScreenModel&) { return FileExists(up[i]); }, "the pager"));
  }
  // The first pager's copy took the name of the killed program's, which
  // was cleared for it.
  ASSERT_EQ(copies().size(), 2u);
  ASSERT_EQ(kill(showing[0]->Pid(), SIGKILL), 0);
  ASSERT_TRUE(showing[0]->WaitForExit());
  std::vector<std::string> before = copies();

  // The next start clears what the two killed programs left.
  auto next = lan.OpenTqpost(0);
  ASSERT_TRUE(MenuSettled(*next));
  EXPECT_EQ(work_files(), std::vector<std::string>{});
  std::vector<std::string> left = copies();
  ASSERT_EQ(left.size(), 1u) << "only the live program's copy stays";
  EXPECT_NE(std::find(before.begin(), before.end(), left[0]), before.end());
  // That copy is the one the live program's pager is showing: it keeps it
  // and goes on.
  ASSERT_EQ(kill(showing[1]->Pid(), SIGTERM), 0);
  ASSERT_TRUE(showing[1]->WaitForExit());
  EXPECT_EQ(copies(), std::vector<std::string>{}) << "its own end removes it";
  ASSERT_TRUE(LeaveMenu(*next));
  EXPECT_EQ(next->ExitCode(), 0) << next->Describe();
  EXPECT_EQ(ReadBinaryFile(MailPath(lan.MailboxDir(0), 0)), big);
  EXPECT_EQ(ReadBinaryFile(MailPath(lan.MailboxDir(0), 1)), small);
}

// Any user who may read a directory can flock it and never let go.  Such a
// lock on the mailbox and on the working directory holds neither the start
// (which clears leftovers under the directory's lock) nor a reading and its
// keep (whose files are made under it): the leftovers stay for a start
// without the lock, which clears them.
TEST(LocalFiles, ADirectoryLockNobodyLetsGoHoldsNeitherTheStartNorAKeep) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StationLan lan(OneStation());
  const std::string mail = MailBytes(0, kSent, kSenderNo, "a mail to keep\r\n");
  WriteBinaryFile(MailPath(lan.MailboxDir(0), 0), mail);
  const std::string keep_left = lan.MailboxDir(0) + "/KP000000.$$$";
  const std::string copy_left = lan.WorkDir(0) + "/TP000000";
  WriteBinaryFile(keep_left, "a killed keep's text");
  WriteBinaryFile(copy_left, "a killed pager's copy");
  ASSERT_TRUE(lan.Start());

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t locker = fork();
  if (locker == 0) {
    char ok = 'y';
    for (const std::string& directory : {lan.MailboxDir(0), lan.WorkDir(0)}) {
      const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) ok = 'n';
    }
    [[maybe_unused]] ssize_t ignored = write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  const bool locked = read(ready[0], &ok, 1) == 1 && ok == 'y';
  close(ready[0]);
  struct Reaper {
    pid_t pid;
    ~Reaper() { End(); }
    void End() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  } reaper{locker};
  ASSERT_TRUE(locked);

  auto session = lan.OpenTqpost(0);
  ASSERT_TRUE(MenuSettled(*session)) << session->Describe();
  EXPECT_TRUE(FileExists(keep_left));
  EXPECT_TRUE(FileExists(copy_left));
  session->Type("\b2\r");
  ASSERT_TRUE(session->WaitForTextAt(23, 1, kListPrompt)) << session->Describe();
  session->Type("1\r");
  ASSERT_TRUE(session->WaitForTextAt(24, 1, kKeepQuestion)) << session->Describe();
  session->Type("\r");
  ASSERT_TRUE(session->WaitForScreen(AtList, "the list after the keep")) << session->Describe();
  EXPECT_EQ(ReadBinaryFile(MailPath(lan.MailboxDir(0), 0)), MailBytes(1, kSent, kSenderNo, "a mail to keep\r\n"));
  session->Type("Q");
  ASSERT_TRUE(MenuSettled(*session));
  ASSERT_TRUE(LeaveMenu(*session));
  EXPECT_EQ(session->ExitCode(), 0) << session->Describe();

  reaper.End();
  auto next = lan.OpenTqpost(0);
  ASSERT_TRUE(MenuSettled(*next)) << next->Describe();
  EXPECT_FALSE(FileExists(keep_left));
  EXPECT_FALSE(FileExists(copy_left));
  ASSERT_TRUE(LeaveMenu(*next));
}

}  // namespace
}  // namespace tq::harness
