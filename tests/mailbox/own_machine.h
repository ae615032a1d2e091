// Sets the machine table up for the mailbox tests: every entry undefined
// except the own machine, whose mailbox is a given directory, and any other
// machines a test names.
#ifndef TQ_TESTS_MAILBOX_OWN_MACHINE_H_
#define TQ_TESTS_MAILBOX_OWN_MACHINE_H_

#include <algorithm>
#include <cstring>
#include <string>

#include "config/machine_table.h"
#include "frame/core/frame_state.h"

namespace tq::testing {

inline void ClearMachineTable() {
  for (auto& entry : MachineTable) {
    entry.name.fill(static_cast<char>(kUndefinedMark));
    entry.path.fill(static_cast<char>(kUndefinedMark));
  }
}

inline void DefineMachine(int16_t number, const std::string& name, const std::string& path) {
  auto& entry = MachineTable[static_cast<size_t>(number)];
  entry.name.fill('\0');
  entry.path.fill('\0');
  std::memcpy(entry.name.data(), name.data(), std::min(name.size(), entry.name.size() - 1));
  std::memcpy(entry.path.data(), path.data(), std::min(path.size(), entry.path.size() - 1));
}

inline void SetOwnMachine(int16_t number, const std::string& name, const std::string& mailbox) {
  ClearMachineTable();
  DefineMachine(number, name, mailbox);
  OwnMachineNo = number;
}

}  // namespace tq::testing

#endif  // TQ_TESTS_MAILBOX_OWN_MACHINE_H_
