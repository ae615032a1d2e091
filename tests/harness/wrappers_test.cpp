// The demo's wrappers around the user's editor and pager, tools/tqedit and
// tools/tqpage: Shift-JIS mail text with CR LF line ends for programs that
// work in UTF-8 with plain line ends, and back.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/demo_lan.h"
#include "tests/harness/lan_mail.h"
#include "tests/support/child_process.h"
#include "tests/harness/pty_session.h"
#include "tests/harness/station_lan.h"
#include "tests/support/scratch_dir.h"

namespace tq::harness {

using testing::BaseEnvironment;
using testing::EnvironmentValue;
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// 件名：テスト / ソ表 (both with the trail byte 0x5C)
const std::string kSubject = "\x8c\x8f\x96\xbc\x81\x46\x83\x65\x83\x58\x83\x67";
const std::string kSoHyo = "\x83\x5c\x95\x5c";
// 一行目 / 二行目
const std::string kLine1 = "\x88\xea\x8d\x73\x96\xda";
const std::string kLine2 = "\x93\xf1\x8d\x73\x96\xda";
// "こんにちは " and an emoji, which code page 932 does not have.
const std::string kNotCp932 = ShiftJisToUtf8("\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd") + " \xf0\x9f\x98\x80\n";
constexpr char kGoOn[] = "Press Enter to go on.";

std::string WithoutCr(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

// The editor stand-in: keeps a copy of the file it is given (SEEN) and,
// when REPLACE names a file, writes that file's bytes as the user's text.
constexpr char kEditorScript[] =
    "#!/bin/sh\n"
    "cp -- \"$1\" \"$SEEN\" || exit 1\n"
    "if [ -n \"${REPLACE:-}\" ]; then cat -- \"$REPLACE\" >\"$1\" || exit 1; fi\n"
    "exit 0\n";

class Wrappers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Made());
    dir_ = scratch_.path();
    WriteBinaryFile(dir_ + "/editor.sh", kEditorScript);
    chmod((dir_ + "/editor.sh").c_str(), 0700);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "the wrappers' files are kept in " << dir_ << "\n";
      scratch_.Keep();
    }
  }

  // tqedit on the work file (or on `argument`, a name in the directory), the
  // user's editor (the setting `editor`, else the stand-in) typing `typed`
  // (nothing when empty); ends with the wrapper's exit status.
  std::unique_ptr<PtySession> Edit(std::optional<std::string> typed, bool utf8,
                                   std::vector<std::string> environment = {}, std::string argument = "",
                                   std::string editor = "") {
    environment.push_back("TQ_EDITOR=" + (editor.empty() ? dir_ + "/editor.sh" : editor));
    environment.push_back("SEEN=" + SeenPath());
    if (typed) {
      WriteBinaryFile(dir_ + "/typed.txt", *typed);
      environment.push_back("REPLACE=" + dir_ + "/typed.txt");
    }
    if (argument.empty()) argument = WorkPath();
    return std::make_unique<PtySession>(PtyOptions{.argv = {SourceRoot() + "/tools/tqedit", argument},
                                                   .environment = environment,
                                                   .working_directory = dir_,
                                                   .utf8 = utf8});
  }

  std::string WorkPath() const { return dir_ + "/ED000001"; }
  std::string SeenPath() const { return dir_ + "/seen.txt"; }

  testing::ScratchDir scratch_{"/tmp"};
  std::string dir_;
};

struct EditCase {
  const char* name;
  std::string work;                  // the work file before, Shift-JIS
  std::optional<std::string> typed;  // what the user's editor writes, in the terminal's character set
  std::string after;                 // the work file after, Shift-JIS
};
void PrintTo(const EditCase& c, std::ostream* out) { *out << c.name; }

class EditOnAUtf8Terminal : public Wrappers, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditOnAUtf8Terminal, TheEditorSeesUtf8AndTheWorkFileGetsCodePage932WithCrLf) {
  const EditCase& c = GetParam();
  WriteBinaryFile(WorkPath(), c.work);
  auto edit = Edit(c.typed, true);
  ASSERT_TRUE(edit->WaitForExit());
  EXPECT_EQ(edit->ExitCode(), 0) << edit->Describe();
  EXPECT_EQ(ReadBinaryFile(SeenPath()), ShiftJisToUtf8(WithoutCr(c.work))) << "what the editor was given";
  EXPECT_EQ(ReadBinaryFile(WorkPath()), c.after);
  EXPECT_EQ(FileNames(dir_, "tqedit"), std::vector<std::string>{}) << "no copy is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EditOnAUtf8Terminal,
    ::testing::Values(
        EditCase{"UnchangedStaysByteForByte", kSubject + "\r\n" + kSoHyo + "\r\n", std::nullopt,
                 kSubject + "\r\n" + kSoHyo + "\r\n"},
        EditCase{"NoLineEndAfterTheLastLineStaysSo", "abc\r\n" + kSoHyo, std::nullopt, "abc\r\n" + kSoHyo},
        EditCase{"NewTextGetsCrLf", "", ShiftJisToUtf8(kLine1 + "\n" + kLine2 + "\n"),
                 kLine1 + "\r\n" + kLine2 + "\r\n"},
        EditCase{"TypedCrLfStaysOne", kLine1 + "\r\n", ShiftJisToUtf8(kLine1 + "\r\n" + kSoHyo + "\r\n"),
                 kLine1 + "\r\n" + kSoHyo + "\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Wrappers, OutsideAUtf8LocaleTheEditorGetsTheWorkFileAsItStands) {
  const std::string work = kSubject + "\r\n" + kSoHyo + "\r\n";
  WriteBinaryFile(WorkPath(), work);
  auto edit = Edit(std::nullopt, false);
  ASSERT_TRUE(edit->WaitForExit());
  EXPECT_EQ(edit->ExitCode(), 0) << edit->Describe();
  EXPECT_EQ(ReadBinaryFile(SeenPath()), work);
  EXPECT_EQ(ReadBinaryFile(WorkPath()), work);
}

// Outside a UTF-8 locale the editor writes the work file itself: what it
// writes gets CR LF line ends, a CR LF stays one, and the text's end stays
// as it is.
class EditOnAShiftJisTerminal : public Wrappers, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditOnAShiftJisTerminal, LineEndsWithoutCrGetOne) {
  const EditCase& c = GetParam();
  WriteBinaryFile(WorkPath(), c.work);
  chmod(WorkPath().c_str(), 0640);
  auto edit = Edit(c.typed, false);
  ASSERT_TRUE(edit->WaitForExit());
  EXPECT_EQ(edit->ExitCode(), 0) << edit->Describe();
  EXPECT_EQ(ReadBinaryFile(WorkPath()), c.after);
  struct stat info {};
  ASSERT_EQ(stat(WorkPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u) << "the work file keeps its mode";
  EXPECT_EQ(FileNames(dir_, "tqedit"), std::vector<std::string>{}) << "no copy is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EditOnAShiftJisTerminal,
    ::testing::Values(
        EditCase{"NewTextWithLfGetsCrLf", "", kLine1 + "\n" + kSoHyo + "\n", kLine1 + "\r\n" + kSoHyo + "\r\n"},
        EditCase{"ALastLineWithoutLineEndStaysSo", "", kLine1 + "\n" + kSoHyo, kLine1 + "\r\n" + kSoHyo},
        EditCase{"MixedLineEnds", "", kLine1 + "\r\n" + kLine2 + "\n\n" + kSoHyo + "\r\n",
                 kLine1 + "\r\n" + kLine2 + "\r\n\r\n" + kSoHyo + "\r\n"},
        EditCase{"CrLfStaysByteForByte", kSubject + "\r\n", std::nullopt, kSubject + "\r\n"},
        EditCase{"ACrBeforeCrLfStays", "", "a\r\r\nb\r", "a\r\r\nb\r"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Wrappers, ACharacterNotInCodePage932EmptiesTheWorkFileAndKeepsTheText) {
  WriteBinaryFile(WorkPath(), kSubject + "\r\n");
  auto edit = Edit(kNotCp932, true);
  ASSERT_TRUE(edit->WaitForText(kGoOn));
  edit->Type("\r");
  ASSERT_TRUE(edit->WaitForExit());
  EXPECT_NE(edit->ExitCode(), 0) << edit->Describe();

  EXPECT_EQ(ReadBinaryFile(WorkPath()), "") << "nothing half-converted is sent";
  std::vector<std::string> kept = FileNames(dir_, "tqedit-kept-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadBinaryFile(dir_ + "/" + kept[0]), kNotCp932);
  EXPECT_NE(edit->RawLog().find(dir_ + "/" + kept[0]), std::string::npos) << "the kept file is named\n"
                                                                           << edit->Describe();
  EXPECT_NE(edit->RawLog().find("'\xf0\x9f\x98\x80'"), std::string::npos) << "the character is named\n"
                                                                           << edit->Describe();
  EXPECT_EQ(FileNames(dir_, "tqedit."), std::vector<std::string>{});
}

TEST_F(Wrappers, TextsKeptInTheSameSecondAreAllKept) {
  // A clock that stands still.
  fs::create_directories(dir_ + "/bin");
  WriteBinaryFile(dir_ + "/bin/date", "#!/bin/sh\necho 20260101-120000\n");
  chmod((dir_ + "/bin/date").c_str(), 0700);
  const std::string path = "PATH=" + dir_ + "/bin:" + EnvironmentValue(BaseEnvironment(true), "PATH");

  std::vector<std::string> texts = {"first " + kNotCp932, "second " + kNotCp932};
  for (const std::string& text : texts) {
    auto edit = Edit(text, true, {path});
    ASSERT_TRUE(edit->WaitForText(kGoOn));
    edit->Type("\r");
    ASSERT_TRUE(edit->WaitForExit());
  }
  std::vector<std::string> kept = FileNames(dir_, "tqedit-kept-");
  ASSERT_EQ(kept.size(), 2u);
  std::vector<std::string> contents = {ReadBinaryFile(dir_ + "/" + kept[0]), ReadBinaryFile(dir_ + "/" + kept[1])};
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, texts);
}

TEST_F(Wrappers, AFileThatIsNotCodePage932IsEditedWholeAsItStands) {
  // 0x80 is no character of code page 932; the text after it must not be
  // lost.
  const std::string work = kSubject + "\r\n" + "bad \x80 byte\r\n" + kSoHyo + "\r\n";
  WriteBinaryFile(WorkPath(), work);
  auto edit = Edit(std::nullopt, true);
  ASSERT_TRUE(edit->WaitForExit());
  EXPECT_EQ(edit->ExitCode(), 0) << edit->Describe();
  EXPECT_EQ(ReadBinaryFile(SeenPath()), work) << "the editor gets every byte";
  EXPECT_EQ(ReadBinaryFile(WorkPath()), work);
  EXPECT_NE(edit->RawLog().find("editing it unchanged"), std::string::npos) << edit->Describe();

  // What the editor writes is what the work file holds, its lines with CR LF.
  const std::string typed = work + "added\r\n";
  edit = Edit(typed + "more\n", true);
  ASSERT_TRUE(edit->WaitForExit());
  EXPECT_EQ(edit->ExitCode(), 0) << edit->Describe();
  EXPECT_EQ(ReadBinaryFile(WorkPath()), typed + "more\r\n");
  EXPECT_EQ(FileNames(dir_, "tqedit"), std::vector<std::string>{}) << "no copy is left behind";
}

// Names that the tools inside the wrappers would take for options or for
// standard input.
const char* const kOptionLikeNames[] = {"-w8", "-", "--", "-n"};

TEST_F(Wrappers, AWorkFileWhoseNameLooksLikeAnOptionIsEditedAsAFile) {
  const std::string work = kSubject + "\r\n" + kSoHyo + "\r\n";
  for (const char* name : kOptionLikeNames) {
    for (bool utf8 : {true, false}) {
      SCOPED_TRACE(std::string(name) + (utf8 ? " on a UTF-8 terminal" : " on a C terminal"));
      const std::string path = dir_ + "/" + name;
      WriteBinaryFile(path, work);
      // The user adds a line.
      const std::string typed = utf8 ? ShiftJisToUtf8(WithoutCr(work) + kLine1 + "\n") : work + kLine1 + "\r\n";
      auto edit = Edit(typed, utf8, {}, name);
      ASSERT_TRUE(edit->WaitForExit());
      EXPECT_EQ(edit->ExitCode(), 0) << edit->Describe();
      EXPECT_EQ(ReadBinaryFile(SeenPath()), utf8 ? ShiftJisToUtf8(WithoutCr(work)) : work)
          << "what the editor was given";
      EXPECT_EQ(ReadBinaryFile(path), work + kLine1 + "\r\n");
      EXPECT_EQ(FileNames(dir_, "tqedit"), std::vector<std::string>{});
      fs::remove(path);
    }
  }
}

TEST_F(Wrappers, AnEditorWhosePathHoldsABlankRuns) {
  fs::create_directories(dir_ + "/my editor");
  fs::copy_file(dir_ + "/editor.sh", dir_ + "/my editor/editor.sh");
  const std::string work = kSubject + "\r\n";
  // The setting names the program, or is a command text for the shell.
  for (const std::string& setting : {dir_ + "/my editor/editor.sh", "sh '" + dir_ + "/my editor/editor.sh'"}) {
    for (bool utf8 : {true, false}) {
      SCOPED_TRACE(setting + (utf8 ? " on a UTF-8 terminal" : " on a C terminal"));
      WriteBinaryFile(WorkPath(), work);
      fs::remove(SeenPath());
      auto edit = Edit(utf8 ? ShiftJisToUtf8(kLine2 + "\n") : kLine2 + "\r\n", utf8, {}, "", setting);
      ASSERT_TRUE(edit->WaitForExit());
      EXPECT_EQ(edit->ExitCode(), 0) << edit->Describe();
      EXPECT_EQ(ReadBinaryFile(SeenPath()), utf8 ? ShiftJisToUtf8(WithoutCr(work)) : work);
      EXPECT_EQ(ReadBinaryFile(WorkPath()), kLine2 + "\r\n");
    }
  }
}

// The user's editor or pager setting is passed over only when it would run
// the wrapper itself: a program of that very name, or the wrapper's own file
// under another name.  A program whose name merely contains the wrapper's is
// the user's choice.  The stand-ins each write their own name down.
struct SettingCase {
  const char* name;
  const char* wrapper;  // "tqedit" or "tqpage"
  // The setting: {dir} is the test's directory, {wrapper} this tree's
  // wrapper; a stand-in program is made at the path `stand_in` (under the
  // directory) unless it is empty.
  std::string setting;
  std::string stand_in;
  // The program that runs: the stand-in's name, or "fallback".
  std::string runs;
};
void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.name; }

class UsersProgram : public Wrappers, public ::testing::WithParamInterface<SettingCase> {};

std::string Expand(std::string text, const std::string& dir, const std::string& wrapper) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{dir}", dir}, {"{wrapper}", wrapper}}) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

TEST_P(UsersProgram, IsPassedOverOnlyWhenItIsTheWrapperItself) {
  const SettingCase& c = GetParam();
  const std::string wrapper = SourceRoot() + "/tools/" + c.wrapper;
  constexpr char kNamed[] = "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" >>\"$WHO\"\nexit 0\n";
  // The programs the wrapper falls back on, first on PATH.
  fs::create_directories(dir_ + "/fallback");
  for (const char* fallback : {"nano", "vi", "less", "more"}) {
    WriteBinaryFile(dir_ + "/fallback/" + fallback, "#!/bin/sh\necho fallback >>\"$WHO\"\nexit 0\n");
    chmod((dir_ + "/fallback/" + fallback).c_str(), 0700);
  }
  if (!c.stand_in.empty()) {
    const std::string path = dir_ + "/" + c.stand_in;
    fs::create_directories(fs::path(path).parent_path());
    WriteBinaryFile(path, kNamed);
    chmod(path.c_str(), 0700);
  }
  // A link of another name to the wrapper.
  fs::create_symlink(wrapper, dir_ + "/my-editor");
  const std::string setting = Expand(c.setting, dir_, wrapper);
  const std::string variable = std::string(c.wrapper) == "tqedit" ? "TQ_EDITOR=" : "TQ_PAGER=";
  WriteBinaryFile(WorkPath(), kSubject + "\r\n");
  fs::create_directories(dir_ + "/tmp");
  PtySession run({.argv = {wrapper, WorkPath()},
                  .environment = {variable + setting, "WHO=" + dir_ + "/who", "TMPDIR=" + dir_ + "/tmp",
                                  "PATH=" + dir_ + "/fallback:" + EnvironmentValue(BaseEnvironment(true), "PATH")},
                  .working_directory = dir_,
                  .utf8 = true});
  ASSERT_TRUE(run.WaitForExit());
  EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
  EXPECT_EQ(ReadBinaryFile(dir_ + "/who"), c.runs + "\n") << setting << "\n" << run.Describe();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UsersProgram,
    ::testing::Values(
        SettingCase{"EditorWhoseNameContainsTqedit", "tqedit", "{dir}/opt/mytqeditor", "opt/mytqeditor", "mytqeditor"},
        SettingCase{"EditorNamedTqeditOld", "tqedit", "{dir}/bin/tqedit-old -n", "bin/tqedit-old", "tqedit-old"},
        SettingCase{"AnotherTqeditOnItsPath", "tqedit", "{dir}/usr/bin/tqedit", "usr/bin/tqedit", "fallback"},
        SettingCase{"TqeditInTheWorkingDirectory", "tqedit", "./tqedit", "tqedit", "fallback"},
        SettingCase{"ALinkToTqedit", "tqedit", "{dir}/my-editor", "", "fallback"},
        SettingCase{"ACommandTextRunningTqedit", "tqedit", "sh '{wrapper}'", "", "fallback"},
        SettingCase{"PagerWhoseNameContainsTqpage", "tqpage", "{dir}/opt/mytqpager", "opt/mytqpager", "mytqpager"},
        SettingCase{"PagerNamedTqpageOld", "tqpage", "{dir}/bin/tqpage-old", "bin/tqpage-old", "tqpage-old"},
        SettingCase{"AnotherTqpageOnItsPath", "tqpage", "{dir}/usr/bin/tqpage", "usr/bin/tqpage", "fallback"},
        SettingCase{"ALinkToTqpage", "tqpage", "{dir}/my-editor", "", "fallback"}),
    [](const auto& info) { return std::string(info.param.name); });

// The break key while the editor runs is the editor's: the text is taken
// back as usual.  A kill keeps what the editor wrote and says where.
TEST_F(Wrappers, ASignalWhileTheEditorRunsLosesNothingTyped) {
  // The stand-in writes the text, then the signal reaches the wrapper.
  WriteBinaryFile(dir_ + "/signalling.sh",
                  "#!/bin/sh\ncat -- \"$REPLACE\" >\"$1\" || exit 1\nkill -\"$SIGNAL\" \"$PPID\"\nsleep 0.2\nexit 0\n");
  chmod((dir_ + "/signalling.sh").c_str(), 0700);
  const std::string typed = ShiftJisToUtf8(kLine1 + "\n");

  WriteBinaryFile(WorkPath(), "");
  auto edit = Edit(typed, true, {"SIGNAL=INT"}, "", dir_ + "/signalling.sh");
  ASSERT_TRUE(edit->WaitForExit());
  EXPECT_EQ(edit->ExitCode(), 0) << edit->Describe();
  EXPECT_EQ(ReadBinaryFile(WorkPath()), kLine1 + "\r\n");
  EXPECT_EQ(FileNames(dir_, "tqedit"), std::vector<std::string>{});

  edit = Edit(typed, true, {"SIGNAL=TERM"}, "", dir_ + "/signalling.sh");
  ASSERT_TRUE(edit->WaitForExit());
  EXPECT_NE(edit->ExitCode(), 0) << edit->Describe();
  std::vector<std::string> kept = FileNames(dir_, "tqedit-kept-");
  ASSERT_EQ(kept.size(), 1u) << edit->Describe();
  EXPECT_EQ(ReadBinaryFile(dir_ + "/" + kept[0]), typed);
  EXPECT_NE(edit->RawLog().find(dir_ + "/" + kept[0]), std::string::npos) << edit->Describe();
  EXPECT_EQ(FileNames(dir_, "tqedit."), std::vector<std::string>{});
}

// tqpage shows a mail through the pager stand-in, which logs what it got.
class Page : public Wrappers, public ::testing::WithParamInterface<bool> {};

TEST_P(Page, ThePagerSeesTheTextInTheTerminalsCharacterSetAndTheFileStays) {
  const bool utf8 = GetParam();
  const std::string mail = kSubject + "\r\n" + kSoHyo + "\r\n" + kLine1;
  const std::string file = dir_ + "/TP000001";
  WriteBinaryFile(file, mail);
  fs::create_directories(dir_ + "/tmp");
  PtySession page({.argv = {SourceRoot() + "/tools/tqpage", file},
                   .environment = {"TQ_PAGER=" + FixturePath("fake_pager.sh"),
                                   std::string(kPagerLogVariable) + "=" + dir_ + "/pager.log", "TMPDIR=" + dir_ + "/tmp"},
                   .working_directory = dir_,
                   .utf8 = utf8});
  ASSERT_TRUE(page.WaitForExit());
  EXPECT_EQ(page.ExitCode(), 0) << page.Describe();
  EXPECT_EQ(ReadBinaryFile(dir_ + "/pager.log"), utf8 ? ShiftJisToUtf8(WithoutCr(mail)) : mail);
  EXPECT_EQ(ReadBinaryFile(file), mail);
  EXPECT_EQ(FileNames(dir_ + "/tmp"), std::vector<std::string>{}) << "the converted copy is removed";
}

// tqpage on a file, through the pager setting `pager`, on a UTF-8 or a C
// terminal; the pager stand-in logs what it was given.
std::unique_ptr<PtySession> ShowPage(const std::string& dir, const std::string& file, const std::string& pager,
                                     bool utf8) {
  fs::create_directories(dir + "/tmp");
  return std::make_unique<PtySession>(
      PtyOptions{.argv = {SourceRoot() + "/tools/tqpage", file},
                 .environment = {"TQ_PAGER=" + pager, std::string(kPagerLogVariable) + "=" + dir + "/pager.log",
                                 "TMPDIR=" + dir + "/tmp"},
                 .working_directory = dir,
                 .utf8 = utf8});
}

TEST_P(Page, AFileWhoseNameLooksLikeAnOptionIsShown) {
  const bool utf8 = GetParam();
  const std::string mail = kSubject + "\r\n" + kSoHyo + "\r\n";
  for (const char* name : kOptionLikeNames) {
    SCOPED_TRACE(name);
    WriteBinaryFile(dir_ + "/" + name, mail);
    fs::remove(dir_ + "/pager.log");
    auto page = ShowPage(dir_, name, FixturePath("fake_pager.sh"), utf8);
    ASSERT_TRUE(page->WaitForExit());
    EXPECT_EQ(page->ExitCode(), 0) << page->Describe();
    EXPECT_EQ(ReadBinaryFile(dir_ + "/pager.log"), utf8 ? ShiftJisToUtf8(WithoutCr(mail)) : mail);
    EXPECT_EQ(ReadBinaryFile(dir_ + "/" + name), mail);
  }
}

TEST_P(Page, APagerWhosePathHoldsABlankRuns) {
  const bool utf8 = GetParam();
  fs::create_directories(dir_ + "/my pager");
  fs::copy_file(FixturePath("fake_pager.sh"), dir_ + "/my pager/pager.sh");
  const std::string mail = kSubject + "\r\n";
  WriteBinaryFile(dir_ + "/TP000001", mail);
  for (const std::string& setting : {dir_ + "/my pager/pager.sh", "sh '" + dir_ + "/my pager/pager.sh'"}) {
    SCOPED_TRACE(setting);
    fs::remove(dir_ + "/pager.log");
    auto page = ShowPage(dir_, dir_ + "/TP000001", setting, utf8);
    ASSERT_TRUE(page->WaitForExit());
    EXPECT_EQ(page->ExitCode(), 0) << page->Describe();
    EXPECT_EQ(ReadBinaryFile(dir_ + "/pager.log"), utf8 ? ShiftJisToUtf8(WithoutCr(mail)) : mail);
  }
}

// A mail that would retitle the window (OSC 0 ... BEL), recolour and clear
// the screen, ring the bell and move the cursor back over its own text.
const std::string kHostileMail = kSubject + "\x1b]0;pwned\x07\r\n" +    //
                                 "\x1b[31;41m" + kSoHyo + "\x1b[0m\x1b[2J\r\n" +  //
                                 "a\x07" "b\x01" "c\x7f" "d\te\rf\x1c\x00g\r\n"s + kLine1;
// What the pager is to show of it, line ends aside.
const std::vector<std::string> kHostileShown = {kSubject + "^[]0;pwned^G", "^[[31;41m" + kSoHyo + "^[[0m^[[2J",
                                                "a^Gb^Ac^?d\te^Mf^\\^@g", kLine1};

std::string ShownText(bool utf8) {
  std::string text;
  for (size_t i = 0; i < kHostileShown.size(); ++i) {
    text += utf8 ? ShiftJisToUtf8(kHostileShown[i]) : kHostileShown[i];
    if (i + 1 < kHostileShown.size()) text += utf8 ? "\n" : "\r\n";
  }
  return text;
}

TEST_P(Page, ControlCharactersReachThePagerInCaretNotation) {
  const bool utf8 = GetParam();
  WriteBinaryFile(dir_ + "/TP000001", kHostileMail);
  auto page = ShowPage(dir_, dir_ + "/TP000001", FixturePath("fake_pager.sh"), utf8);
  ASSERT_TRUE(page->WaitForExit());
  EXPECT_EQ(page->ExitCode(), 0) << page->Describe();
  EXPECT_EQ(ReadBinaryFile(dir_ + "/pager.log"), ShownText(utf8));
  EXPECT_EQ(ReadBinaryFile(dir_ + "/TP000001"), kHostileMail) << "the mail itself is not changed";
}

// The pagers that pass a file's bytes to the terminal: none of the mail's
// sequences reaches it, and its Japanese text shows as it is.
TEST_P(Page, NoPagerHandsTheMailsEscapeSequencesToTheTerminal) {
  const bool utf8 = GetParam();
  WriteBinaryFile(dir_ + "/TP000001", kHostileMail);
  for (const char* pager : {"cat", "more"}) {
    SCOPED_TRACE(pager);
    auto page = ShowPage(dir_, dir_ + "/TP000001", pager, utf8);
    if (std::string(pager) == "more") {
      // more pads the screen and waits at the end of the file.
      ASSERT_TRUE(page->WaitForText("(END)"));
      page->Type("q");
    }
    ASSERT_TRUE(page->WaitForExit());
    EXPECT_EQ(page->ExitCode(), 0) << page->Describe();
    const std::string& shown = page->RawLog();
    for (const std::string sequence : {"\x1b]", "\x1b[31;41m", "\x1b[2J", "\x07", "\x01", "\x7f", "\x1c"}) {
      EXPECT_EQ(shown.find(sequence), std::string::npos) << page->Describe();
    }
    for (const std::string& line : kHostileShown) {
      EXPECT_NE(shown.find(utf8 ? ShiftJisToUtf8(line) : line), std::string::npos) << page->Describe();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, Page, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Utf8" : "C"); });

}  // namespace
}  // namespace tq::harness
