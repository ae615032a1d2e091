// The POSIX console: keys from standard input, both output paths written
// through, in order and unbuffered, to standard output.
//
// When standard input is a terminal, the console sets it to its own mode
// (see terminal_mode.h) when it is made and gives the normal mode back
// around commands and whenever the program ends.  Keys are decoded as a PC
// keyboard gives them (key_decoder.h).  In a UTF-8 locale the console
// converts its output from Shift-JIS to UTF-8 and typed text from UTF-8 to
// Shift-JIS (text_converter.h); in any other locale bytes pass unchanged.
//
// Everything written since the last clear is kept (screen_replay.h), and
// the screen is drawn again from it (clear, cursor home, the kept bytes)
// whenever what the terminal shows is no longer what the program drew:
//   - the process was stopped with the suspend key and is continued in the
//     foreground (the shell has written on the screen meanwhile);
//   - the window changed its size (SIGWINCH), which leaves what was drawn
//     for the old size wrapped or cut;
//   - either happened while a command (the editor, the pager) had the
//     terminal: the screen comes back once the command has ended, before
//     the program writes anything more.
// The handlers only ask for the redraw (async-signal-safe: a flag and a
// byte on a pipe that the key wait watches); the program's own thread
// draws, at its next wait for a key or at the end of its next write, so a
// redraw never runs into a write of the program.
//
// A locale that the environment names but the system does not have cannot
// be set; the console then passes bytes unchanged, and says so once on
// standard error when the process's console is made, before anything is
// drawn: "tqpost: locale 'NAME' is not installed; the terminal is taken to
// show Shift-JIS".
//
// When the input ends (end of file, a terminal gone), the program cannot
// ask its user anything more: ReadKey ends it with ExitProgram(-1), and
// InputDescriptor() gives -1 so that event waits do not spin on it.
#ifndef TQ_PLATFORM_POSIX_CONSOLE_H_
#define TQ_PLATFORM_POSIX_CONSOLE_H_

#include <signal.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <time.h>

#include "platform/ansi_display.h"
#include "platform/console.h"
#include "platform/file_descriptor.h"
#include "platform/key_decoder.h"
#include "platform/screen_replay.h"
#include "platform/text_converter.h"

namespace tq {

class PosixConsole : public Console {
 public:
  enum class Encoding { kPassThrough, kUtf8 };

  // Standard input and output, the locale's encoding, the terminal's mode
  // taken when standard input is a terminal.
  PosixConsole();
  // Given descriptors and encoding, the terminal's mode left alone (tests
  // drive these through pipes).
  PosixConsole(int input_fd, int output_fd, Encoding encoding);
  ~PosixConsole() override;
  PosixConsole(const PosixConsole&) = delete;
  PosixConsole& operator=(const PosixConsole&) = delete;

  uint8_t ReadKey() override;
  bool KeyWaiting() override;
  bool KeyWithin(int milliseconds) override;
  void WriteDirect(const char* bytes, size_t count) override;
  void WriteStdout(const char* bytes, size_t count) override;
  void SuspendForCommand() override;
  void ResumeAfterCommand() override;
  int InputDescriptor() const override;
  void NoteInputReadiness(bool readable) override { input_quiet_ = !readable; }

  // Draws the screen again as it stood: clear, home, what was written since
  // the last clear.  On the program's thread.
  void RedrawScreen();
  // Asks for that redraw (async-signal-safe, from any thread): at the next
  // key wait or write, or once the command that has the terminal has ended.
  void RequestRedraw();

 private:
  // The locale's encoding for the process's console, said when not installed.
  static Encoding LocaleEncoding();
  enum class Got { kByte, kNothing, kEnded };
  Got ReadByte(int timeout_ms, uint8_t& byte);
  void Take(uint8_t byte);
  void Queue(const KeyBytes& keys);
  int EscapeWaitLeftMs() const;
  void WriteThrough(const char* bytes, size_t count);
  AnsiDisplay display_;
  std::string adapted_;
  void WriteRaw(const char* bytes, size_t count);
  void Show(const char* bytes, size_t count);
  void Replay();
  // Draws the screen again when that was asked for; true when it did.
  bool TakeRedraw();

  std::unique_ptr<ScreenReplay> replay_ = std::make_unique<ScreenReplay>();
  std::atomic<int> redraw_wanted_{0};
  // While a command has the terminal, a redraw waits for its end.
  std::atomic<int> in_command_{0};
  std::atomic<int> redraw_after_command_{0};
  // The redraw's wake-up for the key wait: read end, write end.
  FileDescriptor wake_read_;
  FileDescriptor wake_write_;

  int input_fd_;
  int output_fd_;
  bool manages_terminal_ = false;
  bool suspended_ = false;
  bool input_ended_ = false;
  // The last event wait found nothing to read on the input, and nothing has
  // read or waited on it since (NoteInputReadiness).
  bool input_quiet_ = false;
  KeyDecoder decoder_;
  timespec last_sequence_byte_{};
  std::deque<uint8_t> keys_;
  std::unique_ptr<TextConverter> to_screen_;
  std::unique_ptr<TextConverter> from_keyboard_;
  std::string converted_;
};

// The process's console (the default behind TheConsole()), made on first use.
PosixConsole& ThePosixConsole();

// Writes the line that says the locale `name` is not installed to fd.
void ReportLocaleNotInstalled(int fd, const char* name);
// At most this much of the name is shown.
constexpr size_t kShownLocaleNameLength = 100;

// Puts the terminal back into the mode it had before the console changed
// it; does nothing when it did not.  ExitProgram calls it.
void RestoreConsoleTerminal();

}  // namespace tq

#endif  // TQ_PLATFORM_POSIX_CONSOLE_H_
