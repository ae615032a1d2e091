/*
 * Exercises CreateTempFile and ClearLeftoverTempFiles on real files in a scratch directory that is
 * made the current one. CreateTempFile builds a name from a template, leaves the new file open on
 * the global TempStream and returns the name; when it can create nothing it writes a message and
 * ends the program with -1. Callers therefore have to close TempStream before asking for another
 * file. The last test replaces the file system with one that refuses everything, to watch which
 * names are tried.
 */
#include "frame/core/temp_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/program_exit.h"
#include "tests/support/fake_console.h"
#include "tests/support/program_exit_guard.h"
#include "tests/support/scratch_dir.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::ExitStatusOf;
using testing::ReadWholeFile;

// "テンポラリーファイルが作成できません。処理を中断します。", its line feed
// and one more.
const std::string kCannotCreate =
    "\x83" "e\x83\x93\x83|\x83\x89\x83\x8a\x81[\x83t\x83@\x83" "C\x83\x8b\x82\xaa\x8d\xec\x90\xac\x82\xc5\x82\xab"
    "\x82\xdc\x82\xb9\x82\xf1\x81" "B\x8f\x88\x97\x9d\x82\xf0\x92\x86\x92" "f\x82\xb5\x82\xdc\x82\xb7\x81" "B\n\n";

class TempFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Made()); }
  void TearDown() override {
    // A test that closes the stream itself sets TempStream back to kNoFile, which keeps this from
    // closing the same handle twice.
    if (TempStream != kNoFile) TheFileSystem().Close(TempStream);
    TempStream = kNoFile;
  }
  testing::ScratchDir dir_;
  // Initialized from dir_, so it has to be declared after it. Members are destroyed in reverse
  // order, which ends the directory change before the scratch directory goes.
  testing::CurrentDirectoryChange cwd_{dir_.path()};
  testing::FakeConsole console_;
  testing::ProgramExitGuard exit_guard_;
};

TEST_F(TempFilesTest, TwoCallsGiveTwoFilesThatBothExist) {
  for (const char* name_template : {"EDXXXXXX", "MLXXXXXX", "TPXXXXXX"}) {
    SCOPED_TRACE(name_template);
    const char* first = CreateTempFile(name_template);
    // The text is copied at once, because the returned pointer shows the second name after the
    // next call.
    std::string first_name = first;
    TheFileSystem().Close(TempStream);
    const char* second = CreateTempFile(name_template);
    std::string second_name = second;
    TheFileSystem().Close(TempStream);
    TempStream = kNoFile;

    EXPECT_NE(first_name, second_name);
    // The name lives in the routine's own buffer: the second call overwrote it.
    EXPECT_EQ(first, second);
    for (const std::string& name : {first_name, second_name}) {
      EXPECT_EQ(name.size(), 8u);
      EXPECT_EQ(name.substr(0, 2), std::string(name_template, 2));
      EXPECT_EQ(name.find('.'), std::string::npos);
      EXPECT_TRUE(fs::is_regular_file(dir_ / name)) << name;
      EXPECT_EQ(fs::file_size(dir_ / name), 0u);
    }
  }
}

// A start clears the files that programs which ended left under the names
// the templates give; a file of the user's own that only looks like one
// ("TPREPORT", a name no program is ever given) stays.
TEST_F(TempFilesTest, OnlyNamesTheProgramGivesAreClearedAsLeftovers) {
  // Read as base-36 digits, 0000RR is 27 * 36 + 27 = 999 and 0000RS is 1000, so the two lists meet
  // exactly at the border: 999 is still cleared and 1000 stays. ML100000 is far above it, TPREPORT
  // higher still, and TP000000.TXT has a cleared name but carries an extension.
  const std::vector<std::string> left = {"TP000000", "TP00000Z", "TP0000RR", "ML000000", "ML000001"};
  const std::vector<std::string> users = {"TPREPORT", "MLOUTPUT", "TP0000RS", "TPZZZZZZ", "ML100000", "TP000000.TXT"};
  for (const std::string& name : left) testing::WriteWholeFile(dir_ / name, "a killed program's");
  for (const std::string& name : users) testing::WriteWholeFile(dir_ / name, "the user's");
  ClearLeftoverTempFiles("TPXXXXXX");
  ClearLeftoverTempFiles("MLXXXXXX");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) names.insert(entry.path().filename().string());
  // Comparing the whole directory shows both halves at once: no leftover survived and no file of
  // the user's was taken.
  EXPECT_EQ(names, std::set<std::string>(users.begin(), users.end()));
}

TEST_F(TempFilesTest, TheStreamIsOpenForWritingAndReading) {
  std::string name = CreateTempFile("MLXXXXXX");
  // The CR LF pair shows that the stream is binary: ten bytes go out and the same ten come back,
  // both through the handle and from the disk.
  const char text[] = "line one\r\n";
  ASSERT_EQ(TheFileSystem().Write(TempStream, text, sizeof text - 1), static_cast<int32_t>(sizeof text - 1));
  // After the write the position is at the end of the data, so a read without this seek would find
  // nothing.
  ASSERT_EQ(TheFileSystem().Seek(TempStream, 0, kSeekSet), 0);
  // One byte longer than what is read and zeroed beforehand, which gives EXPECT_STREQ its closing
  // NUL.
  char back[sizeof text] = {};
  EXPECT_EQ(TheFileSystem().Read(TempStream, back, sizeof text - 1), static_cast<int32_t>(sizeof text - 1));
  EXPECT_STREQ(back, text);
  EXPECT_EQ(TheFileSystem().Close(TempStream), 0);
  TempStream = kNoFile;
  EXPECT_EQ(ReadWholeFile(dir_ / name), text);
}

TEST_F(TempFilesTest, ALinkPlantedUnderACandidateNameIsNotFollowed) {
  testing::ScratchDir elsewhere;
  ASSERT_TRUE(elsewhere.Made());
  const fs::path target = elsewhere / "precious";
  {
    std::ofstream(target, std::ios::binary) << "keep me";
  }
  struct Case {
    const char* what;
    fs::path points_to;
  };
  // The dangling link is the harder case. An existence check that follows links reports nothing
  // there, and an ordinary create would then make the file at the far end. Creation has to fail on
  // the link itself and move on to another name.
  const std::vector<Case> cases = {
      {"link to an existing file", target},
      {"dangling link", elsewhere / "not-yet-there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Learn the name the next call takes, free it again and plant the link there.
    std::string planted = CreateTempFile("EDXXXXXX");
    TheFileSystem().Close(TempStream);
    fs::remove(dir_ / planted);
    fs::create_symlink(c.points_to, dir_ / planted);

    std::string made = CreateTempFile("EDXXXXXX");
    const char text[] = "written by the program";
    TheFileSystem().Write(TempStream, text, sizeof text - 1);
    TheFileSystem().Close(TempStream);
    TempStream = kNoFile;

    EXPECT_NE(made, planted);
    EXPECT_TRUE(fs::is_symlink(dir_ / planted));
    EXPECT_EQ(ReadWholeFile(target), "keep me");
    // Had the dangling link been followed, the file would have appeared here, outside the current
    // directory.
    EXPECT_FALSE(fs::exists(elsewhere / "not-yet-there"));
    EXPECT_EQ(ReadWholeFile(dir_ / made), text);
    // Removing a symbolic link deletes the link and not its target, so "precious" is still there
    // for the next case.
    fs::remove(dir_ / planted);
    fs::remove(dir_ / made);
  }
}

TEST_F(TempFilesTest, ACurrentDirectoryThatTakesNoFileEndsTheProgram) {
  // A directory that has been removed takes no new file, whoever runs.
  fs::path gone = dir_ / "gone";
  fs::create_directory(gone);
  // The directory has to be entered before it is removed; the process then keeps a current
  // directory that no longer has a place in the tree.
  testing::CurrentDirectoryChange into(gone);
  fs::remove(gone);
  int status = ExitStatusOf([] { CreateTempFile("TPXXXXXX"); });
  EXPECT_EQ(status, -1);
  // A parent process sees the low eight bits of the status, so -1 arrives as 255.
  EXPECT_EQ(status & 0xFF, 255);
  EXPECT_EQ(console_.StdoutOutput(), kCannotCreate);
  EXPECT_EQ(console_.DirectOutput(), "");
}

TEST_F(TempFilesTest, AWriteProtectedDirectoryEndsTheProgram) {
  fs::path locked = dir_ / "locked";
  fs::create_directory(locked);
  // Read and search permission remain, so the directory can still be entered and listed by the
  // emptiness check below; what is taken away is the right to add a name.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  testing::CurrentDirectoryChange into(locked);
  int status = ExitStatusOf([] { CreateTempFile("EDXXXXXX"); });
  EXPECT_EQ(status & 0xFF, 255);
  EXPECT_EQ(console_.StdoutOutput(), kCannotCreate);
  EXPECT_TRUE(fs::is_empty(locked));
}

// A file system that refuses every new file and remembers the names asked for.
class RefusingFileSystem : public FileSystem {
 public:
  // The object makes itself the active file system for as long as it lives, and the destructor
  // takes it out again with a null pointer.
  RefusingFileSystem() { InstallFileSystem(this); }
  ~RefusingFileSystem() override { InstallFileSystem(nullptr); }
  FileHandle Open(const char*, const char*) override { return kNoFile; }
  // The name is recorded before the refusal, so the list keeps the candidates in the order they
  // were tried.
  FileHandle CreateExclusive(const char* path) override {
    asked.emplace_back(path);
    return kNoFile;
  }
  int32_t Read(FileHandle, void*, uint32_t) override { return -1; }
  int32_t Write(FileHandle, const void*, uint32_t) override { return -1; }
  int32_t ReadLine(FileHandle, char*, int32_t) override { return -1; }
  int16_t Seek(FileHandle, int32_t, int16_t) override { return -1; }
  int32_t Length(FileHandle) override { return -1; }
  int16_t Close(FileHandle) override { return -1; }
  int16_t Delete(const char*) override { return -1; }
  int16_t Rename(const char*, const char*) override { return -1; }
  bool FileExists(const char*) override { return false; }
  int16_t CurrentDirectory(char*, size_t) override { return -1; }
  int16_t FindFirst(const char*, uint16_t, FindData&) override { return -1; }
  int16_t FindNext(FindData&) override { return -1; }
  std::vector<std::string> asked;
};

TEST_F(TempFilesTest, GivesUpAfterABoundedNumberOfDistinctCandidates) {
  RefusingFileSystem refusing;
  EXPECT_EQ(ExitStatusOf([] { CreateTempFile("MLXXXXXX"); }), -1);
  ASSERT_FALSE(refusing.asked.empty());
  // A set drops duplicates, so equal sizes mean that no name was asked for twice. That the call
  // comes to an end at all shows that the search is bounded.
  std::set<std::string> distinct(refusing.asked.begin(), refusing.asked.end());
  EXPECT_EQ(distinct.size(), refusing.asked.size()) << "a candidate was tried twice";
  for (const std::string& name : refusing.asked) {
    EXPECT_EQ(name.size(), 8u);
    EXPECT_EQ(name.substr(0, 2), "ML");
  }
  EXPECT_EQ(console_.StdoutOutput(), kCannotCreate);
}

}  // namespace
}  // namespace tq
