/*
 * Checks the mailbox scan against real files in a scratch directory and, where exact search
 * records matter, against a scripted search. The tests write mails, call ScanMailbox with a mode
 * and a directory, and read the result from the globals MailboxTable and MailboxCount. What counts
 * as new depends on another global, LastCheckStamp, which the fixture clears before and after each
 * of its tests. Further tests call the helpers directly: header reading, path joining and the
 * classification of a single mail.
 */
#include "mailbox/mailbox_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/mailbox/mailbox_files.h"
#include "tests/support/scratch_dir.h"
#include "wire/mail_name.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::EntryName;
using testing::FoundRecord;
using testing::ScriptedSearch;
using testing::Stamp;
using testing::WriteMail;

std::string MailName(unsigned number) { return MailFileName(number); }

// Stops at MailboxCount because slots behind it are not cleared by a scan and may hold older data.
std::vector<std::string> ListedNames() {
  std::vector<std::string> names;
  for (uint16_t i = 0; i < MailboxCount; ++i) names.push_back(EntryName(MailboxTable[i]));
  return names;
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box_.Made());
    // With a zero stamp any mail whose own stamp is not zero counts as new, so tests that need a
    // real boundary set their own.
    LastCheckStamp = {};
  }
  void TearDown() override { LastCheckStamp = {}; }
  fs::path At(const std::string& name) const { return box_ / name; }
  // The scan puts the name pattern straight behind this text, so it has to end in a separator
  // already.
  std::string Directory() const { return box_.ProgramPath(); }

  testing::ScratchDir box_;
};

TEST_F(ScanTest, ThreeHundredUnreadMailsFillTheTableWithTheFirst255) {
  for (unsigned i = 0; i < 300; ++i) WriteMail(At(MailName(i)), 0, Stamp(2024, 1, 2, 3, 4), 1, "text\r\n");
  // The answer is the requested mode as soon as one mail is kept; the 45 mails that found no slot
  // do not change it.
  EXPECT_EQ(ScanMailbox(ScanUnread | ScanNew, Directory().c_str()), ScanUnread | ScanNew);
  ASSERT_EQ(MailboxCount, kMailboxTableSize);
  // The search reports names in order, so the first 255 are .000 to .0fe.
  std::vector<std::string> expected;
  for (unsigned i = 0; i < kMailboxTableSize; ++i) expected.push_back(MailName(i));
  EXPECT_EQ(ListedNames(), expected);
}

TEST_F(ScanTest, EachModeKeepsItsKindOfMail) {
  // The check falls between the two unread mails: 2 June is after it and new, 1 May is before it
  // and old.
  LastCheckStamp = Stamp(2024, 6, 1, 12, 0);
  WriteMail(At("MLBOXFIL.001"), 0, Stamp(2024, 6, 2, 8, 0), 1, "unread, new\r\n");
  WriteMail(At("MLBOXFIL.002"), 0, Stamp(2024, 5, 1, 8, 0), 1, "unread, old\r\n");
  WriteMail(At("MLBOXFIL.003"), 1, Stamp(2024, 6, 3, 8, 0), 1, "saved\r\n");
  WriteMail(At("MLBOXFIL.004"), 0x80, Stamp(2024, 6, 3, 8, 0), 1, "saved, odd flag\r\n");

  struct Case {
    uint16_t mode;
    std::vector<std::string> listed;
  };
  // Both saved mails are dated after the check yet are missing from the list for ScanNew, since a
  // mail that has been read is not new.
  const std::vector<Case> cases = {
      {ScanUnread | ScanNew, {"MLBOXFIL.001", "MLBOXFIL.002"}},
      {ScanSaved, {"MLBOXFIL.003", "MLBOXFIL.004"}},
      {ScanNew, {"MLBOXFIL.001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(ScanMailbox(c.mode, Directory().c_str()), c.mode);
    EXPECT_EQ(ListedNames(), c.listed);
  }
}

TEST_F(ScanTest, NothingKeptGivesZeroAndAnEmptyTable) {
  WriteMail(At("MLBOXFIL.001"), 1, Stamp(2024, 6, 3, 8, 0), 1, "saved\r\n");
  // Puts an entry in the table first, so that the zero count below proves that the next scan
  // dropped it.
  ASSERT_EQ(ScanMailbox(ScanSaved, Directory().c_str()), ScanSaved);
  ASSERT_EQ(MailboxCount, 1);
  // Every scan refills the table from the start.
  EXPECT_EQ(ScanMailbox(ScanUnread | ScanNew, Directory().c_str()), 0);
  EXPECT_EQ(MailboxCount, 0);
  std::string missing = box_ / "nowhere\\";
  EXPECT_EQ(ScanMailbox(ScanSaved, missing.c_str()), 0);
  EXPECT_EQ(MailboxCount, 0);
}

TEST_F(ScanTest, AnyExtensionOrNoneIsAMailButOtherNamesAreNot) {
  const PackedStamp stamp = Stamp(2024, 1, 1, 0, 0);
  for (const char* name : {"MLBOXFIL.TXT", "MLBOXFIL", "MLBOXFIL.01F", "MAILMANG.BIN", "MLBOXTMP.$$$", "KP000000.$$$", "MLBOXFI.001"}) {
    WriteMail(At(name), 0, stamp, 1, "x");
  }
  ScanMailbox(ScanUnread | ScanNew, Directory().c_str());
  std::vector<std::string> names = ListedNames();
  // Compared as sets, because only membership matters here and not the order of the search.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"MLBOXFIL.TXT", "MLBOXFIL", "MLBOXFIL.01F"}));
}

TEST_F(ScanTest, FilesThatHoldNoWholeHeaderAreSkipped) {
  testing::WriteWholeFile(At("MLBOXFIL.001"), "");
  // Six bytes are one short of the seven-byte header. The length is given because the second byte
  // is zero and would otherwise end the string.
  testing::WriteWholeFile(At("MLBOXFIL.002"), std::string("\x1a\x00\x01\x02\x03\x04", 6));
  WriteMail(At("MLBOXFIL.003"), 0, Stamp(2024, 1, 1, 0, 0), 1, "");  // header alone: a mail
  EXPECT_EQ(ScanMailbox(ScanUnread | ScanNew, Directory().c_str()), ScanUnread | ScanNew);
  EXPECT_EQ(ListedNames(), std::vector<std::string>{"MLBOXFIL.003"});

  MailHeader header;
  // A marker that survives only if the failed reads leave the caller's header alone; the
  // successful read then replaces it with the sender 1.
  header.sender = 0x77;
  EXPECT_FALSE(ReadMailHeader(At("MLBOXFIL.002").c_str(), header));
  EXPECT_FALSE(ReadMailHeader(At("MLBOXFIL.999").c_str(), header));
  EXPECT_EQ(header.sender, 0x77) << "a failed read changed the header";
  EXPECT_TRUE(ReadMailHeader(At("MLBOXFIL.003").c_str(), header));
  EXPECT_EQ(header.sender, 1);
}

TEST_F(ScanTest, ReadOnlyMailsAreListedDirectoriesAndHiddenFilesAreNot) {
  WriteMail(At("MLBOXFIL.001"), 0, Stamp(2024, 1, 1, 0, 0), 1, "read-only");
  fs::permissions(At("MLBOXFIL.001"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The directory's name fits the pattern, so only its attribute can keep it off the list.
  fs::create_directory(At("MLBOXFIL.002"));
  // Dot files count as hidden; the search matches them without their dot.
  WriteMail(At(".MLBOXFIL"), 0, Stamp(2024, 1, 1, 0, 0), 1, "hidden");
  WriteMail(At(".MLBOXFIL.04"), 0, Stamp(2024, 1, 1, 0, 0), 1, "hidden");
  WriteMail(At("MLBOXFIL.003"), 0, Stamp(2024, 1, 1, 0, 0), 1, "ordinary");
  ScanMailbox(ScanUnread | ScanNew, Directory().c_str());
  ASSERT_EQ(ListedNames(), (std::vector<std::string>{"MLBOXFIL.001", "MLBOXFIL.003"}));
  EXPECT_EQ(MailboxTable[0][kEntryAttributeOffset], kAttrArchive | kAttrReadOnly);
  EXPECT_EQ(MailboxTable[1][kEntryAttributeOffset], kAttrArchive);
}

TEST_F(ScanTest, EntryHoldsTheFileSizeAndA12CharacterNameWithoutTerminator) {
  WriteMail(At("MLBOXFIL.01F"), 0, Stamp(2024, 1, 1, 0, 0), 1, std::string(100, 'a'));
  ScanMailbox(ScanUnread | ScanNew, Directory().c_str());
  ASSERT_EQ(MailboxCount, 1);
  // 100 bytes of text behind a header of 7 bytes.
  EXPECT_EQ(EntryFileSize(MailboxTable[0]), 107u);
  // The name fills the whole field and leaves no room for a zero, so it must be read by length and
  // not as a C string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(MailboxTable[0].data() + kEntryNameOffset), kEntryNameSize),
            "MLBOXFIL.01F");
  PathBuffer path;
  ASSERT_TRUE(BuildEntryPath(path, Directory().c_str(), MailboxTable[0]));
  EXPECT_EQ(std::string(path.data()), Directory() + "MLBOXFIL.01F");
}

// The attribute filter and the 21 copied bytes, with a search that reports
// chosen records for files that exist.
TEST_F(ScanTest, OnlyArchiveOrReadOnlyAttributesPass) {
  struct Case {
    uint8_t attribute;
    bool listed;
  };
  // The read-only bit passes alone or beside 0x20, 0x40 or 0xA0, while 0x20 passes alone or with
  // read-only but not with 0x40 (0x60). A hidden, system or directory bit (0x02, 0x04, 0x10)
  // refuses the entry even when an accepted bit is set, as in 0x22, 0x03 and 0x11.
  const std::vector<Case> cases = {
      {0x20, true},  {0x01, true},  {0x21, true},  {0x41, true},  {0xA1, true},  {0x00, false},
      {0x02, false}, {0x04, false}, {0x10, false}, {0x22, false}, {0x03, false}, {0x11, false},
      {0x40, false}, {0x60, false}, {0x30, false},
  };
  std::vector<FoundRecord> records;
  std::vector<std::string> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string name = MailName(static_cast<unsigned>(i));
    // The scan reads each header from disk, so every record needs a real unread mail; otherwise an
    // entry could be missing for that reason and not for its attribute.
    WriteMail(At(name), 0, Stamp(2024, 1, 1, 0, 0), 1, "x");
    records.push_back({cases[i].attribute, 0x1234, 0x5678, 0x0A0B0C0D, name});
    if (cases[i].listed) expected.push_back(name);
  }
  ScriptedSearch search(records);
  ScanMailbox(ScanUnread | ScanNew, Directory().c_str());
  EXPECT_EQ(ListedNames(), expected);
  // 0x16 asks for hidden, system and directory entries too, so the scan itself has to sort them
  // out.
  EXPECT_EQ(search.last_mask, 0x16);
  EXPECT_EQ(search.last_pattern, Directory() + "MLBOXFIL.*");
}

TEST_F(ScanTest, CopiesTwentyOneBytesStartingAtTheAttribute) {
  WriteMail(At("MLBOXFIL.7AB"), 0, Stamp(2024, 1, 1, 0, 0), 1, "x");
  ScriptedSearch search({{0x21, 0xBEEF, 0xCAFE, 0x01020304, "MLBOXFIL.7AB"}});
  MailboxTable[0].fill(0);
  // Slot 1 gets a known byte so that a copy running over the end of slot 0 shows up.
  MailboxTable[1].fill(0x5A);
  ScanMailbox(ScanUnread | ScanNew, Directory().c_str());
  ASSERT_EQ(MailboxCount, 1);
  FindData record = testing::MakeFindData({0x21, 0xBEEF, 0xCAFE, 0x01020304, "MLBOXFIL.7AB"});
  // One attribute byte, two of time, two of date, four of size and twelve of name make the 21; the
  // name's terminator stays behind.
  EXPECT_TRUE(std::equal(MailboxTable[0].begin(), MailboxTable[0].end(), record.begin() + kFindAttributeOffset));
  EXPECT_EQ(MailboxTable[1][0], 0x5A) << "written past the entry";
}

TEST_F(ScanTest, AFailingSearchKeepsWhatWasFound) {
  for (unsigned i = 0; i < 3; ++i) WriteMail(At(MailName(i)), 0, Stamp(2024, 1, 1, 0, 0), 1, "x");
  // The search reports two of the three and then fails.
  ScriptedSearch search({{0x20, 0, 0, 8, MailName(0)}, {0x20, 0, 0, 8, MailName(1)}});
  // A search that breaks off is answered like one that ran out: what was kept before counts.
  EXPECT_EQ(ScanMailbox(ScanUnread | ScanNew, Directory().c_str()), ScanUnread | ScanNew);
  EXPECT_EQ(ListedNames(), (std::vector<std::string>{MailName(0), MailName(1)}));
}

TEST(ScanLimitTest, DirectoriesTooLongForAMailPathAreRefused) {
  ScriptedSearch search({});
  for (size_t length : {kMaxMailboxDirectory - 1, kMaxMailboxDirectory, kMaxMailboxDirectory + 1, size_t{120}}) {
    // The backslash is part of the length, so one letter fewer goes before it.
    std::string directory = std::string(length - 1, 'd') + "\\";
    int before = search.searches;
    // A stale count shows that the table is emptied even when the directory is refused.
    MailboxCount = 7;
    EXPECT_EQ(ScanMailbox(ScanSaved, directory.c_str()), 0);
    EXPECT_EQ(MailboxCount, 0);
    // The scan answers 0 for each length because the search has no records, so only the number of
    // searches tells an accepted directory from a refused one.
    EXPECT_EQ(search.searches - before, length <= kMaxMailboxDirectory ? 1 : 0) << length;
  }
}

TEST(JoinPathTest, StaysInsideItsBuffer) {
  PathBuffer path;
  path.fill('#');
  // 70 characters and the 9 taken from the name give 79, or 80 with the terminator.
  std::string directory(70, 'd');
  EXPECT_TRUE(JoinPath(path, directory.c_str(), "ABCDEFGH.123", 12 - 3));  // name cut at 9
  EXPECT_EQ(std::string(path.data()), directory + "ABCDEFGH.");
  EXPECT_FALSE(JoinPath(path, directory.c_str(), "ABCDEFGH.123", 12));  // 82 would be needed
  // A refused join leaves an empty string, so the path from the join before cannot be used by
  // mistake.
  EXPECT_EQ(path[0], '\0');
  std::string exact(67, 'e');
  EXPECT_TRUE(JoinPath(path, exact.c_str(), "ABCDEFGH.123", 12));
  EXPECT_EQ(std::string(path.data()).size(), 79u);
}

struct ClassifyCase {
  const char* what;
  uint8_t read_flag;
  // Written as time word, then date word.
  PackedStamp stamp;
  PackedStamp last_check;
  uint16_t mode;
  uint16_t answer;
};

TEST_F(ScanTest, ClassifyComparesTheHeaderStampWithTheLastCheck) {
  const PackedStamp base = {0x6000, 0x5821};
  // The date word decides and the time word only breaks a tie: {0x0000, 0x5822} is later than the
  // base although its time is smaller, and {0xBF7D, 0x5820} is earlier although its time is
  // larger.
  const std::vector<ClassifyCase> cases = {
      {"equal stamps are not new", 0, base, base, ScanNew, 0},
      {"time one more is new", 0, {0x6001, 0x5821}, base, ScanNew, ScanNew},
      {"later date, earlier time is new", 0, {0x0000, 0x5822}, base, ScanNew, ScanNew},
      {"earlier date, later time is not new", 0, {0xBF7D, 0x5820}, base, ScanNew, 0},
      {"zero last check: any nonzero stamp is new", 0, {0x0001, 0x0000}, {0, 0}, ScanNew, ScanNew},
      {"zero last check: a zero stamp is not", 0, {0, 0}, {0, 0}, ScanNew, 0},
      {"unread in mode 5 whatever its stamp", 0, {0, 0}, base, ScanUnread | ScanNew, ScanUnread},
      {"saved is never new", 1, {0xFFFF, 0xFFFF}, base, ScanNew, 0},
      {"saved is not kept in mode 5", 1, {0xFFFF, 0xFFFF}, base, ScanUnread | ScanNew, 0},
      {"saved in mode 2", 1, base, base, ScanSaved, ScanSaved},
      {"any nonzero flag is saved", 0xFF, base, base, ScanSaved, ScanSaved},
      {"unread in mode 2", 0, base, base, ScanSaved, 0},
  };
  for (const auto& c : cases) {
    WriteMail(At("MLBOXFIL.000"), c.read_flag, c.stamp, 1, "x");
    LastCheckStamp = c.last_check;
    EXPECT_EQ(ClassifyMail(c.mode, At("MLBOXFIL.000").c_str()), c.answer) << c.what;
  }
  // Even with all three kinds requested, a header that cannot be read gives no kind.
  EXPECT_EQ(ClassifyMail(ScanSaved | ScanUnread | ScanNew, At("MLBOXFIL.404").c_str()), 0) << "missing file";
}

}  // namespace
}  // namespace tq
