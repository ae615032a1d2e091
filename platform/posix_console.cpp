#include "platform/posix_console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/program_exit.h"

namespace tq {

PosixConsole::PosixConsole() : PosixConsole(STDIN_FILENO, STDOUT_FILENO) {}

PosixConsole::PosixConsole(int input_fd, int output_fd) : input_fd_(input_fd), output_fd_(output_fd) {}

PosixConsole::~PosixConsole() = default;

uint8_t PosixConsole::ReadKey() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(input_fd_, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    // The keyboard is gone: nothing more can be asked of the user.
    input_ended_ = true;
    ExitProgram(-1);
  }
}

bool PosixConsole::KeyWaiting() {
  if (input_ended_) return false;
  pollfd p{input_fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void PosixConsole::WriteDirect(const char* bytes, size_t count) { WriteThrough(bytes, count); }

void PosixConsole::WriteStdout(const char* bytes, size_t count) { WriteThrough(bytes, count); }

int PosixConsole::InputDescriptor() const { return input_ended_ ? -1 : input_fd_; }

void PosixConsole::WriteThrough(const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(output_fd_, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

PosixConsole& ThePosixConsole() {
  static PosixConsole* instance = new PosixConsole();
  return *instance;
}

void RestoreConsoleTerminal() {}

}  // namespace tq
