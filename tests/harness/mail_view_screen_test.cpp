// tqpost's mail views under a terminal: the list and its pages, reading a
// mail through the pager, keeping or deleting it, and the empty view.  The
// mails are files that the test lays into the station's mailbox.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/harness/tqpost_screens.h"

namespace tq::harness {
namespace {

// MailBytes stores these numbers as a mail's sender. PC02 is never started: OneStation names it
// only so that the list has a name to show for number 2.
constexpr uint8_t kOwnNo = 1;     // PC01, the station under test
constexpr uint8_t kSenderNo = 2;  // PC02, only a machine line
// DOS time counts seconds in twos, hence the even 8. The list leaves seconds out, so a mail with
// this stamp reads 21-03-04 05:06.
constexpr DosStamp kSent = StampOf(2021, 3, 4, 5, 6, 8);

// The one station is index 0, which is the 0 passed to MailboxDir, WorkDir and OpenTqpost
// throughout.
StationLanOptions OneStation() { return {.stations = {"PC01"}, .extra_lines = {"M2=PC02;/tmp/pc02-unused"}}; }

// The path goes to tqpost's environment under kPagerLogVariable. Tests compare the file with a
// mail's text to see what the pager got, and take a missing file to mean that no mail was read.
std::string PagerLog(const StationLan& lan) { return lan.Root() + "/pager.log"; }

// The first line of list number n names n, so a row shows which mail it is.
std::string NumberedText(int n) {
  // The longest text used, with two-digit numbers, is 31 bytes and its terminator, well inside the
  // buffer.
  char text[64];
  std::snprintf(text, sizeof text, "Mail %02d\r\nThe text of mail %02d.\r\n", n, n);
  return text;
}

// Mails 1 to count, unread, in files 0 to count - 1 (the listing follows
// the names).
void WriteNumberedMails(const StationLan& lan, int count) {
  // List number n is file n - 1, so list number 3 is file 2. Stamp and sender are the same
  // throughout, which leaves the first line as the one thing that tells the mails apart.
  for (int n = 1; n <= count; ++n) {
    WriteBinaryFile(MailPath(lan.MailboxDir(0), n - 1), MailBytes(0, kSent, kSenderNo, NumberedText(n)));
  }
}

// tqpost at the menu, entered into a view ("2" unread, "3" saved) and waiting
// at its list prompt.
std::unique_ptr<PtySession> OpenView(const StationLan& lan, const char* view, bool utf8 = false) {
  auto session = lan.OpenTqpost(0, {}, {std::string(kPagerLogVariable) + "=" + PagerLog(lan)}, utf8);
  // EXPECT, not ASSERT: gtest's fatal assertions need a function that returns void. A failed wait
  // is recorded and the caller still gets its session.
  EXPECT_TRUE(session->WaitForTextAt(24, 15, kMenuPrompt));
  session->Type(std::string(view) + "\r");
  EXPECT_TRUE(session->WaitForTextAt(23, 1, kListPrompt));
  return session;
}

// Rows 1.. show list numbers first to last (each with its own mail), and
// the rest of the page is empty.
bool PageShows(const ScreenModel& screen, int first, int last) {
  // The prompt on row 23 is required too, so a screen still being drawn, or one of another view,
  // does not pass as a page.
  if (!screen.HasTextAt(23, 1, kListPrompt)) return false;
  for (int row = 1; row <= 22; ++row) {
    // With first = 23, row 1 must hold mail 23 and row 22 mail 44. With first = last = 45, row 1
    // holds mail 45 and rows 2 to 22 must be blank.
    int n = first + row - 1;
    if (n > last) {
      if (!screen.RowText(row).empty()) return false;
      continue;
    }
    char number[16];
    char line[32];
    // The number is right-aligned in columns 1 to 3 and the first line starts at column 41, so
    // mail 3 must give "  3" and "Mail 03" on the same row.
    std::snprintf(number, sizeof number, "%3d", n);
    std::snprintf(line, sizeof line, "Mail %02d", n);
    if (screen.TextAt(row, 1, 3) != number || screen.TextAt(row, 41, 7) != line) return false;
  }
  return true;
}

// Where nothing is listed, between the prompt and the keys.
bool EmptyList(const ScreenModel& screen) {
  // Row 24 must be blank as well, so the list does not count as back while the keep question still
  // stands there.
  if (!screen.HasTextAt(23, 1, kListPrompt) || !screen.RowText(24).empty()) return false;
  for (int row = 1; row <= 22; ++row) {
    if (!screen.RowText(row).empty()) return false;
  }
  return true;
}

// After a key that must change nothing: a marker in the command field
// shows that the key was taken.
::testing::AssertionResult CommandTaken(PtySession& session) {
  // Typed without Enter, so it chooses no mail. Keys are taken in order: once the 7 shows in the
  // field at column 59, the key before it has been dealt with. An N or B typed later drops it
  // again.
  session.Type("7");
  return session.WaitForTextAt(23, 59, "7");
}

// Looks in the station's work directory for the copy handed to the pager. The rfind with position
// 0 can match only at the start of the name, which makes it a prefix test.
bool TemporaryFileLeft(const StationLan& lan) {
  for (const auto& entry : std::filesystem::directory_iterator(lan.WorkDir(0))) {
    if (entry.path().filename().string().rfind("TP", 0) == 0) return true;
  }
  return false;
}

// A step of paging: the keys, then the page that shows (first = 0: the
// page stays as it was, and the screen is not cleared).
struct PageStep {
  // Zero can stand for "no change" because list numbers begin at 1.
  const char* keys;
  int first;
  int last;
};

// The steps run in one session, so each starts from the page that the step before it left.
struct PagingCase {
  const char* name;
  int mails;
  std::vector<PageStep> steps;
};

// gtest finds this by the argument's type and prints the case's name in failures in place of its
// raw bytes.
void PrintTo(const PagingCase& c, std::ostream* out) { *out << c.name; }

// A page holds 22 mails: 22 is the largest list without a second page, 23 the smallest with one,
// and 45 makes pages of 22, 22 and 1. The unchanged steps try N on the last page and B on the
// first, in both letter cases.
const PagingCase kPagingCases[] = {
    {"TwentyTwoFitOnePage", 22, {{"N", 0, 0}, {"B", 0, 0}}},
    {"TwentyThree", 23, {{"N", 23, 23}, {"n", 0, 0}, {"B", 1, 22}, {"b", 0, 0}}},
    {"FortyFive", 45, {{"N", 23, 44}, {"N", 45, 45}, {"N", 0, 0}, {"B", 23, 44}, {"B", 1, 22}}},
    // What is typed before N or B is dropped: they act at once.
    {"DigitsBeforeNextAndBack", 45, {{"1N", 23, 44}, {"12b", 1, 22}}},
};

class Paging : public ::testing::TestWithParam<PagingCase> {};

TEST_P(Paging, ShowsTheRightNumbersOnTheRightRows) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  const PagingCase& c = GetParam();
  StationLan lan(OneStation());
  WriteNumberedMails(lan, c.mails);
  ASSERT_TRUE(lan.Start());
  auto session = OpenView(lan, "2");
  // These two hold the page expected now. A step that turns the page updates them, and an
  // unchanged step is checked against them.
  int first = 1;
  int last = c.mails < 22 ? c.mails : 22;
  ASSERT_TRUE(session->WaitForScreen([&](const ScreenModel& s) { return PageShows(s, first, last); }, "page 1"));

  for (const PageStep& step : c.steps) {
    SCOPED_TRACE(std::string("after ") + step.keys);
    // Counted before the keys are sent, so that the difference afterwards belongs to this step
    // alone.
    size_t clears = CountOf(session->RawLog(), kClearScreen);
    session->Type(step.keys);
    // An unchanged page gives nothing to wait for. Without CommandTaken the checks below could run
    // before tqpost had read the key, and pass for that reason.
    if (step.first == 0) {
      ASSERT_TRUE(CommandTaken(*session));
      EXPECT_EQ(CountOf(session->RawLog(), kClearScreen), clears) << session->Describe();
      EXPECT_TRUE(PageShows(session->Screen(), first, last)) << session->Describe();
      continue;
    }
    first = step.first;
    last = step.last;
    ASSERT_TRUE(session->WaitForScreen([&](const ScreenModel& s) { return PageShows(s, first, last); },
                                       "mails " + std::to_string(first) + " to " + std::to_string(last)));
    // One clear for each page turned: a second would mean that the page was drawn twice.
    EXPECT_EQ(CountOf(session->RawLog(), kClearScreen), clears + 1) << session->Describe();
  }
  EXPECT_FALSE(FileExists(PagerLog(lan))) << "no mail was read";
  session->Type("Q");
  ASSERT_TRUE(MenuSettled(*session));
  ASSERT_TRUE(LeaveMenu(*session));
  EXPECT_EQ(session->ExitCode(), 0) << session->Describe();
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Mailboxes, Paging, ::testing::ValuesIn(kPagingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Page 2 is showing when 3 is typed. Its third row holds mail 25, so the pager's log tells whether
// the number was taken from the whole list or from the row.
TEST(MailList, ANumberOnTheSecondPageReadsThatMailOfTheList) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StationLan lan(OneStation());
  WriteNumberedMails(lan, 45);
  ASSERT_TRUE(lan.Start());
  auto session = OpenView(lan, "2");
  session->Type("N");
  ASSERT_TRUE(session->WaitForScreen([](const ScreenModel& s) { return PageShows(s, 23, 44); }, "page 2"));

  session->Type("3\r");
  ASSERT_TRUE(session->WaitForTextAt(24, 1, kKeepQuestion));
  EXPECT_EQ(ReadBinaryFile(PagerLog(lan)), NumberedText(3));
  session->Type("n\r");
  // Deleted; the list starts again at page 1, one shorter.
  ASSERT_TRUE(session->WaitForScreen(
      [](const ScreenModel& s) { return s.TextAt(3, 1, 3) == "  3" && s.TextAt(3, 41, 7) == "Mail 04"; },
      "mail 4 as list number 3"));
  // Mail 3 was file 2 and is gone. File 3, now listed as number 3, must still be there: the
  // numbers close up, the files keep their names.
  EXPECT_FALSE(FileExists(MailPath(lan.MailboxDir(0), 2)));
  EXPECT_TRUE(FileExists(MailPath(lan.MailboxDir(0), 3)));
  EXPECT_TRUE(session->Screen().RowText(24).empty()) << session->Describe();
  EXPECT_TRUE(session->Screen().HasTextAt(1, 1, "  1 PC02")) << session->Describe();
}

// The stamps are deliberately out of date order, so the rows also show that the list follows the
// file names and not the time sent.
TEST(MailList, ShowsSenderStampSizeAndFirstLineInTheirColumns) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StationLan lan(OneStation());
  struct Listed {
    uint8_t sender;
    DosStamp stamp;
    std::string text;
    std::string row;  // what the list shows for it
  };
  // 12 + 86 + 2 = 100 bytes of text. The size column shows the whole file with its 7-byte header,
  // hence 107 in the expected row; the mail with no text shows 7.
  const std::string hundred = "Short line\r\n" + std::string(86, 'x') + "\r\n";
  // "お知らせ：来週の会議は第二会議室です" (36 bytes); 30 of them are 15 characters.
  const std::string japanese =
      "\x82\xa8\x92m\x82\xe7\x82\xb9\x81" "F\x97\x88\x8fT\x82\xcc\x89\xef\x8b" "c\x82\xcd\x91\xe6\x93\xf1\x89\xef"
      "\x8b" "c\x8e\xba\x82\xc5\x82\xb7";
  // The first line is cut at 30 bytes, columns 41 to 70: the 42-character line ends at "0123".
  // Years show two digits, so 1999 reads 99 and 2000 reads 00.
  const std::vector<Listed> mails = {
      {kSenderNo, StampOf(2000, 1, 2, 3, 4, 5), hundred, "  1 PC02     00-01-02 03:04    107Bytes Short line"},
      {kOwnNo, StampOf(1999, 12, 31, 23, 59, 58), "123456789012345678901234567890\r\nrest\r\n",
       "  2 PC01     99-12-31 23:59     45Bytes 123456789012345678901234567890"},
      {kSenderNo, StampOf(2021, 11, 30, 9, 8), "abcdefghijklmnopqrstuvwxyz0123456789ABCDEF",
       "  3 PC02     21-11-30 09:08     49Bytes abcdefghijklmnopqrstuvwxyz0123"},
      {kSenderNo, StampOf(2010, 10, 10, 10, 10), japanese + "\r\n",
       "  4 PC02     10-10-10 10:10     45Bytes " + japanese.substr(0, 30)},
      {kSenderNo, StampOf(2022, 2, 22, 22, 22), "", "  5 PC02     22-02-22 22:22      7Bytes"},
  };
  for (size_t i = 0; i < mails.size(); ++i) {
    WriteBinaryFile(MailPath(lan.MailboxDir(0), static_cast<int>(i)),
                    MailBytes(0, mails[i].stamp, mails[i].sender, mails[i].text));
  }
  ASSERT_EQ(hundred.size(), 100u);
  ASSERT_TRUE(lan.Start());
  auto session = OpenView(lan, "2");
  // The fifth number is waited for before the rows are compared, since the prompt that OpenView
  // waits for does not by itself show that the rows are drawn.
  ASSERT_TRUE(session->WaitForScreen([](const ScreenModel& s) { return s.TextAt(5, 1, 3) == "  5"; }, "five mails"));
  for (size_t i = 0; i < mails.size(); ++i) {
    EXPECT_EQ(session->Screen().RowText(static_cast<int>(i) + 1), mails[i].row) << session->Describe();
  }
  EXPECT_EQ(session->Screen().RowText(6), "") << session->Describe();
}

TEST(MailList, AJapaneseFirstLineReadsRightInAUtf8Terminal) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StationLan lan(OneStation());
  // "会議の予定について": 予 has the trail byte 0x5C, a backslash.
  const std::string subject = "\x89\xef\x8b" "c\x82\xcc\x97\x5c\x92\xe8\x82\xc9\x82\xc2\x82\xa2\x82\xc4";
  // 18 bytes of subject, 2 of line end, 6 of body and 7 of header make the 33 bytes expected in
  // the row.
  WriteBinaryFile(MailPath(lan.MailboxDir(0), 0), MailBytes(0, kSent, kSenderNo, subject + "\r\nbody\r\n"));
  ASSERT_TRUE(lan.Start());
  auto session = OpenView(lan, "2", /*utf8=*/true);
  // The wait compares Shift-JIS bytes, the check after it the same row as UTF-8.
  ASSERT_TRUE(session->WaitForTextAt(1, 41, subject));
  EXPECT_EQ(session->Screen().RowTextUtf8(1), "  1 PC02     21-03-04 05:06     33Bytes " + ShiftJisToUtf8(subject))
      << session->Describe();
  EXPECT_EQ(session->Screen().RowTextUtf8(23), ShiftJisToUtf8(kListPrompt)) << session->Describe();
}

TEST(ReadingMail, EnterKeepsAnUnreadMailAsSavedAndItMovesToTheSavedView) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StationLan lan(OneStation());
  const std::string text = "Lunch at noon?\r\nSee you.\r\n";
  const std::string unread = MailBytes(0, kSent, kSenderNo, text);
  // The saved mail has the lower file number, so the saved view must later list it first and the
  // newly kept one second.
  WriteBinaryFile(MailPath(lan.MailboxDir(0), 0x0a), MailBytes(1, StampOf(2019, 1, 1, 0, 0), kSenderNo, "Old\r\n"));
  WriteBinaryFile(MailPath(lan.MailboxDir(0), 0x0b), unread);
  ASSERT_TRUE(lan.Start());

  // Opened here and not through OpenView, because the new-mail notice has to be checked at the
  // menu before a view is entered.
  auto session = lan.OpenTqpost(0, {}, {std::string(kPagerLogVariable) + "=" + PagerLog(lan)});
  ASSERT_TRUE(MenuSettled(*session));
  ASSERT_TRUE(session->Screen().HasTextAt(1, 58, kNewMailNotice)) << session->Describe();
  // MenuSettled leaves its marker in the one-byte choice field. The backspace takes it out, so
  // that the 2 has room.
  session->Type("\b2\r");
  ASSERT_TRUE(session->WaitForTextAt(23, 1, kListPrompt));
  EXPECT_EQ(session->Screen().RowText(1), "  1 PC02     21-03-04 05:06     33Bytes Lunch at noon?")
      << session->Describe();
  EXPECT_EQ(session->Screen().RowText(2), "") << "the saved mail is not in the unread view\n" << session->Describe();

  session->Type("1\r");
  // The answer field is the bracketed Y.
  ASSERT_TRUE(session->WaitForScreen(
      [](const ScreenModel& s) { return s.HasTextAt(24, 1, kKeepQuestion) && s.Cursor() == ScreenPosition{24, 37}; },
      "the keep question with the cursor on its Y"));
  EXPECT_EQ(ReadBinaryFile(PagerLog(lan)), text) << "the pager was given the text alone";
  // Enter alone accepts the Y already in the field.
  session->Type("\r");
  ASSERT_TRUE(session->WaitForScreen(EmptyList, "the empty unread list"));
  std::string saved = unread;
  // Byte 1 of the header is the read flag. Keeping a mail may change that byte and nothing else,
  // neither the stamp nor the text.
  saved[1] = 1;
  EXPECT_EQ(ReadBinaryFile(MailPath(lan.MailboxDir(0), 0x0b)), saved);

  // Nothing left to choose: a number reads nothing.
  session->Type("1\r");
  ASSERT_TRUE(CommandTaken(*session));
  EXPECT_EQ(ReadBinaryFile(PagerLog(lan)), text) << "read once only";

  session->Type("Q");
  ASSERT_TRUE(MenuSettled(*session));
  // The station has no title lines, so without the notice row 1 is blank.
  EXPECT_EQ(session->Screen().RowText(1), "") << "no new mail is left\n" << session->Describe();
  session->Type("\b3\r");
  ASSERT_TRUE(session->WaitForTextAt(23, 1, kListPrompt));
  EXPECT_EQ(session->Screen().RowText(1), "  1 PC02     19-01-01 00:00     12Bytes Old") << session->Describe();
  EXPECT_EQ(session->Screen().RowText(2), "  2 PC02     21-03-04 05:06     33Bytes Lunch at noon?")
      << session->Describe();
  session->Type("q");
  ASSERT_TRUE(MenuSettled(*session));
  ASSERT_TRUE(LeaveMenu(*session));
  EXPECT_EQ(session->ExitCode(), 0) << session->Describe();
  EXPECT_FALSE(TemporaryFileLeft(lan)) << "the pager's copy is removed";
}

// Saved means the file carries read flag 1, deleted that it is gone, unchanged that its bytes are
// as they were laid in.
enum class Outcome { kSaved, kDeleted, kUnchanged };

// The read flag must fit the view, 0 with "2" and 1 with "3". Otherwise the mail is not listed and
// the 1 typed by the test chooses nothing.
struct AnswerCase {
  const char* name;
  const char* view;
  uint8_t read_flag;
  bool read_only;
  const char* answer;
  Outcome outcome;
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

// A case may hold two answers: "x\rn\r" is refused at x and deletes at n, and "0\r\r" is refused
// at 0 and then keeps by Enter alone.
const AnswerCase kAnswerCases[] = {
    {"UnreadLowerY", "2", 0, false, "y\r", Outcome::kSaved},
    {"UnreadUpperN", "2", 0, false, "N\r", Outcome::kDeleted},
    {"SavedLowerN", "3", 1, false, "n\r", Outcome::kDeleted},
    {"SavedEnter", "3", 1, false, "\r", Outcome::kSaved},
    {"SavedUpperY", "3", 1, false, "Y\r", Outcome::kSaved},
    // Any other answer asks again.
    {"OtherAnswerThenN", "2", 0, false, "x\rn\r", Outcome::kDeleted},
    {"OtherAnswerThenEnter", "3", 1, false, "0\r\r", Outcome::kSaved},
    // A read-only mail can be neither deleted nor rewritten: it stays as it
    // was, the program says so, and it is listed again.
    {"ReadOnlyUnreadN", "2", 0, true, "n\r", Outcome::kUnchanged},
    {"ReadOnlyUnreadEnter", "2", 0, true, "\r", Outcome::kUnchanged},
};

class KeepQuestion : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(KeepQuestion, KeepsAsSavedOrDeletes) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  const AnswerCase& c = GetParam();
  StationLan lan(OneStation());
  const std::string text = "Minutes of the meeting\r\n1. budget\r\n2. plans\r\n";
  const std::string path = MailPath(lan.MailboxDir(0), 0x123);
  const std::string mail = MailBytes(c.read_flag, kSent, kSenderNo, text);
  WriteBinaryFile(path, mail);
  if (c.read_only) {
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  }
  ASSERT_TRUE(lan.Start());
  auto session = OpenView(lan, c.view);
  session->Type("1\r");
  ASSERT_TRUE(session->WaitForTextAt(24, 1, kKeepQuestion));
  EXPECT_EQ(ReadBinaryFile(PagerLog(lan)), text);
  session->Type(c.answer);
  if (c.outcome == Outcome::kUnchanged) {
    ASSERT_TRUE(session->WaitForTextAt(24, 1, kWriteFailed));
    EXPECT_EQ(ReadBinaryFile(path), mail);
    session->Type(" ");
  }
  // Back at the list, which is scanned afresh.
  ASSERT_TRUE(session->WaitForScreen(
      [](const ScreenModel& s) { return s.HasTextAt(23, 1, kListPrompt) && s.RowText(24).empty(); }, "the list"));
  switch (c.outcome) {
    case Outcome::kSaved:
      EXPECT_EQ(ReadBinaryFile(path), MailBytes(1, kSent, kSenderNo, text));
      break;
    case Outcome::kDeleted:
      EXPECT_FALSE(FileExists(path));
      break;
    case Outcome::kUnchanged:
      EXPECT_EQ(ReadBinaryFile(path), mail);
      break;
  }
  // Listed again when it is still a mail of this view.
  bool listed = c.outcome == Outcome::kUnchanged || (c.outcome == Outcome::kSaved && c.read_flag == 1);
  EXPECT_EQ(session->Screen().TextAt(1, 41, 22), listed ? "Minutes of the meeting" : std::string(22, ' '))
      << session->Describe();
  for (const auto& entry : std::filesystem::directory_iterator(lan.MailboxDir(0))) {
    EXPECT_NE(entry.path().extension(), ".$$$") << "a keep's work file is left: " << entry.path();
  }
  session->Type("Q");
  ASSERT_TRUE(MenuSettled(*session));
  ASSERT_TRUE(LeaveMenu(*session));
  EXPECT_EQ(session->ExitCode(), 0) << session->Describe();
  EXPECT_FALSE(TemporaryFileLeft(lan)) << "the pager's copy is removed";
}

INSTANTIATE_TEST_SUITE_P(Answers, KeepQuestion, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A small file system of the test's own over the mailbox (a tmpfs in a
// mount namespace of the test process; needs root), taken away again before
// the stations' directories are removed.
class SmallDisk {
 public:
  explicit SmallDisk(std::string path) : path_(std::move(path)) {}
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  // Empty when mounted, else why not.
  std::string Mount(const char* options) {
    if (geteuid() != 0) return "needs root to mount a small file system";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("no mount namespace: ") + std::strerror(errno);
    }
    if (mount("tmpfs", path_.c_str(), "tmpfs", 0, options) != 0) return std::string("mount: ") + std::strerror(errno);
    mounted_ = true;
    return "";
  }
  // Writes a file until the disk has no room left.
  void Fill() {
    int fd = open((path_ + "/FILLER").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const std::string chunk(4096, 'f');
    while (fd >= 0 && write(fd, chunk.data(), chunk.size()) > 0) {
    }
    if (fd >= 0) close(fd);
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// A keep on a disk that is really full: the mail stays as it was (unread
// and whole), the program says so with its write-error wording, and leaves
// no work file; a delete, which needs no room, still deletes.
TEST(ReadingMail, AKeepOnAFullDiskSaysSoAndLeavesTheMailAsItWas) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  StationLan lan(OneStation());
  SmallDisk disk(lan.MailboxDir(0));
  if (std::string why = disk.Mount("size=256k,mode=0700"); !why.empty()) GTEST_SKIP() << why;
  std::string text = "Minutes of the meeting\r\n";
  for (int i = 0; i < 200; ++i) text += "A line of the minutes, long enough to take room.\r\n";
  const std::string path = MailPath(lan.MailboxDir(0), 0);
  const std::string mail = MailBytes(0, kSent, kSenderNo, text);
  WriteBinaryFile(path, mail);
  disk.Fill();
  ASSERT_TRUE(lan.Start());

  auto session = OpenView(lan, "2");
  session->Type("1\r");
  ASSERT_TRUE(session->WaitForTextAt(24, 1, kKeepQuestion));
  session->Type("\r");
  ASSERT_TRUE(session->WaitForTextAt(24, 1, kWriteFailed));
  EXPECT_EQ(ReadBinaryFile(path), mail);
  session->Type(" ");
  ASSERT_TRUE(session->WaitForScreen(
      [](const ScreenModel& s) { return s.HasTextAt(23, 1, kListPrompt) && s.RowText(24).empty(); }, "the list"));
  EXPECT_EQ(session->Screen().TextAt(1, 41, 22), "Minutes of the meeting") << "still unread";
  for (const auto& entry : std::filesystem::directory_iterator(lan.MailboxDir(0))) {
    EXPECT_NE(entry.path().extension(), ".$$$") << "a keep's work file is left: " << entry.path();
  }

  session->Type("1\r");
  ASSERT_TRUE(session->WaitForTextAt(24, 1, kKeepQuestion));
  session->Type("n\r");
  ASSERT_TRUE(session->WaitForScreen(
      [](const ScreenModel& s) { return s.HasTextAt(23, 1, kListPrompt) && s.RowText(24).empty(); }, "the list"));
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(CountOf(session->RawLog(), kWriteFailed), 1u) << session->Describe();
  session->Type("Q");
  ASSERT_TRUE(MenuSettled(*session));
  ASSERT_TRUE(LeaveMenu(*session));
  EXPECT_EQ(session->ExitCode(), 0) << session->Describe();
}

// These views are empty on entry, which shows a message and waits for a key. A list that loses its
// last mail while open keeps its prompt instead, as EmptyList checks.
struct EmptyViewCase {
  const char* name;
  const char* view;
  std::string file;  // the bytes of the one file MLBOXFIL.000, none when empty
};

void PrintTo(const EmptyViewCase& c, std::ostream* out) { *out << c.name; }

// The two middle cases hold one good mail of the other view's kind. The last gives its length of 3
// outright, because a zero byte inside would end the string early.
const EmptyViewCase kEmptyViewCases[] = {
    {"UnreadOfAnEmptyMailbox", "2", ""},
    {"UnreadWithOnlyASavedMail", "2", MailBytes(1, kSent, kSenderNo, "Hello\r\n")},
    {"SavedWithOnlyAnUnreadMail", "3", MailBytes(0, kSent, kSenderNo, "Hello\r\n")},
    // Too short to hold a header: no mail of any kind.
    {"UnreadWithOnlyAFileTooShortForAHeader", "2", std::string("\x1a\0\x01", 3)},
};

class EmptyView : public ::testing::TestWithParam<EmptyViewCase> {};

TEST_P(EmptyView, SaysSoAndWaitsForAKey) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  const EmptyViewCase& c = GetParam();
  StationLan lan(OneStation());
  if (!c.file.empty()) WriteBinaryFile(MailPath(lan.MailboxDir(0), 0), c.file);
  ASSERT_TRUE(lan.Start());
  auto session = lan.OpenTqpost(0);
  ASSERT_TRUE(session->WaitForTextAt(24, 15, kMenuPrompt));
  // OpenView would not do here: it waits for the list prompt, and an empty view goes straight to
  // the key prompt.
  session->Type(std::string(c.view) + "\r");
  ASSERT_TRUE(session->WaitForTextAt(24, 1, kPressAnyKey));
  const ScreenModel& screen = session->Screen();
  // 57 blanks put the message at column 58.
  EXPECT_EQ(screen.RowText(1), std::string(57, ' ') + kNoMail) << session->Describe();
  for (int row = 2; row <= 23; ++row) EXPECT_EQ(screen.RowText(row), "") << "row " << row;
  EXPECT_EQ(screen.RowText(24), kPressAnyKey);

  session->Type("x");
  ASSERT_TRUE(MenuSettled(*session));
  ASSERT_TRUE(LeaveMenu(*session));
  EXPECT_EQ(session->ExitCode(), 0) << session->Describe();
  // Looking into a view must not touch the file, whether it is a mail of the other kind or no mail
  // at all.
  if (!c.file.empty()) {
    EXPECT_EQ(ReadBinaryFile(MailPath(lan.MailboxDir(0), 0)), c.file) << "left as it was";
  }
}

INSTANTIATE_TEST_SUITE_P(Views, EmptyView, ::testing::ValuesIn(kEmptyViewCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tq::harness
