#include "platform/posix_console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/program_exit.h"
#include "platform/terminal_mode.h"

namespace tq {
namespace {

timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

long MillisecondsSince(const timespec& then) {
  timespec now = Now();
  // The nanosecond part may be negative and corrects the seconds: from 1.9 s to 2.1 s is 1000 -
  // 800 = 200.
  return (now.tv_sec - then.tv_sec) * 1000 + (now.tv_nsec - then.tv_nsec) / 1000000;
}

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers set the console's flags");

// The console that draws the screen again when the process is continued
// or its window changes size.
PosixConsole* volatile redraw_target = nullptr;

void RedrawAfterContinue() {
  if (PosixConsole* console = redraw_target) console->RequestRedraw();
}

void OnWindowResize(int) {
  int saved_errno = errno;
  if (PosixConsole* console = redraw_target) console->RequestRedraw();
  errno = saved_errno;
}

void WatchWindowSize() {
  struct sigaction current{};
  if (sigaction(SIGWINCH, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  struct sigaction action{};
  action.sa_handler = OnWindowResize;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &action, nullptr);
}

}  // namespace

void ReportLocaleNotInstalled(int fd, const char* name) {
  std::string line = "tqpost: locale '";
  // The name as the environment gives it, harmless on a terminal.
  for (size_t i = 0; name[i] != '\0' && i < kShownLocaleNameLength; ++i) {
    auto byte = static_cast<unsigned char>(name[i]);
    line.push_back(byte < 0x20 || byte >= 0x7F ? '?' : static_cast<char>(byte));
  }
  line += "' is not installed; the terminal is taken to show Shift-JIS\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

PosixConsole::Encoding PosixConsole::LocaleEncoding() {
  UserLocale locale = ProbeUserLocale();
  if (!locale.installed) ReportLocaleNotInstalled(STDERR_FILENO, RequestedLocaleName());
  return locale.utf8 ? Encoding::kUtf8 : Encoding::kPassThrough;
}

PosixConsole::PosixConsole() : PosixConsole(STDIN_FILENO, STDOUT_FILENO, LocaleEncoding()) {
  manages_terminal_ = EnterConsoleMode(input_fd_);
  if (manages_terminal_) {
    redraw_target = this;
    SetContinueHandler(RedrawAfterContinue);
    WatchWindowSize();
  }
}

PosixConsole::PosixConsole(int input_fd, int output_fd, Encoding encoding)
    : input_fd_(input_fd), output_fd_(output_fd) {
  std::array<int, 2> wake{-1, -1};
  if (::pipe2(wake.data(), O_NONBLOCK | O_CLOEXEC) == 0) {
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
  }
  if (encoding == Encoding::kUtf8) {
    to_screen_ = std::make_unique<TextConverter>(TextConverter::Direction::kCp932ToUtf8);
    from_keyboard_ = std::make_unique<TextConverter>(TextConverter::Direction::kUtf8ToCp932);
  }
}

PosixConsole::~PosixConsole() {
  if (redraw_target == this) redraw_target = nullptr;
  if (to_screen_ != nullptr) {
    converted_.clear();
    to_screen_->Flush(converted_);
    Show(converted_.data(), converted_.size());
  }
  if (manages_terminal_) LeaveConsoleMode();
}

PosixConsole::Got PosixConsole::ReadByte(int timeout_ms, uint8_t& byte) {
  if (input_ended_) return Got::kEnded;
  std::array<pollfd, 2> p{pollfd{input_fd_, POLLIN, 0}, pollfd{wake_read_.get(), POLLIN, 0}};
  int ready = ::poll(p.data(), wake_read_.ok() ? 2 : 1, timeout_ms);
  if (ready == 0 || (ready < 0 && errno == EINTR)) {
    TakeRedraw();
    return Got::kNothing;
  }
  if (ready > 0 && (p[1].revents & POLLIN) != 0) {
    std::array<char, 16> drained;
    while (::read(wake_read_.get(), drained.data(), drained.size()) > 0) {
    }
    TakeRedraw();
    if (p[0].revents == 0) return Got::kNothing;
  }
  if (ready > 0) {
    ssize_t n = ::read(input_fd_, &byte, 1);
    if (n == 1) return Got::kByte;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Got::kNothing;
  }
  input_ended_ = true;  // end of file, a terminal hung up, or a bad descriptor
  return Got::kEnded;
}

void PosixConsole::Take(uint8_t byte) {
  Queue(decoder_.Feed(byte));
  // Each byte that leaves a sequence open starts the wait afresh.
  if (decoder_.Pending()) last_sequence_byte_ = Now();
}

void PosixConsole::Queue(const KeyBytes& keys) {
  if (from_keyboard_ == nullptr) {
    for (size_t i = 0; i < keys.count; ++i) keys_.push_back(keys.bytes[i]);
    return;
  }
  std::string converted;
  // A UTF-8 character arrives over several calls; the converter holds its first bytes, so a call
  // may queue nothing.
  from_keyboard_->Convert(reinterpret_cast<const char*>(keys.bytes.data()), keys.count, converted);
  for (char c : converted) keys_.push_back(static_cast<uint8_t>(c));
}

int PosixConsole::EscapeWaitLeftMs() const {
  // 15 ms after the last byte, 25 of the 40 ms are left. The result is never negative, because
  // poll would take that as an endless wait.
  long left = KeyDecoder::kEscapeWaitMs - MillisecondsSince(last_sequence_byte_);
  return left > 0 ? static_cast<int>(left) : 0;
}

uint8_t PosixConsole::ReadKey() {
  input_quiet_ = false;
  if (manages_terminal_ && !suspended_) ResumeConsoleMode();
  for (;;) {
    if (!keys_.empty()) {
      uint8_t key = keys_.front();
      keys_.pop_front();
      return key;
    }
    uint8_t byte = 0;
    switch (ReadByte(decoder_.Pending() ? EscapeWaitLeftMs() : -1, byte)) {
      case Got::kByte:
        Take(byte);
        break;
      case Got::kNothing:
        if (decoder_.Pending() && EscapeWaitLeftMs() == 0) Queue(decoder_.Timeout());
        break;
      case Got::kEnded:
        if (decoder_.Pending()) {
          Queue(decoder_.Timeout());
          break;
        }
        if (from_keyboard_ != nullptr && from_keyboard_->HasPending()) {
          std::string rest;
          from_keyboard_->Flush(rest);
          for (char c : rest) keys_.push_back(static_cast<uint8_t>(c));
          break;
        }
        ExitProgram(-1);
    }
  }
}

bool PosixConsole::KeyWaiting() {
  TakeRedraw();
  // The event wait looked at the input just now: a loop that looks for a
  // key in every pass costs no call of its own (a key pending its escape
  // wait still needs the clock and the input).
  if (input_quiet_ && keys_.empty() && !decoder_.Pending()) return false;
  for (;;) {
    if (!keys_.empty()) return true;
    if (decoder_.Pending() && EscapeWaitLeftMs() == 0) {
      Queue(decoder_.Timeout());
      continue;
    }
    uint8_t byte = 0;
    Got got = ReadByte(0, byte);
    if (got == Got::kByte) {
      Take(byte);
      continue;
    }
    if (got == Got::kEnded && decoder_.Pending()) {
      Queue(decoder_.Timeout());
      continue;
    }
    return false;
  }
}

// One poll for the whole time (the keyboard and the redraw's pipe), so an
// idle wait costs nothing until a key comes or the time is over.
bool PosixConsole::KeyWithin(int milliseconds) {
  input_quiet_ = false;
  if (KeyWaiting()) return true;
  timespec start = Now();
  for (;;) {
    long left = milliseconds - MillisecondsSince(start);
    if (decoder_.Pending()) left = std::min(left, static_cast<long>(EscapeWaitLeftMs()));
    if (left <= 0) return KeyWaiting();
    uint8_t byte = 0;
    switch (ReadByte(static_cast<int>(left), byte)) {
      case Got::kByte:
        Take(byte);
        break;
      case Got::kEnded:
        // ReadKey then drains what is left or ends the program.
        return true;
      case Got::kNothing:
        break;
    }
    if (KeyWaiting()) return true;
  }
}

void PosixConsole::WriteDirect(const char* bytes, size_t count) { WriteThrough(bytes, count); }

void PosixConsole::WriteStdout(const char* bytes, size_t count) { WriteThrough(bytes, count); }

void PosixConsole::SuspendForCommand() {
  if (to_screen_ != nullptr) {
    converted_.clear();
    to_screen_->Flush(converted_);
    Show(converted_.data(), converted_.size());
  }
  suspended_ = true;
  in_command_.store(1);
  if (manages_terminal_) LeaveConsoleMode();
}

// A stop or a resize while the command had the terminal left the screen to
// it and to the shell: what the program drew comes back before it goes on.
void PosixConsole::ResumeAfterCommand() {
  suspended_ = false;
  if (manages_terminal_) ResumeConsoleMode();
  in_command_.store(0);
  if (redraw_after_command_.exchange(0) != 0) {
    redraw_wanted_.store(0);
    Replay();
  }
}

// poll skips a negative descriptor, whereas one at its end would report ready every time.
int PosixConsole::InputDescriptor() const { return input_ended_ ? -1 : input_fd_; }

// Both output paths share one converter and one descriptor, so the screen
// sees the bytes in the order they were written, and the replay keeps them
// in that order.
void PosixConsole::WriteThrough(const char* bytes, size_t count) {
  adapted_.clear();
  display_.Adapt(bytes, count, adapted_);
  if (to_screen_ == nullptr) {
    Show(adapted_.data(), adapted_.size());
  } else {
    converted_.clear();
    to_screen_->Convert(adapted_.data(), adapted_.size(), converted_);
    Show(converted_.data(), converted_.size());
  }
  TakeRedraw();
}

// Bytes for the terminal, as they go to it.
void PosixConsole::Show(const char* bytes, size_t count) {
  // Recorded before it is written, so a redraw after the write includes these bytes. They are kept
  // in converted form, which lets Replay send them without running a converter inside a signal
  // handler.
  replay_->Record(bytes, count);
  WriteRaw(bytes, count);
}

void PosixConsole::RedrawScreen() { Replay(); }

// Async-signal-safe: atomic flags and write(2).
void PosixConsole::RequestRedraw() {
  if (in_command_.load() != 0) {
    redraw_after_command_.store(1);
    return;
  }
  redraw_wanted_.store(1);
  if (wake_write_.ok()) {
    char wake = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_write_.get(), &wake, 1);
  }
}

// Never inside a write of the program's: the replay is what it has written.
bool PosixConsole::TakeRedraw() {
  if (redraw_wanted_.exchange(0) == 0) return false;
  Replay();
  return true;
}

void PosixConsole::Replay() {
  static constexpr char kClearAndHome[] = "\x1b[2J\x1b[H";
  // Erases the screen and homes the cursor; the - 1 leaves out the closing NUL.
  WriteRaw(kClearAndHome, sizeof kClearAndHome - 1);
  WriteRaw(replay_->Contents(), replay_->Size());
}

void PosixConsole::WriteRaw(const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(output_fd_, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A non-blocking terminal that is full is waited for, so no bytes are dropped.
      pollfd p{output_fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) return;  // the screen is gone: nothing can be shown
    // write may take only part: after 30 of 100 bytes the loop goes on with the other 70.
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

PosixConsole& ThePosixConsole() {
  // Never destroyed: output may still be written while the process ends.
  static PosixConsole* instance = new PosixConsole();
  return *instance;
}

// Needs no console object, so calling it does not create one.
void RestoreConsoleTerminal() { LeaveConsoleMode(); }

}  // namespace tq
