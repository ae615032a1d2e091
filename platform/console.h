// The console: the keyboard one byte at a time without echo, a test whether a
// key is waiting, and the two output paths (direct console output and
// standard output) that reach the screen in the order written.
//
// Inside the program every text is Shift-JIS (code page 932).  The POSIX
// console converts output to UTF-8 and typed UTF-8 to Shift-JIS when the
// locale's character set is UTF-8; in any other locale bytes pass unchanged.
// Keys arrive as a PC keyboard gives them: Enter 0x0D, Backspace 0x08, a lone
// Esc 27; escape sequences of arrow, function and editing keys are dropped.
#ifndef TQ_PLATFORM_CONSOLE_H_
#define TQ_PLATFORM_CONSOLE_H_

#include <cstddef>
#include <cstdint>

namespace tq {

class Console {
 public:
  virtual ~Console() = default;

  // Blocks until a key byte is there; returns it without echo.
  virtual uint8_t ReadKey() = 0;
  // True when ReadKey would return at once.
  virtual bool KeyWaiting() = 0;
  // True when a key is waiting now or comes within the time; false when the
  // time passed without one.  Sleeps meanwhile (a console that cannot wait
  // answers at once, as KeyWaiting does).
  virtual bool KeyWithin(int milliseconds) {
    static_cast<void>(milliseconds);
    return KeyWaiting();
  }

  // Direct console output (escapes, positioned texts, prompts).
  virtual void WriteDirect(const char* bytes, size_t count) = 0;
  // Standard output (whole lines, fatal messages, echo of typed keys).
  virtual void WriteStdout(const char* bytes, size_t count) = 0;

  // The terminal goes back to its normal mode while another program (the
  // editor, the pager) has it, and to the program's mode afterwards.
  virtual void SuspendForCommand() {}
  virtual void ResumeAfterCommand() {}

  // A descriptor that becomes readable when a key may be waiting, for the
  // platform's event wait; -1 when there is none.
  virtual int InputDescriptor() const { return -1; }
  // The event wait that watched InputDescriptor() tells what it found:
  // after a wait that found nothing to read there, KeyWaiting may say no
  // without asking the system again, until a wait finds it readable or the
  // console reads or waits for a key itself.  A key typed after such a wait
  // makes the next wait return at once, so a waiting loop that looks for a
  // key in every pass sees it in the pass after that wait.
  virtual void NoteInputReadiness(bool readable) { static_cast<void>(readable); }
};

// The console in use: the POSIX console unless a test installed another.
Console& TheConsole();
// Installs a console (nullptr puts the POSIX console back).  Not owned.
void InstallConsole(Console* console);

}  // namespace tq

#endif  // TQ_PLATFORM_CONSOLE_H_
