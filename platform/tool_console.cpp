/*
 * Stands in for a keyboard and screen: an interrupt flag plays the Esc key, and standard output's
 * texts go to messages_fd_, through a converter when one was made.
 */
#include "platform/tool_console.h"

#include <unistd.h>

#include <cerrno>

namespace tq {
namespace {

constexpr uint8_t kEsc = 27;

}  // namespace

ToolConsole::ToolConsole(bool utf8, int messages_fd) : messages_fd_(messages_fd) {
  if (utf8) converter_ = std::make_unique<TextConverter>(TextConverter::Direction::kCp932ToUtf8);
}

ToolConsole::~ToolConsole() = default;

// The flag is not cleared, so every later read gives Esc too.
uint8_t ToolConsole::ReadKey() { return Interrupted() ? kEsc : 0; }

bool ToolConsole::KeyWaiting() { return Interrupted(); }

void ToolConsole::WriteStdout(const char* bytes, size_t count) {
  if (messages_fd_ < 0) return;
  if (converter_ == nullptr) {
    WriteAll(messages_fd_, bytes, count);
    return;
  }
  // Convert appends, so the last text must go first; half a character stays in converter_ for the
  // next call.
  converted_.clear();
  converter_->Convert(bytes, count, converted_);
  WriteAll(messages_fd_, converted_.data(), converted_.size());
}

bool WriteAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t written = write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace tq
