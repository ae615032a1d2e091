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
#include "tests/harness/process.h"
#include "tests/harness/pty_session.h"
#include "tests/harness/station_lan.h"

namespace tq::harness {
namespace {

namespace fs = std::filesystem;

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
    std::string pattern = "/tmp/tqwrap-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    WriteBinaryFile(dir_ + "/editor.sh", kEditorScript);
    chmod((dir_ + "/editor.sh").c_str(), 0700);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "the wrappers' files are kept in " << dir_ << "\n";
      return;
    }
    fs::remove_all(dir_);
  }

  // tqedit on the work file, the user's editor typing `typed` (nothing when
  // empty); ends with the wrapper's exit status.
  std::unique_ptr<PtySession> Edit(std::optional<std::string> typed, bool utf8,
                                   std::vector<std::string> environment = {}) {
    environment.push_back("TQ_EDITOR=" + dir_ + "/editor.sh");
    environment.push_back("SEEN=" + SeenPath());
    if (typed) {
      WriteBinaryFile(dir_ + "/typed.txt", *typed);
      environment.push_back("REPLACE=" + dir_ + "/typed.txt");
    }
    return std::make_unique<PtySession>(PtyOptions{.argv = {SourceRoot() + "/tools/tqedit", WorkPath()},
                                                   .environment = environment,
                                                   .working_directory = dir_,
                                                   .utf8 = utf8});
  }

  std::string WorkPath() const { return dir_ + "/ED000001"; }
  std::string SeenPath() const { return dir_ + "/seen.txt"; }

  std::string dir_;
};

struct EditCase {
  const char* name;
  std::string work;                  // the work file before, Shift-JIS
  std::optional<std::string> typed;  // what the user's editor writes, UTF-8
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

INSTANTIATE_TEST_SUITE_P(Locales, Page, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Utf8" : "C"); });

}  // namespace
}  // namespace tq::harness
