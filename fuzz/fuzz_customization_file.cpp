// The customization file reader on any file content.  The input after its
// first byte is TQPOST.CFG; the first byte says where the file lies (the
// current directory, or a PATH directory spelled with or without a closing
// separator) and which heap allocation, if any, fails.
//
// The file system is the POSIX one, seen through a thin wrapper that gives a
// scratch directory as the current one and keeps count of open files.  The
// exit handler throws, so a fatal end comes back here as ProgramExit.
//
// Checked after every read: a fatal end has status -1; a normal end has
// both commands and a machine; every field of the tables holds its NUL
// within its bounds, machine paths end in "\", and no value keeps a line
// end; no file is left open.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "config/customization_file.h"
#include "config/machine_table.h"
#include "fuzz/fuzz_support.h"
#include "platform/files.h"
#include "platform/posix_files.h"
#include "platform/program_exit.h"
#include "tests/support/fake_console.h"

namespace {

using tq::fuzzing::Fail;

class ScratchCurrentDirectory : public tq::FileSystem {
 public:
  explicit ScratchCurrentDirectory(std::string program_path) : current_(std::move(program_path)) {}

  tq::FileHandle Open(const char* path, const char* mode) override {
    tq::FileHandle file = posix().Open(path, mode);
    if (file != tq::kNoFile) open_.insert(file);
    return file;
  }
  tq::FileHandle CreateExclusive(const char* path) override {
    tq::FileHandle file = posix().CreateExclusive(path);
    if (file != tq::kNoFile) open_.insert(file);
    return file;
  }
  int32_t Read(tq::FileHandle file, void* buffer, uint32_t count) override { return posix().Read(file, buffer, count); }
  int32_t Write(tq::FileHandle file, const void* buffer, uint32_t count) override {
    return posix().Write(file, buffer, count);
  }
  int32_t ReadLine(tq::FileHandle file, char* buffer, int32_t size) override {
    return posix().ReadLine(file, buffer, size);
  }
  int16_t Seek(tq::FileHandle file, int32_t position, int16_t origin) override {
    return posix().Seek(file, position, origin);
  }
  int32_t Length(tq::FileHandle file) override { return posix().Length(file); }
  int16_t Close(tq::FileHandle file) override {
    open_.erase(file);
    return posix().Close(file);
  }
  int16_t Delete(const char* path) override { return posix().Delete(path); }
  int16_t Rename(const char* from, const char* to) override { return posix().Rename(from, to); }
  bool FileExists(const char* path) override { return posix().FileExists(path); }
  int16_t CurrentDirectory(char* buffer, size_t size) override {
    if (current_.size() + 1 > size) return -1;
    std::memcpy(buffer, current_.c_str(), current_.size() + 1);
    return 0;
  }
  int16_t FindFirst(const char* pattern, uint16_t mask, tq::FindData& find_data) override {
    return posix().FindFirst(pattern, mask, find_data);
  }
  int16_t FindNext(tq::FindData& find_data) override { return posix().FindNext(find_data); }

  // Closes what is still open; returns how many there were.
  size_t CloseLeftovers() {
    size_t left = open_.size();
    for (tq::FileHandle file : std::set<tq::FileHandle>(open_)) Close(file);
    return left;
  }

 private:
  static tq::PosixFileSystem& posix() { return tq::ThePosixFileSystem(); }
  std::string current_;
  std::set<tq::FileHandle> open_;
};

struct Scratch {
  std::string current;     // the "current directory"
  std::string on_path;     // a directory named in PATH
  std::string path_value;  // PATH: a missing directory, then on_path
};

const Scratch& TheScratch() {
  static const Scratch scratch = [] {
    Scratch s;
    std::string base = tq::fuzzing::MakeScratchDirectory("config");
    s.current = base + "/current";
    s.on_path = base + "/bin";
    if (::mkdir(s.current.c_str(), 0700) != 0 || ::mkdir(s.on_path.c_str(), 0700) != 0) {
      Fail("cannot make the scratch directories under %s", base.c_str());
    }
    tq::fuzzing::AbortOnDoubleFailure();
    tq::InstallExitHandler(&tq::ThrowProgramExit);
    return s;
  }();
  return scratch;
}

std::string ProgramForm(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

bool AllBytes(const char* field, size_t size, uint8_t value) {
  return std::all_of(field, field + size, [value](char c) { return static_cast<uint8_t>(c) == value; });
}

bool HasLineEnd(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

void CheckTables(bool normal_end) {
  size_t defined = 0;
  for (size_t i = 0; i < tq::kMachineCount; ++i) {
    const tq::MachineEntry& entry = tq::MachineTable[i];
    if (AllBytes(entry.name.data(), entry.name.size(), tq::kUndefinedMark) &&
        AllBytes(entry.path.data(), entry.path.size(), tq::kUndefinedMark)) {
      continue;
    }
    ++defined;
    const char* name_end = static_cast<const char*>(std::memchr(entry.name.data(), 0, entry.name.size()));
    const char* path_end = static_cast<const char*>(std::memchr(entry.path.data(), 0, entry.path.size()));
    if (name_end == nullptr) Fail("machine %zu: the name has no NUL in its field", i);
    if (path_end == nullptr) Fail("machine %zu: the path has no NUL in its field", i);
    if (path_end == entry.path.data() || path_end[-1] != '\\') Fail("machine %zu: the path does not end in \\", i);
    if (std::memchr(entry.name.data(), ';', size_t(name_end - entry.name.data())) != nullptr) {
      Fail("machine %zu: the name holds the ';' that ends it", i);
    }
    if (HasLineEnd(entry.name.data()) || HasLineEnd(entry.path.data())) Fail("machine %zu keeps a line end", i);
  }
  for (tq::CommandText* command : {tq::EditorCommand, tq::PagerCommand}) {
    if (command == nullptr) continue;
    if (std::memchr(command->data(), 0, command->size()) == nullptr) Fail("a command has no NUL in its field");
    if (HasLineEnd(command->data())) Fail("a command keeps a line end");
  }
  if (tq::TitleLines != nullptr) {
    for (const auto& row : *tq::TitleLines) {
      if (row[78] != '\0') Fail("a title row without its NUL at byte 78");
      if (HasLineEnd(row.data())) Fail("a title row keeps a line end");
    }
  }
  if (normal_end && (tq::EditorCommand == nullptr || tq::PagerCommand == nullptr || defined == 0)) {
    Fail("the reader returned without all three settings");
  }
}

void ReleaseTables() {
  for (tq::CommandText** command : {&tq::EditorCommand, &tq::PagerCommand}) {
    tq::HeapFree(*command);
    *command = nullptr;
  }
  tq::HeapFree(tq::TitleLines);
  tq::TitleLines = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Scratch& s = TheScratch();
  if (size == 0) return 0;
  const uint8_t how = data[0];
  const std::string cfg_current = s.current + "/TQPOST.CFG";
  const std::string cfg_on_path = s.on_path + "/TQPOST.CFG";
  ::unlink(cfg_current.c_str());
  ::unlink(cfg_on_path.c_str());
  const bool in_current = (how & 1) == 0;
  tq::fuzzing::WriteWholeFile(in_current ? cfg_current : cfg_on_path, data + 1, size - 1);
  static const char* const closings[] = {"", "/", "\\", ""};
  const std::string path_value = "/nonexistent-tq-dir::" + s.on_path + closings[(how >> 1) & 3];
  ::setenv("PATH", path_value.c_str(), 1);

  ScratchCurrentDirectory files(ProgramForm(s.current));
  tq::InstallFileSystem(&files);
  tq::testing::FakeConsole console;
  tq::FailHeapAllocation((how >> 3) & 7);  // 0: none fails

  bool normal_end = true;
  try {
    tq::ReadCustomizationFile();
  } catch (const tq::ProgramExit& exit) {
    if (exit.status != -1) Fail("a fatal end with status %d", exit.status);
    normal_end = false;
  }
  tq::FailHeapAllocation(0);
  tq::InstallFileSystem(nullptr);

  tq::fuzzing::Trace("%s end; editor %s, pager %s", normal_end ? "normal" : "fatal",
                     tq::EditorCommand ? tq::EditorCommand->data() : "-", tq::PagerCommand ? tq::PagerCommand->data() : "-");
  CheckTables(normal_end);
  const size_t left_open = files.CloseLeftovers();
  ReleaseTables();
  if (left_open != 0) Fail("the reader left %zu file(s) open", left_open);
  return 0;
}
