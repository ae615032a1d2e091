// The terminal's mode while the console has it: keys one at a time without
// echo, no carriage-return translation on input, while the break key still
// raises SIGINT and output processing stays on (so "\n" starts a new line).
//
// The saved normal mode comes back whenever the program lets the terminal
// go: at a normal exit, in ExitProgram, while a command runs, and on
// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE, whose handlers (in
// ending_files.h) remove the program's temporary files, restore the mode and
// then end the process by the signal's default action.  On SIGTSTP
// the mode is restored before the process stops and taken again when it is
// continued in the foreground, and the continue handler has the screen
// drawn again.
#ifndef TQ_PLATFORM_TERMINAL_MODE_H_
#define TQ_PLATFORM_TERMINAL_MODE_H_

#include <termios.h>

namespace tq {

// The console's mode derived from a terminal's normal mode.
termios ConsoleModeFrom(const termios& normal);

// Saves fd's mode and switches to the console's mode; false when fd is not
// a terminal.  Only one terminal is managed per process.
bool EnterConsoleMode(int fd);
// Back to the saved mode (async-signal-safe); nothing when not entered.
void LeaveConsoleMode();
// Into the console's mode again after LeaveConsoleMode.
void ResumeConsoleMode();

// Called from the stop signal's handler once the process is continued in
// the foreground: with the mode back when it was on at the stop, or while
// a command still has the terminal (the console draws its screen again,
// now or after the command).  Must be async-signal-safe; nullptr for none.
void SetContinueHandler(void (*handler)());

}  // namespace tq

#endif  // TQ_PLATFORM_TERMINAL_MODE_H_
