// The POSIX console: keys from standard input, both output paths written
// through, in order, to standard output.
#ifndef TQ_PLATFORM_POSIX_CONSOLE_H_
#define TQ_PLATFORM_POSIX_CONSOLE_H_

#include "platform/console.h"

namespace tq {

class PosixConsole : public Console {
 public:
  // Standard input and output.
  PosixConsole();
  // Given descriptors (tests drive them through pipes).
  PosixConsole(int input_fd, int output_fd);
  ~PosixConsole() override;
  PosixConsole(const PosixConsole&) = delete;
  PosixConsole& operator=(const PosixConsole&) = delete;

  uint8_t ReadKey() override;
  bool KeyWaiting() override;
  void WriteDirect(const char* bytes, size_t count) override;
  void WriteStdout(const char* bytes, size_t count) override;
  int InputDescriptor() const override;

 private:
  void WriteThrough(const char* bytes, size_t count);

  int input_fd_;
  int output_fd_;
  bool input_ended_ = false;
};

// The process's console (the default behind TheConsole()), made on first use.
PosixConsole& ThePosixConsole();

// Puts the terminal back into the mode it had before the console changed
// it; does nothing when it did not.  ExitProgram calls it.
void RestoreConsoleTerminal();

}  // namespace tq

#endif  // TQ_PLATFORM_POSIX_CONSOLE_H_
