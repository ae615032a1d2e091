// What the send and delivery tests share: a machine table of five machines
// (1 is the own one), a scratch current directory, the console, clock,
// command interpreter and exit doubles, and the program's global state put
// back to its start-up values before and after every test.
#ifndef TQ_TESTS_COMPOSE_SEND_FIXTURE_H_
#define TQ_TESTS_COMPOSE_SEND_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "compose/recipients.h"
#include "compose/send_mail.h"
#include "frame/core/temp_files.h"
#include "config/machine_table.h"
#include "frame/core/frame_state.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_commands.h"
#include "tests/support/fake_console.h"
#include "tests/support/program_exit_guard.h"
#include "tests/support/scratch_dir.h"

namespace tq::testing {

inline void DefineMachine(int16_t no, const std::string& name, const std::string& path) {
  MachineEntry& entry = MachineTable[no];
  entry.name.fill(0);
  entry.path.fill(0);
  std::memcpy(entry.name.data(), name.data(), std::min(name.size(), entry.name.size() - 1));
  std::memcpy(entry.path.data(), path.data(), std::min(path.size(), entry.path.size() - 1));
}

inline size_t Count(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

class SendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Made());
    for (MachineEntry& entry : MachineTable) {
      entry.name.fill(static_cast<char>(kUndefinedMark));
      entry.path.fill(static_cast<char>(kUndefinedMark));
    }
    for (int16_t no : {1, 2, 3, 5, 7}) {
      DefineMachine(no, "PC0" + std::to_string(no), "D:\\MBOX" + std::to_string(no) + "\\");
    }
    OwnMachineNo = 1;
    RunFlags = 0;
    document_name_.fill(0);
    saved_document_name_ = DocumentFileName;
    DocumentFileName = document_name_.data();
    saved_editor_ = EditorCommand;
    editor_.fill(0);
    std::strcpy(editor_.data(), "tqedit");
    EditorCommand = &editor_;
    EditWorkFileName.fill(0);
    TempFileName.fill(0);
    ClearRecipientList();
    clock_.Set(2024, 5, 17, 13, 45, 30);
  }
  void TearDown() override {
    DocumentFileName = saved_document_name_;
    EditorCommand = saved_editor_;
    EditWorkFileName.fill(0);
    TempFileName.fill(0);
    ClearRecipientList();
    RunFlags = 0;
  }

  // The names of the files in the current directory.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(dir_.path())) {
      names.insert(item.path().filename().string());
    }
    return names;
  }
  // The names that begin with prefix.
  std::vector<std::string> FilesStartingWith(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const std::string& name : Files()) {
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
  }

  // The editor writes text into the file named on its command line.
  void EditorWrites(const std::string& text) {
    commands_.OnRun([this, text](const std::string& line) -> int16_t {
      if (line.rfind("tqedit ", 0) == 0) WriteWholeFile(dir_ / FakeCommands::FileArgument(line), text);
      return 0;
    });
  }

  // Keys typed only when the program waits for them, one group per wait:
  // keys typed earlier would be taken by an upload's Esc poll.
  void TypeWhenAsked(std::vector<std::string> groups) {
    groups_.assign(groups.begin(), groups.end());
    console_.OnIdle([this] {
      if (groups_.empty()) return;
      console_.Type(groups_.front());
      groups_.pop_front();
    });
  }
  size_t GroupsLeft() const { return groups_.size(); }

  ScratchDir dir_;
  CurrentDirectoryChange cwd_{dir_.path()};
  FakeConsole console_;
  FakeClock clock_;
  FakeCommands commands_;
  ProgramExitGuard exit_guard_;
  std::array<char, kDocumentFileNameSize> document_name_{};
  char* saved_document_name_ = nullptr;
  CommandText editor_{};
  CommandText* saved_editor_ = nullptr;
  std::deque<std::string> groups_;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_COMPOSE_SEND_FIXTURE_H_
