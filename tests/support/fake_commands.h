// A command interpreter for tests: records every command line it is given
// and runs a scripted action in place of the command (for instance editing
// the file named on the line, as an editor or a pager would).
#ifndef TQ_TESTS_SUPPORT_FAKE_COMMANDS_H_
#define TQ_TESTS_SUPPORT_FAKE_COMMANDS_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/commands.h"

namespace tq::testing {

class FakeCommands : public CommandInterpreter {
 public:
  using Action = std::function<int16_t(const std::string& command_line)>;

  FakeCommands() { InstallCommandInterpreter(this); }
  ~FakeCommands() override { InstallCommandInterpreter(nullptr); }

  // The action's result is Run's result; without an action Run returns 0.
  void OnRun(Action action) { action_ = std::move(action); }

  int16_t Run(const char* command_line) override {
    lines_.emplace_back(command_line);
    return action_ ? action_(lines_.back()) : 0;
  }

  const std::vector<std::string>& Lines() const { return lines_; }

  // The last word of a command line: the file an editor or pager is given.
  static std::string FileArgument(const std::string& command_line) {
    size_t space = command_line.rfind(' ');
    return space == std::string::npos ? command_line : command_line.substr(space + 1);
  }

 private:
  Action action_;
  std::vector<std::string> lines_;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_FAKE_COMMANDS_H_
