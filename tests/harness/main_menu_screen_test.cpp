// tqpost's main menu under a terminal: where its lines stand, which keys it
// ignores, the new-mail notice, and MAILMANG.BIN across runs.
#include <sys/stat.h>

#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/harness/tqpost_screens.h"

namespace tq::harness {
namespace {

constexpr char kUtc[] = "TZ=UTC0";

// A title as long as a title row holds (78 bytes), so that the notice has
// title text under it; a full-width one; one too long for its row; more
// plain ones, one more than the 13 rows.
std::string LongTitle() {
  std::string title = "Row 01 ";
  while (title.size() < 78) title += static_cast<char>('a' + title.size() % 26);
  return title;
}
const std::string kFullWidthTitle = "\x82s\x82p\x81|\x82m\x82" "d\x82s";  // "ＴＱ－ＮＥＴ"
const std::string kTooLongTitle = "Row 03 " + std::string(90, '#');

std::vector<std::string> Titles() {
  std::vector<std::string> titles = {LongTitle(), kFullWidthTitle, kTooLongTitle};
  for (int row = 4; row <= 14; ++row) titles.push_back("Row " + std::to_string(row));
  return titles;
}

// What rows 1 to 13 show: the 14th title has no row, the long one is cut.
std::string ShownTitle(int row) {
  if (row == 1) return LongTitle();
  if (row == 2) return kFullWidthTitle;
  if (row == 3) return kTooLongTitle.substr(0, 78);
  return "Row " + std::to_string(row);
}

TEST(MainMenu, PlacesTitlesEntriesAndPrompt) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StationLan lan({.stations = {"PC01"}, .title_lines = Titles()});
  ASSERT_TRUE(lan.Start());
  auto session = lan.OpenTqpost(0);
  ASSERT_TRUE(MenuSettled(*session));

  const ScreenModel& screen = session->Screen();
  for (int row = 1; row <= 13; ++row) {
    EXPECT_EQ(screen.RowText(row), ShownTitle(row)) << "row " << row << "\n" << session->Describe();
  }
  EXPECT_EQ(screen.RowText(14), kMenuTitle) << session->Describe();
  const std::string indent(24, ' ');
  EXPECT_EQ(screen.RowText(16), indent + kEntrySend) << session->Describe();
  EXPECT_EQ(screen.RowText(18), indent + kEntryUnread) << session->Describe();
  EXPECT_EQ(screen.RowText(20), indent + kEntrySaved) << session->Describe();
  EXPECT_EQ(screen.RowText(22), indent + kEntryEnd) << session->Describe();
  for (int row : {15, 17, 19, 21, 23, 25}) EXPECT_EQ(screen.RowText(row), "") << "row " << row;
  // The prompt ends at column 54; the field is column 55.
  EXPECT_EQ(screen.RowText(24), std::string(14, ' ') + kMenuPrompt + "7") << session->Describe();
  EXPECT_EQ(screen.Cursor(), (ScreenPosition{24, 56}));

  ASSERT_TRUE(LeaveMenu(*session));
  EXPECT_EQ(session->ExitCode(), 0) << session->Describe();
}

struct KeysCase {
  const char* name;
  const char* keys;  // typed at the menu, before "0" and Enter
  size_t clears;     // screen clears in the whole run
};

void PrintTo(const KeysCase& c, std::ostream* out) { *out << c.name; }

const KeysCase kKeysCases[] = {
    {"EnterAlone", "\r", 1},
    {"Letter", "x\r", 1},
    {"Four", "4\r", 1},
    {"Nine", "9\r", 1},
    // A field of one byte has no room for a double-byte character.
    {"FullWidthOne", "\x82P\r", 1},
    // A real choice: the (empty) unread view clears, and after its key the
    // menu is drawn again.
    {"UnreadViewAndBack", "2\r ", 3},
};

class MenuKeys : public ::testing::TestWithParam<KeysCase> {};

TEST_P(MenuKeys, RedrawOnlyAfterAMenuFunction) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StationLan lan({.stations = {"PC01"}});
  ASSERT_TRUE(lan.Start());
  auto session = lan.OpenTqpost(0);
  ASSERT_TRUE(session->WaitForTextAt(24, 15, kMenuPrompt));
  session->Type(GetParam().keys);
  session->Type("0\r");
  ASSERT_TRUE(session->WaitForExit());
  EXPECT_EQ(session->ExitCode(), 0) << session->Describe();
  EXPECT_EQ(CountOf(session->RawLog(), kClearScreen), GetParam().clears) << session->Describe();
  // The menu still stands, with the choice that ended it in the field.
  EXPECT_TRUE(session->Screen().HasTextAt(24, 15, std::string(kMenuPrompt) + "0")) << session->Describe();
  EXPECT_TRUE(session->Screen().HasTextAt(22, 25, kEntryEnd)) << session->Describe();
}

INSTANTIATE_TEST_SUITE_P(Keys, MenuKeys, ::testing::ValuesIn(kKeysCases),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr DosStamp kLastEnd = StampOf(2020, 6, 15, 12, 0, 0);

struct NoticeCase {
  const char* name;
  bool have_management_file;  // holding kLastEnd
  uint8_t read_flag;
  DosStamp mail_stamp;
  bool notice;
};

void PrintTo(const NoticeCase& c, std::ostream* out) { *out << c.name; }

const NoticeCase kNoticeCases[] = {
    {"UnreadAfterTheLastEnd", true, 0, StampOf(2020, 6, 15, 12, 0, 2), true},
    {"UnreadOnALaterDayAtAnEarlierHour", true, 0, StampOf(2020, 6, 16, 8, 0, 0), true},
    {"UnreadAtTheLastEnd", true, 0, kLastEnd, false},
    {"UnreadBeforeTheLastEnd", true, 0, StampOf(2020, 6, 15, 11, 59, 58), false},
    {"UnreadOnAnEarlierDayAtALaterHour", true, 0, StampOf(2020, 6, 14, 23, 0, 0), false},
    {"SavedAfterTheLastEnd", true, 1, StampOf(2020, 6, 16, 8, 0, 0), false},
    {"UnreadOnTheFirstRun", false, 0, StampOf(1999, 12, 31, 23, 59, 58), true},
};

class NewMailNotice : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(NewMailNotice, StandsAtRowOneColumn58OverTheTitleOnlyForNewUnreadMail) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  const NoticeCase& c = GetParam();
  StationLan lan({.stations = {"PC01"}, .title_lines = {LongTitle()}});
  if (c.have_management_file) WriteBinaryFile(ManagementPath(lan.MailboxDir(0)), StampBytes(kLastEnd));
  WriteBinaryFile(MailPath(lan.MailboxDir(0), 0x1f), MailBytes(c.read_flag, c.mail_stamp, 1, "Hello\r\n"));
  ASSERT_TRUE(lan.Start());
  auto session = lan.OpenTqpost(0);
  ASSERT_TRUE(MenuSettled(*session));

  std::string expected = c.notice ? LongTitle().substr(0, 57) + kNewMailNotice : LongTitle();
  EXPECT_EQ(session->Screen().RowText(1), expected) << session->Describe();
  ASSERT_TRUE(LeaveMenu(*session));
  EXPECT_EQ(session->ExitCode(), 0) << session->Describe();
}

INSTANTIATE_TEST_SUITE_P(Mailboxes, NewMailNotice, ::testing::ValuesIn(kNoticeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The stamp kept is the one of the newest mail the notice told of, not the
// moment of leaving: on a first run every unread mail is new and told of.
TEST(MailManagementFile, IsCreatedEmptyAndHoldsTheStampOfTheMailItsNoticeToldOf) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StationLan lan({.stations = {"PC01"}});
  const std::string management = ManagementPath(lan.MailboxDir(0));
  // Sent long before this run, unread.
  constexpr DosStamp kSent = StampOf(2001, 2, 3, 4, 5, 6);
  WriteBinaryFile(MailPath(lan.MailboxDir(0), 0), MailBytes(0, kSent, 1, "Old\r\n"));
  ASSERT_TRUE(lan.Start());

  {
    auto first = lan.OpenTqpost(0, {}, {kUtc});
    ASSERT_TRUE(MenuSettled(*first));
    ASSERT_TRUE(FileExists(management)) << first->Describe();
    EXPECT_EQ(ReadBinaryFile(management), "");
    EXPECT_TRUE(first->Screen().HasTextAt(1, 58, kNewMailNotice)) << "every unread mail is new on a first run\n"
                                                                   << first->Describe();
    ASSERT_TRUE(LeaveMenu(*first));
    EXPECT_EQ(first->ExitCode(), 0) << first->Describe();
  }
  EXPECT_EQ(ReadBinaryFile(management), StampBytes(kSent));

  // The next run measures from that stamp: the old mail is no longer new.
  auto second = lan.OpenTqpost(0, {}, {kUtc});
  ASSERT_TRUE(MenuSettled(*second));
  EXPECT_EQ(second->Screen().RowText(1), "") << second->Describe();
  ASSERT_TRUE(LeaveMenu(*second));
  EXPECT_EQ(second->ExitCode(), 0) << second->Describe();
}

// A mail that arrives while the menu waits for a choice brings the notice
// at row 1, column 58 without a key: the cursor stays in the choice field
// and what was typed there stays.  The notice told of the mail, so the next
// start does not tell of it again.
TEST(NewMailWhileWaiting, AMailSentToTheWaitingMenuBringsTheNoticeWithoutAKey) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StationLan lan;  // PC01 = 1, PC02 = 2
  const std::string management = ManagementPath(lan.MailboxDir(1));
  WriteBinaryFile(management, StampBytes(kLastEnd));
  WriteBinaryFile(lan.WorkDir(0) + "/DOC.TXT", "A mail for the waiting menu\r\n");
  ASSERT_TRUE(lan.Start());

  auto pc02 = lan.OpenTqpost(1);
  ASSERT_TRUE(MenuSettled(*pc02));
  EXPECT_EQ(pc02->Screen().RowText(1), "") << pc02->Describe();

  auto pc01 = lan.OpenTqpost(0, {"-fDOC.TXT", "2"});
  ASSERT_TRUE(pc01->WaitForTextAt(24, 15, kMenuPrompt));
  pc01->Type("1\r");
  ASSERT_TRUE(pc01->WaitForText("(y/n)[Y]"));
  pc01->Type("\r");
  ASSERT_TRUE(pc01->WaitForText(kPressAnyKey)) << pc01->Describe();
  pc01->Type(" ");
  ASSERT_TRUE(pc01->WaitForTextAt(24, 15, kMenuPrompt));
  pc01->Type("0\r");
  ASSERT_TRUE(pc01->WaitForExit());

  ASSERT_TRUE(pc02->WaitForTextAt(1, 58, kNewMailNotice)) << pc02->Describe();
  EXPECT_EQ(pc02->Screen().Cursor(), (ScreenPosition{24, 56})) << pc02->Describe();
  EXPECT_TRUE(pc02->Screen().HasTextAt(24, 15, std::string(kMenuPrompt) + "7")) << pc02->Describe();
  EXPECT_EQ(CountOf(pc02->RawLog(), kNewMailNotice), 1u);
  EXPECT_EQ(CountOf(pc02->RawLog(), kClearScreen), 1u) << "the menu is not drawn again";

  // The field took no key: the 7 is still there to be taken out.
  pc02->Type("\b2\r");
  ASSERT_TRUE(pc02->WaitForTextAt(23, 1, kListPrompt));
  EXPECT_TRUE(pc02->Screen().HasTextAt(1, 41, "A mail for the waiting menu")) << pc02->Describe();
  pc02->Type("Q");
  ASSERT_TRUE(MenuSettled(*pc02));
  ASSERT_TRUE(LeaveMenu(*pc02));
  EXPECT_EQ(pc02->ExitCode(), 0) << pc02->Describe();

  // Its header stamp is kept (the look came after it was sent).
  const std::string mail = ReadBinaryFile(MailPath(lan.MailboxDir(1), 0));
  ASSERT_GE(mail.size(), 7u);
  EXPECT_EQ(ReadBinaryFile(management), mail.substr(2, 4));
  auto again = lan.OpenTqpost(1);
  ASSERT_TRUE(MenuSettled(*again));
  EXPECT_EQ(again->Screen().RowText(1), "") << again->Describe();
  ASSERT_TRUE(LeaveMenu(*again));
}

TEST(MailManagementFile, ReadOnlyIsReadAtStartButFailsTheEnd) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StationLan lan({.stations = {"PC01"}});
  const std::string management = ManagementPath(lan.MailboxDir(0));
  WriteBinaryFile(management, StampBytes(kLastEnd));
  ASSERT_EQ(chmod(management.c_str(), 0444), 0);
  // Older than the stored stamp: no notice shows that the stamp was read.
  WriteBinaryFile(MailPath(lan.MailboxDir(0), 1), MailBytes(0, StampOf(2020, 6, 15, 11, 0), 1, "Hi\r\n"));
  ASSERT_TRUE(lan.Start());

  auto session = lan.OpenTqpost(0);
  ASSERT_TRUE(MenuSettled(*session));
  EXPECT_EQ(session->Screen().RowText(1), "") << session->Describe();
  ASSERT_TRUE(LeaveMenu(*session));
  EXPECT_EQ(session->ExitCode(), 255) << session->Describe();
  const std::string& log = session->RawLog();
  std::string ending = std::string(kManagementFileFailed) + "\r\n";
  EXPECT_TRUE(log.size() >= ending.size() && log.compare(log.size() - ending.size(), ending.size(), ending) == 0)
      << session->Describe();
  EXPECT_EQ(ReadBinaryFile(management), StampBytes(kLastEnd));
}

}  // namespace
}  // namespace tq::harness
