// The accessors of the platform services: the POSIX implementation unless a
// test has installed a double.
#include <atomic>

#include "platform/clock.h"
#include "platform/commands.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/posix_clock.h"
#include "platform/posix_commands.h"
#include "platform/posix_console.h"
#include "platform/posix_files.h"

namespace tq {
namespace {

// Null means that nothing is installed. The pointers do not own their objects: whoever installs
// one keeps it alive for as long as it can be used.
std::atomic<Console*> installed_console{nullptr};
std::atomic<FileSystem*> installed_file_system{nullptr};
std::atomic<Clock*> installed_clock{nullptr};
std::atomic<CommandInterpreter*> installed_interpreter{nullptr};

}  // namespace

Console& TheConsole() {
  // Loaded once, so the null test and the dereference see the same pointer even if another thread
  // installs something in between.
  Console* console = installed_console.load();
  return console != nullptr ? *console : ThePosixConsole();
}
void InstallConsole(Console* console) { installed_console.store(console); }

FileSystem& TheFileSystem() {
  FileSystem* file_system = installed_file_system.load();
  // The POSIX accessor is called only when nothing is installed.
  return file_system != nullptr ? *file_system : ThePosixFileSystem();
}
void InstallFileSystem(FileSystem* file_system) { installed_file_system.store(file_system); }

Clock& TheClock() {
  Clock* clock = installed_clock.load();
  return clock != nullptr ? *clock : ThePosixClock();
}
// Takes effect at the next TheClock(); a reference obtained earlier still leads to the previous
// clock.
void InstallClock(Clock* clock) { installed_clock.store(clock); }

CommandInterpreter& TheCommandInterpreter() {
  CommandInterpreter* interpreter = installed_interpreter.load();
  return interpreter != nullptr ? *interpreter : ThePosixCommandInterpreter();
}
void InstallCommandInterpreter(CommandInterpreter* interpreter) { installed_interpreter.store(interpreter); }

}  // namespace tq
