// The console of the tools that run without a screen (tqsend, tqcat): the
// program's units write through TheConsole(), and these tools install this
// one instead of the POSIX console.
//
// No key is ever read from the terminal: such a tool runs from scripts and
// cron, its standard input is its own (tqsend's text comes from there), and
// it must never wait for a person.  Interrupt(), which a signal handler may
// call, makes an Esc waiting, so that the upload's own look at the keyboard
// ends it as the Esc key ends a send; ReadKey never blocks.  Direct console
// output (the upload's progress texts) is dropped.  Standard output's texts
// (the customization file's messages, in Shift-JIS) go to standard error,
// converted to UTF-8 when the terminal's character set is UTF-8.
#ifndef TQ_PLATFORM_TOOL_CONSOLE_H_
#define TQ_PLATFORM_TOOL_CONSOLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/text_converter.h"

namespace tq {

class ToolConsole : public Console {
 public:
  // messages_fd: where standard output's texts go (standard error); -1
  // drops them.
  ToolConsole(bool utf8, int messages_fd);
  ~ToolConsole() override;
  ToolConsole(const ToolConsole&) = delete;
  ToolConsole& operator=(const ToolConsole&) = delete;

  // Esc once interrupted, else 0: nothing is read and nothing waited for.
  uint8_t ReadKey() override;
  bool KeyWaiting() override;
  void WriteDirect(const char*, size_t) override {}
  void WriteStdout(const char* bytes, size_t count) override;

  // Async-signal-safe, from any thread (the LAN device's receiving thread
  // may be the one a signal interrupts).
  void Interrupt() { interrupted_.store(true, std::memory_order_relaxed); }
  bool Interrupted() const { return interrupted_.load(std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free);
  std::atomic<bool> interrupted_{false};
  int messages_fd_;
  std::unique_ptr<TextConverter> converter_;
  std::string converted_;
};

// Writes all of bytes to fd (a short write is continued, EINTR retried);
// false when that failed.
bool WriteAll(int fd, const char* bytes, size_t count);

}  // namespace tq

#endif  // TQ_PLATFORM_TOOL_CONSOLE_H_
