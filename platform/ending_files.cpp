#include "platform/ending_files.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/host_path.h"
#include "platform/terminal_mode.h"

namespace tq {
namespace {

// A slot's state: free, being written or taken back by the program's
// thread, or naming a file (always removed, or only while empty).  The
// handler reads a path only in one of the last two states, which are
// stored after the path is complete.
enum SlotState : int { kFree = 0, kBusy = 1, kRemove = 2, kRemoveWhenEmpty = 3 };

struct Slot {
  std::atomic<int> state{kFree};
  HostPath path{};
};

std::array<Slot, kEndingFileSlots> slots;
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the states");

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
std::atomic<bool> handlers_installed{false};

void OnEndingSignal(int signal_number) {
  RemoveEndingFiles();
  LeaveConsoleMode();
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
}

// The absolute form of a host path, in the slot's buffer.
bool Absolute(const char* host_path, HostPath& out) {
  size_t length = strnlen(host_path, out.size());
  if (length == 0 || length >= out.size()) return false;
  if (host_path[0] == '/') {
    std::memcpy(out.data(), host_path, length + 1);
    return true;
  }
  if (::getcwd(out.data(), out.size()) == nullptr) return false;
  size_t directory = std::strlen(out.data());
  bool slash = directory > 0 && out[directory - 1] == '/';
  if (directory + (slash ? 0 : 1) + length >= out.size()) return false;
  if (!slash) out[directory++] = '/';
  std::memcpy(out.data() + directory, host_path, length + 1);
  return true;
}

}  // namespace

bool RegisterEndingFile(const char* host_path, bool only_when_empty) {
  if (host_path == nullptr) return false;
  InstallEndingSignalHandlers();
  for (Slot& slot : slots) {
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kBusy)) continue;
    if (!Absolute(host_path, slot.path)) {
      slot.state.store(kFree);
      return false;
    }
    slot.state.store(only_when_empty ? kRemoveWhenEmpty : kRemove, std::memory_order_release);
    return true;
  }
  return false;
}

void ForgetEndingFile(const char* host_path) {
  HostPath absolute;
  if (host_path == nullptr || !Absolute(host_path, absolute)) return;
  for (Slot& slot : slots) {
    int state = slot.state.load(std::memory_order_acquire);
    if (state != kRemove && state != kRemoveWhenEmpty) continue;
    if (std::strcmp(slot.path.data(), absolute.data()) != 0) continue;
    slot.state.compare_exchange_strong(state, kFree);
  }
}

void RemoveEndingFiles() {
  int saved_errno = errno;
  for (Slot& slot : slots) {
    int state = slot.state.load(std::memory_order_acquire);
    if (state != kRemove && state != kRemoveWhenEmpty) continue;
    if (!slot.state.compare_exchange_strong(state, kBusy)) continue;
    struct stat info;
    // A work file the user has written into is the user's text: only an
    // empty one goes.
    bool remove = state == kRemove ||
                  (::lstat(slot.path.data(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0);
    if (remove) ::unlink(slot.path.data());
    slot.state.store(kFree, std::memory_order_release);
  }
  errno = saved_errno;
}

size_t EndingFileCount() {
  size_t count = 0;
  for (const Slot& slot : slots) {
    int state = slot.state.load();
    count += state == kRemove || state == kRemoveWhenEmpty ? 1 : 0;
  }
  return count;
}

void InstallEndingSignalHandlers() {
  if (handlers_installed.exchange(true)) return;
  for (int signal_number : kEndingSignals) {
    struct sigaction current{};
    if (sigaction(signal_number, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN) continue;  // e.g. nohup: leave it ignored
    struct sigaction action{};
    action.sa_handler = OnEndingSignal;
    sigemptyset(&action.sa_mask);
    for (int other : kEndingSignals) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace tq
