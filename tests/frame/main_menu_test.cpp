/*
 * Checks the main menu: the screen ShowMainMenu draws, how MenuLoop reads a choice and runs the
 * matching entry of MenuHandlers, and when the new mail notice appears. Expected screens are built
 * by Menu and compared byte for byte with what the FakeConsole collected. Most loop tests first
 * call Record, which swaps the real handlers for ones that note a number in Calls; one test keeps
 * the real table. Mailboxes live in a MemoryFileSystem, and each key script ends with 0 and Enter,
 * because that is what makes MenuLoop return.
 */
#include "frame/main_menu.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "compose/recipients.h"
#include "config/machine_table.h"
#include "frame/core/frame_state.h"
#include "mailbox/mailbox_scan.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_console.h"
#include "tests/support/memory_file_system.h"

namespace tq {
namespace {

using testing::FakeConsole;
using testing::MemoryFileSystem;

// "★☆★　ＴＱ－ＮＥＴシステム　メールユーティリティ　ＭＳ－ＤＯＳ汎用版　☆★☆"
constexpr char kMenuTitle[] = "\x81\x9a\x81\x99\x81\x9a\x81\x40\x82\x73\x82\x70\x81\x7c\x82\x6d\x82\x64\x82\x73\x83\x56\x83\x58\x83\x65\x83\x80\x81\x40\x83\x81\x81\x5b\x83\x8b\x83\x86\x81\x5b\x83\x65\x83\x42\x83\x8a\x83\x65\x83\x42\x81\x40\x82\x6c\x82\x72\x81\x7c\x82\x63\x82\x6e\x82\x72\x94\xc4\x97\x70\x94\xc5\x81\x40\x81\x99\x81\x9a\x81\x99";
// "１．メールの送信"
constexpr char kEntry1[] = "\x82\x50\x81\x44\x83\x81\x81\x5b\x83\x8b\x82\xcc\x91\x97\x90\x4d";
// "２．未読メールを読む"
constexpr char kEntry2[] = "\x82\x51\x81\x44\x96\xa2\x93\xc7\x83\x81\x81\x5b\x83\x8b\x82\xf0\x93\xc7\x82\xde";
// "３．保存メールを読む"
constexpr char kEntry3[] = "\x82\x52\x81\x44\x95\xdb\x91\xb6\x83\x81\x81\x5b\x83\x8b\x82\xf0\x93\xc7\x82\xde";
// "０．終了"
constexpr char kEntry0[] = "\x82\x4f\x81\x44\x8f\x49\x97\xb9";
// "番号を指定しリターンキーを押して下さい。"
constexpr char kPrompt[] = "\x94\xd4\x8d\x86\x82\xf0\x8e\x77\x92\xe8\x82\xb5\x83\x8a\x83\x5e\x81\x5b\x83\x93\x83\x4c\x81\x5b\x82\xf0\x89\x9f\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81\x42";

constexpr char kNotice[] = "\x1b[1;58HYou have new mail(s) !";
// Beginning of each read of the choice: the one-column field is blanked and the cursor put back on
// it.
constexpr char kChoiceField[] = "\x1b[24;55H \x1b[24;55H";

std::string Menu(const std::vector<std::string>& titles) {
  std::string screen = "\x1b[2J";
  // Rows without a title still give a line feed, so kTitleRows lines are written however many
  // titles are passed.
  for (size_t row = 0; row < kTitleRows; ++row) screen += (row < titles.size() ? titles[row] : "") + "\n";
  screen += std::string("\x1b[14;1H") + kMenuTitle + "\n";
  screen += std::string("\x1b[16;25H") + kEntry1 + "\n";
  screen += std::string("\x1b[18;25H") + kEntry2 + "\n";
  screen += std::string("\x1b[20;25H") + kEntry3 + "\n";
  screen += std::string("\x1b[22;25H") + kEntry0 + "\n";
  screen += std::string("\x1b[24;15H") + kPrompt;
  return screen;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search resumes one character after the last hit, so overlapping occurrences would be
  // counted as well.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A mail file: mark, read flag, packed time and date, sender, text.
std::string Mail(uint8_t read_flag, uint16_t time, uint16_t date, uint8_t sender, const std::string& text) {
  // Both words are stored low byte first: the date 0x5D94 becomes 0x94, 0x5D. With the mark, the
  // flag and the sender's machine number the header takes seven bytes, and the text follows
  // directly.
  std::string bytes = {'\x1a', static_cast<char>(read_flag), static_cast<char>(time & 0xFF),
                       static_cast<char>(time >> 8), static_cast<char>(date & 0xFF), static_cast<char>(date >> 8),
                       static_cast<char>(sender)};
  return bytes + text;
}

// Filled by the recording handlers in the order MenuLoop calls them; SetUp empties it because it
// outlives a single test.
std::vector<int> Calls;
void RecordSend() { Calls.push_back(1); }
void RecordUnread() { Calls.push_back(2); }
void RecordSaved() { Calls.push_back(3); }

TitleBlock Titles;

class MainMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handlers and the machine table are globals shared by the whole program, so they are
    // saved here and put back in TearDown.
    saved_handlers_ = MenuHandlers;
    saved_table_ = MachineTable;
    for (MachineEntry& entry : MachineTable) {
      // Marks the entire table as undefined first, which leaves the three machines defined below
      // as the known ones.
      entry.name.fill(static_cast<char>(kUndefinedMark));
      entry.path.fill(static_cast<char>(kUndefinedMark));
    }
    Define(1, "PC01", "\\mb\\pc01\\");
    Define(2, "PC02", "\\mb\\pc02\\");
    Define(3, "PC03", "\\mb\\pc03\\");
    OwnMachineNo = 1;
    // The date word packs years since 1980, month and day: 46 << 9 is 0x5C00, 12 << 5 is 0x180 and
    // 20 is 0x14, together 0x5D94.
    LastCheckStamp = PackedStamp{0x0000, 0x5D94};
    Titles = TitleBlock{};
    TitleLines = &Titles;
    Calls.clear();
  }
  void TearDown() override {
    MenuHandlers = saved_handlers_;
    MachineTable = saved_table_;
    TitleLines = nullptr;
    OwnMachineNo = 0;
    ClearRecipientList();
  }
  static void Define(size_t entry, const std::string& name, const std::string& path) {
    // The fill replaces the undefined marks and also supplies the closing NUL, since
    // std::string::copy writes none.
    MachineTable[entry].name.fill('\0');
    MachineTable[entry].path.fill('\0');
    name.copy(MachineTable[entry].name.data(), name.size());
    path.copy(MachineTable[entry].path.data(), path.size());
  }
  void Record() { MenuHandlers = {RecordSend, RecordUnread, RecordSaved}; }

  FakeConsole console_;
  MemoryFileSystem files_;
  std::array<MenuHandler, kMenuHandlerCount> saved_handlers_;
  std::array<MachineEntry, kMachineCount> saved_table_;
};

TEST_F(MainMenuTest, ShowMainMenuDrawsTheWholeScreen) {
  std::string(" first title").copy(Titles[0].data(), 12);
  std::string("second").copy(Titles[1].data(), 6);
  // Index 12 is the last of the thirteen rows; the untouched rows between must come out as empty
  // lines and not be skipped.
  std::string("last").copy(Titles[12].data(), 4);
  ShowMainMenu();
  std::vector<std::string> titles(13);
  titles[0] = " first title";
  titles[1] = "second";
  titles[12] = "last";
  EXPECT_EQ(console_.Output(), Menu(titles));
  // Title rows and entries are lines on standard output; the prompt is
  // written directly, without a line end.
  EXPECT_EQ(console_.DirectOutput(), "\x1b[2J\x1b[14;1H\x1b[16;25H\x1b[18;25H\x1b[20;25H\x1b[22;25H\x1b[24;15H" +
                                         std::string(kPrompt));
}

TEST_F(MainMenuTest, NoTitleLinesGiveThirteenEmptyRows) {
  TitleLines = nullptr;
  ShowMainMenu();
  EXPECT_EQ(console_.Output(), Menu({}));
}

TEST_F(MainMenuTest, ChoicesOutsideTheMenuReadAgainWithoutRedrawing) {
  Record();
  // Enter alone, a letter, 4, 9, a full-width 1 (refused by the one-byte
  // field), a blank, then 0.
  console_.Type("\ra\r4\r9\r\x82\x50\r \r0\r");
  MenuLoop();
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(Count(console_.Output(), "\x1b[2J"), 1u);
  // Enter alone leaves just the blanked field. The refused full-width 1 echoes nothing, but its
  // cursor position is sent again before Enter is read, hence the second 24;55H without a
  // character. Accepted characters move the cursor to column 56 even when the choice is then
  // turned down.
  std::string expected = Menu({}) + kChoiceField;
  for (const char* typed : {"a", "4", "9"}) expected += std::string(kChoiceField) + typed + "\x1b[24;56H";
  expected += std::string(kChoiceField) + "\x1b[24;55H";
  expected += std::string(kChoiceField) + " \x1b[24;56H";
  expected += std::string(kChoiceField) + "0\x1b[24;56H";
  EXPECT_EQ(console_.Output(), expected);
}

struct ChoiceCase {
  std::string keys;
  std::vector<int> calls;
};

class MenuChoiceTest : public MainMenuTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(MenuChoiceTest, ChoiceRunsItsFunctionThenTheMenuIsDrawnAgain) {
  Record();
  console_.Type(GetParam().keys);
  MenuLoop();
  EXPECT_EQ(Calls, GetParam().calls);
  // One drawing at the start and one after each function. The keys 3, 3, 1, 0 give three calls and
  // four drawings; the recording handlers write nothing that could add to the count.
  EXPECT_EQ(Count(console_.Output(), "\x1b[2J"), GetParam().calls.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Choices, MenuChoiceTest,
                         ::testing::Values(ChoiceCase{"1\r0\r", {1}}, ChoiceCase{"2\r0\r", {2}},
                                           ChoiceCase{"3\r0\r", {3}}, ChoiceCase{"0\r", {}},
                                           ChoiceCase{"12\r0\r", {1}},  // the second key does not fit
                                           ChoiceCase{"3\r3\r1\r0\r", {3, 3, 1}}),
                         [](const auto& info) { return ::tq::testing::CaseName(info.param.keys); });

struct NoticeCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> files;
  bool notice;
};
void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.label; }


class NewMailNoticeTest : public MainMenuTest, public ::testing::WithParamInterface<NoticeCase> {};

// A mail has to be strictly later than LastCheckStamp. OldUnread carries the very same stamp and
// stays silent, while NewUnread is one time unit later, 0x0001 or two seconds, and is announced.
// It must also be unread and lie in the own mailbox, and one such mail among older ones is enough.
TEST_P(NewMailNoticeTest, NoticeOnlyForUnreadMailSentAfterTheLastEnd) {
  Record();
  for (const auto& [name, bytes] : GetParam().files) files_.AddFile(name, bytes);
  console_.Type("0\r");
  MenuLoop();
  EXPECT_EQ(console_.Output(),
            Menu({}) + (GetParam().notice ? kNotice : "") + kChoiceField + "0\x1b[24;56H");
}

// LastCheckStamp is 00:00:00 on 2026-12-20 (date word 0x5D94).
INSTANTIATE_TEST_SUITE_P(
    Mailboxes, NewMailNoticeTest,
    ::testing::Values(
        NoticeCase{"Empty", {}, false},
        NoticeCase{"NewUnread", {{"\\mb\\pc01\\MLBOXFIL.001", Mail(0, 0x0001, 0x5D94, 2, "hi\r\n")}}, true},
        NoticeCase{"OldUnread", {{"\\mb\\pc01\\MLBOXFIL.001", Mail(0, 0x0000, 0x5D94, 2, "hi\r\n")}}, false},
        NoticeCase{"NewButSaved", {{"\\mb\\pc01\\MLBOXFIL.001", Mail(1, 0x0001, 0x5D95, 2, "hi\r\n")}}, false},
        NoticeCase{"NewInAnotherMailbox", {{"\\mb\\pc02\\MLBOXFIL.001", Mail(0, 0x0001, 0x5D95, 2, "hi\r\n")}},
                   false},
        NoticeCase{"NewAmongOld",
                   {{"\\mb\\pc01\\MLBOXFIL.001", Mail(1, 0x0000, 0x5D00, 2, "a\r\n")},
                    {"\\mb\\pc01\\MLBOXFIL.002", Mail(0, 0x0000, 0x5D95, 3, "b\r\n")}},
                   true}),
    [](const ::testing::TestParamInfo<NoticeCase>& info) { return std::string(info.param.label); });

TEST_F(MainMenuTest, NoticeIsWrittenAgainAfterEachMenuFunction) {
  Record();
  files_.AddFile("\\mb\\pc01\\MLBOXFIL.001", Mail(0, 0x0001, 0x5D94, 2, "hi\r\n"));
  console_.Type("3\r0\r");
  MenuLoop();
  // Once with the first menu and once after function 3; the recording handler does not read the
  // mail, so it is still unread the second time.
  EXPECT_EQ(Count(console_.Output(), kNotice), 2u);
}

// The real table: reading unread and saved mail list different mails, and
// sending starts with the recipient selection when the list is empty.
TEST_F(MainMenuTest, MenuFunctionsAreSendUnreadAndSaved) {
  files_.AddFile("\\mb\\pc01\\MLBOXFIL.001", Mail(0, 0x0001, 0x5D94, 2, "unread text\r\n"));
  files_.AddFile("\\mb\\pc01\\MLBOXFIL.002", Mail(1, 0x0001, 0x5D94, 3, "saved text\r\n"));
  // Choice 1 goes to the selection screen when there are no recipients, so none may be left over
  // for the last part.
  ClearRecipientList();

  // Q leaves the mail list without Enter, and the 0 behind it already belongs to the menu.
  console_.Type("2\rQ0\r");
  MenuLoop();
  EXPECT_NE(console_.Output().find("unread text"), std::string::npos);
  EXPECT_EQ(console_.Output().find("saved text"), std::string::npos);

  // Each part searches the output for texts that must be absent, so what the part before wrote has
  // to go first.
  console_.ClearOutput();
  console_.Type("3\rQ0\r");
  MenuLoop();
  EXPECT_NE(console_.Output().find("saved text"), std::string::npos);
  EXPECT_EQ(console_.Output().find("unread text"), std::string::npos);

  console_.ClearOutput();
  // The literal is split because "\x1b0" would be read as one longer hex escape.
  console_.Type("1\r\x1b" "0\r");
  MenuLoop();
  EXPECT_NE(console_.Output().find("\x1b[24;5HNo="), std::string::npos) << "the selection screen was shown";
}

}  // namespace
}  // namespace tq
