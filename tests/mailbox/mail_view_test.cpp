#include "mailbox/mail_view.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "config/machine_table.h"
#include "mailbox/mailbox_scan.h"
#include "tests/mailbox/mailbox_files.h"
#include "tests/mailbox/own_machine.h"
#include "tests/mailbox/screen_model.h"
#include "tests/support/fake_commands.h"
#include "tests/support/fake_console.h"
#include "tests/support/program_exit_guard.h"
#include "tests/support/scratch_dir.h"
#include "wire/mail_name.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::FakeCommands;
using testing::MailBytes;
using testing::ReadWholeFile;
using testing::ScreenModel;
using testing::Stamp;
using testing::WriteWholeFile;

// "何かキーを押して下さい。"
const std::string kPressAnyKey =
    "\x89\xbd\x82\xa9\x83L\x81[\x82\xf0\x89\x9f\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81" "B";
// "番号+ﾘﾀｰﾝｷｰ : ﾒｰﾙを見る　N : 次の頁　B : 前の頁　Q : 終了"
const std::string kListPrompt =
    "\x94\xd4\x8d\x86+\xd8\xc0\xb0\xdd\xb7\xb0 : \xd2\xb0\xd9\x82\xf0\x8c\xa9\x82\xe9\x81@N : \x8e\x9f\x82\xcc"
    "\x95\xc5\x81@B : \x91O\x82\xcc\x95\xc5\x81@Q : \x8fI\x97\xb9";
// "読んだメールをセーブしますか？(y/n)[Y]"
const std::string kKeepQuestion =
    "\x93\xc7\x82\xf1\x82\xbe\x83\x81\x81[\x83\x8b\x82\xf0\x83Z\x81[\x83u\x82\xb5\x82\xdc\x82\xb7\x82\xa9\x81H"
    "(y/n)[Y]";
// "ページャのコマンド行が長すぎます。何かキーを押して下さい。"
const std::string kPagerLineTooLong =
    "\x83y\x81[\x83W\x83\x83\x82\xcc\x83R\x83}\x83\x93\x83h\x8ds\x82\xaa\x92\xb7\x82\xb7\x82\xac\x82\xdc\x82\xb7"
    "\x81" "B" + kPressAnyKey;
// " 書き込みエラーのため中断します。何かキーを押して下さい。"
const std::string kWriteFailed =
    " \x8f\x91\x82\xab\x8d\x9e\x82\xdd\x83\x47\x83\x89\x81\x5b\x82\xcc\x82\xbd\x82\xdf\x92\x86\x92\x66\x82\xb5"
    "\x82\xdc\x82\xb7\x81\x42" + kPressAnyKey;
// "メールの読み出しに失敗しました。何かキーを押して下さい。"
const std::string kMailUnreadable =
    "\x83\x81\x81[\x83\x8b\x82\xcc\x93\xc7\x82\xdd\x8fo\x82\xb5\x82\xc9\x8e\xb8\x94s\x82\xb5\x82\xdc\x82\xb5\x82\xbd"
    "\x81" "B" + kPressAnyKey;

// The same mode values go to ShowMailView and ScanMailbox. The unread view sets two bits, and a
// kept mail must match neither of them.
constexpr uint16_t kUnreadView = ScanUnread | ScanNew;
constexpr uint16_t kSavedView = ScanSaved;

std::string MailName(unsigned number) { return MailFileName(number); }

// A directory is read in no fixed order; the set makes the names comparable.
std::set<std::string> Names(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// The search moves on by one byte after a hit, so overlapping hits count too: "aa" is found twice
// in "aaa".
size_t Occurrences(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// The list numbers on rows 1 to 22; each must stand on its own row of the page.
std::vector<int> ShownNumbers(const ScreenModel& screen) {
  std::vector<int> numbers;
  for (int row = 1; row <= 22; ++row) {
    std::string line = screen.Row(row);
    if (line.empty()) continue;
    int number = std::atoi(line.substr(0, 3).c_str());
    // Numbers run on across pages while rows start again at 1: number 23 gives (23 - 1) % 22 + 1 =
    // row 1, number 44 gives row 22.
    EXPECT_EQ((number - 1) % 22 + 1, row) << "list line " << number << " on row " << row;
    numbers.push_back(number);
  }
  return numbers;
}

// Both ends are included, and a first above last gives an empty list.
std::vector<int> Range(int first, int last) {
  std::vector<int> numbers;
  for (int n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

class MailViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box_.Made());
    ASSERT_TRUE(work_.Made());
    testing::SetOwnMachine(0, "HOST", box_.ProgramPath());
    // Machine 3 is the sender AddMails writes, so its name has to be defined for the list to show
    // it.
    testing::DefineMachine(3, "PC03", "\\\\pc03\\mail\\");
    // PagerCommand is a global pointer. SetPager aims it at a member of this fixture, so TearDown
    // must put the old value back before that member is gone.
    saved_pager_ = PagerCommand;
    SetPager("tqpage");
    LastCheckStamp = {};
    // The copy must be read while the pager runs, because the program removes it afterwards.
    pager_.OnRun([this](const std::string& line) {
      shown_.push_back(ReadWholeFile(work_ / FakeCommands::FileArgument(line)));
      return int16_t{0};
    });
  }
  void TearDown() override { PagerCommand = saved_pager_; }

  // string::copy writes no NUL. Filling the buffer first and copying at most size - 1 bytes keeps
  // the text terminated; a longer command is cut.
  void SetPager(const std::string& command) {
    pager_text_.fill('\0');
    command.copy(pager_text_.data(), pager_text_.size() - 1);
    PagerCommand = &pager_text_;
  }
  fs::path At(const std::string& name) const { return box_ / name; }
  // Mail i starts with the line "mail i", so a test can tell from a screen row which file it
  // shows. The stamps are all equal.
  void AddMails(unsigned count, uint8_t read_flag = 0) {
    for (unsigned i = 0; i < count; ++i) {
      testing::WriteMail(At(MailName(i)), read_flag, Stamp(2024, 3, 15, 13, 45), 3,
                         "mail " + std::to_string(i) + "\r\nsecond line\r\n");
    }
  }
  void EmptyMailbox() {
    for (const auto& name : Names(box_.path())) {
      // A case may have left a read-only mail behind; the owner's rights are given back before it
      // is removed.
      fs::permissions(At(name), fs::perms::owner_all, fs::perm_options::add);
      fs::remove(At(name));
    }
  }
  testing::ScratchDir box_;
  testing::ScratchDir work_;
  // Declared after work_ because members are built in the order of their declaration and this one
  // needs its path. The pager's copies land here and not in the mailbox.
  testing::CurrentDirectoryChange cwd_{work_.path()};
  testing::FakeConsole console_;
  FakeCommands pager_;
  testing::ProgramExitGuard exit_guard_;
  CommandText pager_text_{};
  CommandText* saved_pager_ = nullptr;
  std::vector<std::string> shown_;
};

TEST_F(MailViewTest, AnEmptyViewSaysSoAndWaitsForOneKey) {
  struct Case {
    uint16_t mode;
    uint8_t present_flag;  // a mail of the other kind lies in the mailbox
  };
  // The mailbox is not empty in either case: a saved mail lies there for the unread view and an
  // unread one for the saved view, so the message must come from the view's own choice.
  for (const Case& c : {Case{kUnreadView, 1}, Case{kSavedView, 0}}) {
    EmptyMailbox();
    AddMails(1, c.present_flag);
    console_.ClearOutput();
    console_.Type("x");
    ShowMailView(c.mode);
    EXPECT_EQ(console_.Output(), "\x1b[2J\x1b[1;58H    You have no mail !\x1b[24;1H" + kPressAnyKey) << c.mode;
    // The single key typed must have been used up by the wait.
    EXPECT_EQ(console_.KeysLeft(), 0u);
  }
}

// keys and pages have the same length: pages[i] stands on the screen at the moment keys[i] is
// typed.
struct PagingCase {
  unsigned mails;
  std::vector<std::string> keys;          // typed each time the list waits
  std::vector<std::vector<int>> pages;    // the list shown before each group
};

TEST_F(MailViewTest, PagesOf22WithNextAndBack) {
  // 22 mails fill one page exactly, so N must not open an empty second one; 45 make pages of 22,
  // 22 and 1. In "1N" the letter acts without Enter and the digit before it is dropped.
  const std::vector<PagingCase> cases = {
      {22, {"N", "B", "Q"}, {Range(1, 22), Range(1, 22), Range(1, 22)}},
      {23, {"N", "B", "Q"}, {Range(1, 22), {23}, Range(1, 22)}},
      {23, {"1N", "Q"}, {Range(1, 22), {23}}},
      {45, {"N", "N", "B", "B", "Q"}, {Range(1, 22), Range(23, 44), {45}, Range(23, 44), Range(1, 22)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mails);
    EmptyMailbox();
    AddMails(c.mails);
    console_.ClearOutput();
    std::vector<ScreenModel> screens;
    size_t next = 0;
    // Runs whenever the list waits with no key left, which is the moment when the page is
    // complete. The screen is rebuilt from the whole output so far.
    console_.OnIdle([&] {
      screens.emplace_back(console_.Output());
      if (next < c.keys.size()) console_.Type(c.keys[next++]);
    });
    EXPECT_EQ(ShowMailView(kUnreadView), 'Q');
    // Stops here on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(screens.size(), c.pages.size());
    for (size_t i = 0; i < screens.size(); ++i) {
      EXPECT_EQ(ShownNumbers(screens[i]), c.pages[i]) << "before keys " << i;
      EXPECT_EQ(screens[i].Row(23), kListPrompt);
      EXPECT_EQ(screens[i].CursorRow(), 23);
      EXPECT_EQ(screens[i].CursorColumn(), 59);
    }
    EXPECT_TRUE(pager_.Lines().empty());
  }
  // N and B that cannot move do not clear the screen either.
  EmptyMailbox();
  AddMails(22);
  console_.ClearOutput();
  // The handler holds references to variables of the loop above that no longer exist, so it has to
  // be dropped before the next wait.
  console_.OnIdle(nullptr);
  console_.Type("NBbnQ");
  ShowMailView(kUnreadView);
  // The one clear is the first drawing of the list. Keys are taken in upper and lower case.
  EXPECT_EQ(ScreenModel(console_.Output()).Clears(), 1);
}

TEST_F(MailViewTest, ListLineShowsSenderSentStampSizeAndFirstLine) {
  testing::DefineMachine(15, "LONGNAME", "\\\\pc15\\");
  const std::string a30(30, 'a');
  // "あ" is 0x82 0xA0: a first line of "A" and 15 of them ends before the
  // 15th, which does not fit; a blank stands in its first byte's place.
  std::string wide = "A";
  for (int i = 0; i < 15; ++i) wide += "\x82\xa0";
  struct Case {
    const char* what;
    uint8_t sender;
    PackedStamp stamp;
    std::string text;
    std::string line;  // the bytes written after the cursor is put on row 1
  };
  // The size includes the 7 header bytes: 100 bytes of text show as 107, an empty text as 7. The
  // last column is 30 bytes wide, so "Hello" with its CR LF takes 7 and is followed by 23 blanks.
  // The double-byte text has 1 + 30 + 2 bytes and shows as 40; its first 29 bytes fit whole, and
  // one blank fills the column.
  const std::vector<Case> cases = {
      {"size with header, first line cut at 30", 3, Stamp(2024, 3, 15, 13, 45, 30), std::string(100, 'a'),
       "  1 PC03     24-03-15 13:45    107Bytes " + a30},
      {"short first line brings its CR LF", 3, Stamp(2024, 3, 15, 13, 45), "Hello\r\nsecond\r\n",
       "  1 PC03     24-03-15 13:45     22Bytes Hello\r\n" + std::string(23, ' ')},
      {"year 2000", 15, Stamp(2000, 1, 2, 3, 4), "x\r\n", "  1 LONGNAME 00-01-02 03:04     10Bytes x\r\n" +
                                                               std::string(27, ' ')},
      {"year 1999", 3, Stamp(1999, 12, 31, 23, 59, 58), "x", "  1 PC03     99-12-31 23:59      8Bytes x" +
                                                                 std::string(29, ' ')},
      {"empty text", 3, Stamp(2024, 3, 15, 13, 45), "", "  1 PC03     24-03-15 13:45      7Bytes " +
                                                            std::string(30, ' ')},
      {"undefined sender", 12, Stamp(2024, 3, 15, 13, 45), "x", "  1 #12      24-03-15 13:45      8Bytes x" +
                                                                    std::string(29, ' ')},
      {"sender beyond the table", 200, Stamp(2024, 3, 15, 13, 45), "x",
       "  1 #200     24-03-15 13:45      8Bytes x" + std::string(29, ' ')},
      {"a double-byte character that does not fit", 3, Stamp(2024, 3, 15, 13, 45), wide + "\r\n",
       "  1 PC03     24-03-15 13:45     40Bytes " + wide.substr(0, 29) + " "},
  };
  for (const auto& c : cases) {
    EmptyMailbox();
    testing::WriteMail(At("MLBOXFIL.01F"), 0, c.stamp, c.sender, c.text);
    console_.ClearOutput();
    console_.Type("Q");
    ShowMailView(kUnreadView);
    // The raw bytes are compared and not a screen model, because the CR LF inside the line would
    // move the model's cursor and be lost.
    const std::string& out = console_.DirectOutput();
    size_t start = out.find("\x1b[1;1H");
    ASSERT_NE(start, std::string::npos) << c.what;
    // Skips the 6 bytes of the cursor sequence; the line then runs up to the next escape.
    start += 6;
    EXPECT_EQ(out.substr(start, out.find('\x1b', start) - start), c.line) << c.what;
  }
}

TEST_F(MailViewTest, InvalidCommandsOfferTheFieldAgain) {
  AddMails(2);
  // A number out of range, none, a negative one, Enter alone, and the
  // full-width digit 2 whose second byte is "Q".
  console_.Type("0\r3\r-1\rx\r\r\x82QQ");
  EXPECT_EQ(ShowMailView(kUnreadView), 'Q');
  EXPECT_TRUE(pager_.Lines().empty());
  EXPECT_EQ(ScreenModel(console_.Output()).Clears(), 1);
  // Six inputs are refused: 0, 3, -1, x, the empty one and the double-byte character. With the
  // first offer that makes seven, and the single Q typed into the seventh ends the view.
  EXPECT_EQ(Occurrences(console_.DirectOutput(), "\x1b[23;59H   "), 7u);  // the field, blanked each time
  EXPECT_EQ(Names(box_.path()), (std::set<std::string>{MailName(0), MailName(1)}));
}

TEST_F(MailViewTest, TheFieldIsReadAsADecimalNumber) {
  // Leading blanks, a plus sign, leading zeros and trailing letters are all accepted. Answering n
  // deletes the mail that was read, so the missing name tells which one the field picked.
  for (const std::string field : {"2", " 2", "+2", "2x", "02"}) {
    EmptyMailbox();
    AddMails(3);
    console_.Type(field + "\rn\rQ");
    ShowMailView(kUnreadView);
    EXPECT_EQ(Names(box_.path()), (std::set<std::string>{MailName(0), MailName(2)})) << field;
  }
}

TEST_F(MailViewTest, ANumberOnPageTwoReadsThatMailOfTheList) {
  AddMails(23);
  const std::string before = ReadWholeFile(At(MailName(2)));
  // Numbers count from the start of the list and not of the page: 3 typed on page two still means
  // the third mail, which stands on page one. The second Enter accepts the default and keeps the
  // mail.
  console_.Type("N3\r\rQ");
  ShowMailView(kUnreadView);
  ASSERT_EQ(pager_.Lines().size(), 1u);
  const std::string temp_name = FakeCommands::FileArgument(pager_.Lines()[0]);
  EXPECT_EQ(pager_.Lines()[0], "tqpage " + temp_name);
  EXPECT_EQ(temp_name.substr(0, 2), "TP");
  EXPECT_EQ(temp_name.size(), 8u);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0], "mail 2\r\nsecond line\r\n");
  // Now saved, it has left the unread list; the list starts again on page 1.
  std::string expected = before;
  // The second byte of a mail file is its read flag. Stamp, sender and text must come through
  // unchanged.
  expected[1] = 1;
  EXPECT_EQ(ReadWholeFile(At(MailName(2))), expected);
  ScreenModel screen(console_.Output());
  EXPECT_EQ(ShownNumbers(screen), Range(1, 22));
  // With mail 2 gone from the view, the mail behind it moves up one row and takes its number.
  EXPECT_NE(screen.Row(3).find("mail 3"), std::string::npos);
  EXPECT_EQ(MailboxCount, 22);
}

TEST_F(MailViewTest, TheAnswerKeepsOrDeletesTheMail) {
  struct Case {
    uint16_t mode;
    uint8_t read_flag;
    std::string answer;
    bool kept;
    size_t questions;
  };
  // Enter alone counts as yes. Any answer other than y or n, such as x or q, brings the question
  // back, so "x\r\r" asks twice and then keeps the mail.
  const std::vector<Case> cases = {
      {kUnreadView, 0, "\r", true, 1},     {kUnreadView, 0, "y\r", true, 1}, {kUnreadView, 0, "Y\r", true, 1},
      {kUnreadView, 0, "n\r", false, 1},   {kUnreadView, 0, "N\r", false, 1},
      {kUnreadView, 0, "x\r\r", true, 2},  {kUnreadView, 0, "q\rN\r", false, 2},
      {kSavedView, 1, "\r", true, 1},      {kSavedView, 1, "n\r", false, 1},
  };
  // NUL bytes and a line longer than one line read must come through whole.
  const std::string text = std::string("ab\0cd\r\n", 7) + std::string(700, 'L') + "\r\nend";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EmptyMailbox();
    const std::string mail = MailBytes(c.read_flag, Stamp(2023, 4, 5, 6, 7, 8), 3, text);
    WriteWholeFile(At(MailName(0)), mail);
    console_.ClearOutput();
    shown_.clear();
    console_.Type("1\r" + c.answer + "Q");
    ShowMailView(c.mode);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0], text);
    EXPECT_EQ(Occurrences(console_.DirectOutput(), "\x1b[24;1H" + kKeepQuestion), 1u);
    // The text of the question is written once, but the preset Y at column 37 is written again for
    // each try, so this counts how often an answer was awaited.
    EXPECT_EQ(Occurrences(console_.DirectOutput(), "\x1b[24;37HY"), c.questions);
    if (c.kept) {
      std::string expected = mail;
      expected[1] = 1;
      EXPECT_EQ(ReadWholeFile(At(MailName(0))), expected);
      EXPECT_EQ(Names(box_.path()), std::set<std::string>{MailName(0)});
    } else {
      EXPECT_TRUE(Names(box_.path()).empty());
    }
    EXPECT_TRUE(Names(work_.path()).empty()) << "the pager's copy was left behind";
    // A kept mail shows in the saved view, and only there.
    EXPECT_EQ(ScanMailbox(kSavedView, box_.ProgramPath().c_str()), c.kept ? kSavedView : 0);
    EXPECT_EQ(ScanMailbox(kUnreadView, box_.ProgramPath().c_str()), 0);
  }
}

TEST_F(MailViewTest, AKeptMailTakesWhatThePagerLeftInItsFile) {
  AddMails(1);
  pager_.OnRun([this](const std::string& line) {
    fs::path copy = work_ / FakeCommands::FileArgument(line);
    // Stands for a pager that lets the user edit: it adds a line to the copy before it returns.
    WriteWholeFile(copy, ReadWholeFile(copy) + "noted\r\n");
    return int16_t{0};
  });
  console_.Type("1\r\rQ");
  ShowMailView(kUnreadView);
  // The text comes from the copy, while stamp and sender come from the old mail. The size may
  // change, here by the 7 bytes added.
  EXPECT_EQ(ReadWholeFile(At(MailName(0))), MailBytes(1, Stamp(2024, 3, 15, 13, 45), 3,
                                                  "mail 0\r\nsecond line\r\nnoted\r\n"));
}

TEST_F(MailViewTest, KeepingWithoutThePagersCopyLeavesTheMailAsItWas) {
  AddMails(1);
  const std::string before = ReadWholeFile(At(MailName(0)));
  pager_.OnRun([this](const std::string& line) {
    fs::remove(work_ / FakeCommands::FileArgument(line));
    return int16_t{0};
  });
  console_.Type("1\r\r Q");
  ShowMailView(kUnreadView);
  EXPECT_EQ(Occurrences(console_.Output(), "\x1b[24;1H" + kWriteFailed), 1u) << "the failure is said";
  EXPECT_EQ(ReadWholeFile(At(MailName(0))), before);
  EXPECT_EQ(Names(box_.path()), std::set<std::string>{MailName(0)});
  EXPECT_EQ(ShownNumbers(ScreenModel(console_.Output())), std::vector<int>{1});
}

TEST_F(MailViewTest, AKeptMailThatCannotBeWrittenWholeStaysAsItWas) {
  // Room for the header and a part of the text only.
  const std::string text = "first line\r\n" + std::string(2000, 'T') + "\r\n";
  testing::WriteMail(At(MailName(0)), 0, Stamp(2024, 3, 15, 13, 45), 3, text);
  const std::string before = ReadWholeFile(At(MailName(0)));
  testing::FillingDisk disk(box_.ProgramPath(), 600);
  console_.Type("1\r\r");
  std::string at_notice;
  console_.OnIdle([&] {
    // The notice waits for a key; the mail is as it was meanwhile.
    if (!at_notice.empty()) return;
    at_notice = console_.Output();
    EXPECT_EQ(ReadWholeFile(At(MailName(0))), before);
    console_.Type(" Q");
  });
  ShowMailView(kUnreadView);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0], text);
  EXPECT_TRUE(at_notice.ends_with("\x1b[24;1H" + kWriteFailed)) << at_notice.substr(at_notice.size() - 80);
  EXPECT_EQ(ReadWholeFile(At(MailName(0))), before);
  EXPECT_EQ(Names(box_.path()), std::set<std::string>{MailName(0)});
  EXPECT_TRUE(Names(work_.path()).empty());
}

// Another program of the station keeps a mail of the same mailbox while this
// one is in the middle of a keep: at a chosen step of this program's work on
// its work file, a forked copy of the program (its own globals, as a second
// program has) reads and keeps mail 2 from start to end.
class OtherProgramKeeps : public testing::WrappedFileSystem {
 public:
  // The step before which the other program runs: with the work file still empty, with it written
  // but open, or with it closed and about to take the mail's name.
  enum class Step { kWrite, kClose, kRename };
  OtherProgramKeeps(std::string mailbox, Step step) : mailbox_(std::move(mailbox)), step_(step) {}

  FileHandle CreateHeld(const char* path) override {
    FileHandle file = real_.CreateHeld(path);
    if (file != kNoFile && IsWorkFile(path)) work_ = file;
    return file;
  }
  int32_t Write(FileHandle file, const void* buffer, uint32_t count) override {
    if (file == work_ && step_ == Step::kWrite) InterleaveOnce();
    return real_.Write(file, buffer, count);
  }
  int16_t Close(FileHandle file) override {
    if (file == work_ && step_ == Step::kClose) InterleaveOnce();
    if (file == work_) work_ = kNoFile;
    return real_.Close(file);
  }
  int16_t Rename(const char* from, const char* to) override {
    if (IsWorkFile(from) && step_ == Step::kRename) InterleaveOnce();
    return real_.Rename(from, to);
  }
  // How the other program ended: 0 when it kept its mail and ended.
  int other_status = -1;

 private:
  // A work file lies under the mailbox path and lacks MLBOXFIL in its name. The search starts
  // behind the directory part, so the directory's own name has no say, and the pager's copy
  // elsewhere does not count.
  bool IsWorkFile(const char* path) const {
    std::string name(path);
    return name.rfind(mailbox_, 0) == 0 && name.find("MLBOXFIL", mailbox_.size()) == std::string::npos;
  }
  void InterleaveOnce() {
    if (done_) return;
    // Set before the fork so that the child inherits it. The child's own keep passes through these
    // same methods and would otherwise fork again.
    done_ = true;
    pid_t child = fork();
    if (child == 0) {
      int status = 1;
      try {
        ReadListedMail(2);  // its answer, Enter, is the next key typed
        status = 0;
      } catch (...) {
      }
      // Leaves without running exit handlers or flushing buffers inherited from the test program,
      // which the parent will still handle itself.
      _exit(status);
    }
    int status = 0;
    // The wait makes the other keep finish before this program's step goes on. If the fork fails
    // or the child is killed, other_status stays at -1.
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) other_status = WEXITSTATUS(status);
  }
  std::string mailbox_;
  Step step_;
  FileHandle work_ = kNoFile;
  bool done_ = false;
};

TEST_F(MailViewTest, TwoProgramsKeepingAtOnceBothKeepTheirOwnMailWhole) {
  // Different lengths and letters make it plain when one program's text ends up in the other's
  // mail, or when two texts are mixed in one file.
  const std::string text0 = "first mail\r\n" + std::string(600, 'a') + "\r\n";
  const std::string text1 = "second mail\r\n" + std::string(900, 'b') + "\r\n";
  for (auto step : {OtherProgramKeeps::Step::kWrite, OtherProgramKeeps::Step::kClose,
                    OtherProgramKeeps::Step::kRename}) {
    SCOPED_TRACE(static_cast<int>(step));
    EmptyMailbox();
    testing::WriteMail(At(MailName(0)), 0, Stamp(2024, 3, 15, 13, 45), 3, text0);
    testing::WriteMail(At(MailName(1)), 0, Stamp(2024, 3, 15, 13, 46), 3, text1);
    OtherProgramKeeps other(box_.ProgramPath(), step);
    // This program reads mail 1 and keeps it; the other's Enter follows.
    console_.Type("1\r\r\rQ");
    // The child takes its Enter from its own copy of the typed keys, so using it up there does not
    // remove it from this program's queue.
    ShowMailView(kUnreadView);
    EXPECT_EQ(other.other_status, 0);
    EXPECT_EQ(ReadWholeFile(At(MailName(0))), MailBytes(1, Stamp(2024, 3, 15, 13, 45), 3, text0));
    EXPECT_EQ(ReadWholeFile(At(MailName(1))), MailBytes(1, Stamp(2024, 3, 15, 13, 46), 3, text1));
    // The work files of both programs must be gone. If both used one name, one program could write
    // into or rename the file of the other.
    EXPECT_EQ(Names(box_.path()), (std::set<std::string>{MailName(0), MailName(1)}));
    EXPECT_TRUE(Names(work_.path()).empty());
  }
}

// The new content is on the disk before it takes the mail's name, and the
// directory's names after.
class SyncLog : public testing::WrappedFileSystem {
 public:
  FileHandle CreateHeld(const char* path) override {
    FileHandle file = real_.CreateHeld(path);
    events.push_back("create");
    return file;
  }
  int16_t Sync(FileHandle file) override {
    events.push_back("sync file");
    return real_.Sync(file);
  }
  int16_t Close(FileHandle file) override { return real_.Close(file); }
  int16_t Rename(const char* from, const char* to) override {
    events.push_back("rename");
    return real_.Rename(from, to);
  }
  int16_t SyncDirectory(const char* directory) override {
    events.push_back(std::string("sync ") + directory);
    return real_.SyncDirectory(directory);
  }
  std::vector<std::string> events;
};

// If the rename came before the file's sync, a power failure could leave the mail's name on
// content that had not reached the disk, with the old mail already gone.
TEST_F(MailViewTest, AKeptMailIsOnTheDiskBeforeItReplacesTheOld) {
  AddMails(1);
  SyncLog log;
  console_.Type("1\r\rQ");
  ShowMailView(kUnreadView);
  // The pager's copy is made first (in the working directory).
  const std::vector<std::string> expected = {"create", "create", "sync file", "rename",
                                             "sync " + box_.ProgramPath()};
  EXPECT_EQ(log.events, expected);
  EXPECT_EQ(ScanMailbox(kSavedView, box_.ProgramPath().c_str()), kSavedView);
}

// The names a keep's work files take, in the order they are tried.
std::string KeepWorkName(unsigned candidate) {
  const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string name = "KP000000.$$$";
  for (size_t i = 8; i > 2; --i) {
    name[i - 1] = digits[candidate % 36];
    candidate /= 36;
  }
  return name;
}

// Work files left by programs killed in the middle of keeps under all the
// names a keep tries but the last, which a live program's keep holds, do
// not stop a keep: the first name it tries is cleared for it.  What is left
// is cleared by the start's sweep, except the work file a live program is
// writing; a file of the user's own that only looks like a work file stays.
TEST_F(MailViewTest, WorkFilesLeftByKilledProgramsStopNoKeepAndAreCleared) {
  AddMails(1);
  for (unsigned i = 0; i < 999; ++i) WriteWholeFile(At(KeepWorkName(i)), "a killed keep's text");
  WriteWholeFile(At("KPNOTES1.$$$"), "the user's");
  // Another program in the middle of a keep: a process that holds its work
  // file until it is killed.
  struct LiveKeep {
    pid_t pid = -1;
    ~LiveKeep() { Kill(); }
    void Kill() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  } live;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  live.pid = fork();
  if (live.pid == 0) {
    char ok = TheFileSystem().CreateHeld((box_.ProgramPath() + KeepWorkName(999)).c_str()) != kNoFile ? 'y' : 'n';
    [[maybe_unused]] ssize_t ignored = write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');

  console_.Type("1\r\rQ");
  ShowMailView(kUnreadView);
  EXPECT_EQ(ReadWholeFile(At(MailName(0))), MailBytes(1, Stamp(2024, 3, 15, 13, 45), 3, "mail 0\r\nsecond line\r\n"));
  EXPECT_EQ(Occurrences(console_.Output(), kWriteFailed), 0u);
  EXPECT_EQ(Names(box_.path()).size(), 1u + 998u + 1u + 1u) << "the mail, the other leftovers, the live one, the user's";

  ClearMailViewLeftovers();
  EXPECT_EQ(Names(box_.path()), (std::set<std::string>{MailName(0), KeepWorkName(999), "KPNOTES1.$$$"}));
  live.Kill();
  ClearMailViewLeftovers();
  EXPECT_EQ(Names(box_.path()), (std::set<std::string>{MailName(0), "KPNOTES1.$$$"}));
}

TEST_F(MailViewTest, AReadOnlyMailIsNeitherReplacedNorDeleted) {
  for (const std::string answer : {"\r", "n\r"}) {
    SCOPED_TRACE(answer);
    EmptyMailbox();
    AddMails(1);
    const std::string before = ReadWholeFile(At(MailName(0)));
    fs::permissions(At(MailName(0)), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    console_.ClearOutput();
    console_.Type("1\r" + answer + " Q");
    ShowMailView(kUnreadView);
    EXPECT_EQ(Occurrences(console_.Output(), "\x1b[24;1H" + kWriteFailed), 1u) << "the failure is said";
    EXPECT_EQ(ReadWholeFile(At(MailName(0))), before);
    EXPECT_EQ(Names(box_.path()), std::set<std::string>{MailName(0)});
    EXPECT_TRUE(Names(work_.path()).empty());
    // Still unread, so listed again after the rescan.
    EXPECT_EQ(ShownNumbers(ScreenModel(console_.Output())), std::vector<int>{1});
  }
}

TEST_F(MailViewTest, AMailRemovedAfterTheListingIsReportedAndTheListRescanned) {
  AddMails(2);
  std::vector<ScreenModel> screens;
  int waits = 0;
  console_.OnIdle([&] {
    screens.emplace_back(console_.Output());
    // The waits come in a fixed order: the list, the message about the unreadable mail, and the
    // list after the new scan.
    switch (waits++) {
      case 0:
        // Removed while the list still shows it, so number 1 names a file that is no longer there.
        fs::remove(At(MailName(0)));
        console_.Type("1\r");
        break;
      case 1:
        console_.Type(" ");
        break;
      default:
        console_.Type("Q");
    }
  });
  ShowMailView(kUnreadView);
  ASSERT_EQ(screens.size(), 3u);
  EXPECT_EQ(screens[1].Row(24), kMailUnreadable);
  // The mail that is left was number 2 and becomes number 1.
  EXPECT_EQ(ShownNumbers(screens[2]), std::vector<int>{1});
  EXPECT_NE(screens[2].Row(1).find("mail 1"), std::string::npos);
  EXPECT_TRUE(pager_.Lines().empty());
  EXPECT_TRUE(Names(work_.path()).empty());
  EXPECT_EQ(Names(box_.path()), std::set<std::string>{MailName(1)});
}

// While the pager shows a mail, another program of the user may delete it,
// and the station may then publish a new mail under the freed number.  The
// answer to the keep question is about the mail that was shown: it neither
// deletes nor overwrites the one put in its place, nor brings back one that
// is gone; the keep or delete that cannot be done says so.
TEST_F(MailViewTest, TheAnswerTouchesNoMailPutInPlaceOfTheOneShown) {
  struct Case {
    const char* name;
    bool replaced;  // else only removed
    std::string answer;
  };
  const std::vector<Case> cases = {{"ReplacedThenDeleted", true, "n\r"},
                                   {"ReplacedThenKept", true, "\r"},
                                   {"RemovedThenDeleted", false, "n\r"},
                                   {"RemovedThenKept", false, "\r"}};
  const std::string newcomer = MailBytes(0, Stamp(2024, 3, 16, 9, 0), 5, "a new mail from PC05\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyMailbox();
    AddMails(1);
    pager_.OnRun([&](const std::string&) {
      fs::remove(At(MailName(0)));
      if (c.replaced) WriteWholeFile(At(MailName(0)), newcomer);
      return int16_t{0};
    });
    std::vector<ScreenModel> screens;
    console_.OnIdle([&] {
      screens.emplace_back(console_.Output());
      console_.Type(screens.size() == 1 ? "1\r" + c.answer : screens.size() == 2 ? " " : "Q");
    });
    ShowMailView(kUnreadView);
    ASSERT_EQ(screens.size(), 3u);
    EXPECT_EQ(screens[1].Row(24), kWriteFailed);
    if (c.replaced) {
      EXPECT_EQ(ReadWholeFile(At(MailName(0))), newcomer) << "the new mail was deleted or overwritten";
    } else {
      EXPECT_TRUE(Names(box_.path()).empty()) << "the mail another program deleted came back";
    }
    EXPECT_TRUE(Names(work_.path()).empty());
  }
}

// Another program deletes the mail and a new one is published under its
// number just as this program opens it to show it.  The header and the text
// come from that one opening, so the answer finds the mail shown gone and
// leaves the new one byte for byte as it came.
class ReplacedWhenOpened : public testing::WrappedFileSystem {
 public:
  ReplacedWhenOpened(fs::path mail, std::string newcomer) : mail_(std::move(mail)), newcomer_(std::move(newcomer)) {}
  // From now on, the next opening of the mail is the one that is raced.
  void Arm() { armed_ = true; }
  FileHandle Open(const char* path, const char* mode) override {
    FileHandle file = real_.Open(path, mode);
    const std::string name = mail_.filename().string();
    const std::string opened = path;
    if (file != kNoFile && armed_ && opened.size() >= name.size() &&
        opened.compare(opened.size() - name.size(), name.size(), name) == 0) {
      armed_ = false;
      fs::remove(mail_);
      WriteWholeFile(mail_, newcomer_);
    }
    return file;
  }

 private:
  fs::path mail_;
  std::string newcomer_;
  bool armed_ = false;
};

TEST_F(MailViewTest, AMailReplacedAsItIsOpenedIsNeitherJoinedToTheShownHeaderNorKept) {
  EmptyMailbox();
  AddMails(1);
  const std::string newcomer = MailBytes(0, Stamp(2024, 3, 16, 9, 0), 5, "a new mail from PC05\r\n");
  ReplacedWhenOpened replaced(At(MailName(0)), newcomer);
  std::vector<ScreenModel> screens;
  console_.OnIdle([&] {
    screens.emplace_back(console_.Output());
    if (screens.size() == 1) replaced.Arm();  // the list is drawn: the next opening is the reading's
    console_.Type(screens.size() == 1 ? "1\r\r" : screens.size() == 2 ? " " : "Q");
  });
  ShowMailView(kUnreadView);
  ASSERT_EQ(screens.size(), 3u);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0], "mail 0\r\nsecond line\r\n") << "the text shown is the mail opened";
  EXPECT_EQ(screens[1].Row(24), kWriteFailed);
  EXPECT_EQ(ReadWholeFile(At(MailName(0))), newcomer) << "the new mail was overwritten";
}

// The pager's command line is the host's own: every pager command the
// customization file takes (up to 127 bytes, e.g. a tool under a long
// checkout path) runs, with a space and the copy's 8-character name.
TEST_F(MailViewTest, EveryPagerCommandTheFileTakesRuns) {
  for (size_t length : {size_t{70}, size_t{71}, size_t{127}}) {
    SCOPED_TRACE(length);
    EmptyMailbox();
    AddMails(1);
    SetPager(std::string(length, 'p'));
    // The fake keeps its lines across the cases, so the new run is counted from here.
    const size_t runs_before = pager_.Lines().size();
    console_.ClearOutput();
    std::vector<ScreenModel> screens;
    console_.OnIdle([&] {
      screens.emplace_back(console_.Output());
      // The keys come in two groups so that a screen is also taken after the mail was chosen. A
      // message that the command line is too long would stand on row 24 of that screen.
      if (screens.size() == 1) {
        console_.Type("1\r");  // read the mail
      } else {
        console_.Type("n\rQ");  // the keep question, then leave
      }
    });
    ShowMailView(kUnreadView);
    ASSERT_EQ(pager_.Lines().size(), runs_before + 1);
    EXPECT_EQ(pager_.Lines().back().substr(0, length + 1), std::string(length, 'p') + " ");
    // One blank and the 8 characters of the name follow the command: 70, 71 and 127 give lines of
    // 79, 80 and 136 characters.
    EXPECT_EQ(pager_.Lines().back().size(), length + 9);
    for (const ScreenModel& screen : screens) EXPECT_NE(screen.Row(24), kPagerLineTooLong);
    // The n given to the keep question has deleted the mail, which shows that the program went on
    // normally after the pager.
    EXPECT_FALSE(fs::exists(At(MailName(0))));
    EXPECT_TRUE(Names(work_.path()).empty());
    console_.OnIdle(nullptr);
    pager_.OnRun(nullptr);
  }
}

TEST(FormatStampTest, WritesFourteenCharactersAndANul) {
  // Longer than needed and filled with a marker, so that a write past the NUL can be seen.
  char text[20];
  std::fill(std::begin(text), std::end(text), '#');
  // Two year digits, from the 1980-based year: 2107 is 07.
  FormatStamp(Stamp(2107, 12, 31, 23, 59, 58), text);
  EXPECT_EQ(std::string(text), "07-12-31 23:59");
  // The text fills places 0 to 13 and its NUL place 14, so place 15 must still hold the marker.
  EXPECT_EQ(text[15], '#');
}

}  // namespace
}  // namespace tq
