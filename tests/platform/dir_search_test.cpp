/*
 * Runs directory searches over a scratch directory of hand-picked entries and checks the DOS-style
 * record that each match fills in. Small readers take name, attribute and numbers out of the raw
 * bytes. A search starts with FindFirst and goes on with FindNext on the same record, or a copy of
 * it, until the answer is no longer 0. The last tests cover entries removed during a search and
 * searches that are never finished.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/posix_files.h"
#include "tests/support/scratch_dir.h"

namespace tq {
namespace {

using testing::ScratchDir;

std::string NameOf(const FindData& data) {
  return std::string(reinterpret_cast<const char*>(&data[kFindNameOffset]));
}
uint8_t AttributeOf(const FindData& data) { return data[kFindAttributeOffset]; }
// Words are stored low byte first, so the bytes 0x34 0x12 read as 0x1234.
uint16_t WordAt(const FindData& data, size_t offset) {
  return static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
}
uint32_t SizeOf(const FindData& data) {
  return WordAt(data, kFindSizeOffset) | (static_cast<uint32_t>(WordAt(data, kFindSizeOffset + 2)) << 16);
}

struct Found {
  std::string name;
  uint8_t attribute;
  bool operator==(const Found&) const = default;
};
// Lets a failed comparison print entries readably, such as MLBOXFIL.001/0x20, and sets the stream
// back to decimal afterwards.
std::ostream& operator<<(std::ostream& out, const Found& f) {
  return out << f.name << "/0x" << std::hex << int(f.attribute) << std::dec;
}

class DirSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("MLBOXFIL.001", "a");
    dir.Write("MLBOXFIL.002", "b", 0444);
    dir.Write("mlboxfil.00a", "c");
    dir.Write("MLBOXFIL.TXT", "d");
    dir.Write("MLBOXFIL", "e");
    dir.Write("MLBOXFIL.0001", "not 8.3");
    dir.Write("MAILMANG.BIN", "stamp");
    dir.Write(".MLBOX.001", "hidden");
    // 13 characters with its dot, one more than the name field holds before its zero, so even a
    // search for hidden entries leaves it out.
    dir.Write(".MLBOXFIL.003", "hidden, too long");
    ASSERT_EQ(mkdir((dir / "MLBOXFIL.DIR").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "SUB").c_str(), 0555), 0);
    // The link and the pipe below have names that fit MLBOXFIL.*, yet no search is expected to
    // report them.
    ASSERT_EQ(symlink((dir / "MLBOXFIL.001").c_str(), (dir / "MLBOXFIL.LNK").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "MLBOXFIL.FIF").c_str(), 0644), 0);
  }

  std::vector<Found> Search(const std::string& pattern, uint16_t mask) {
    std::vector<Found> found;
    FindData data{};
    for (int16_t r = files.FindFirst(pattern.c_str(), mask, data); r == 0; r = files.FindNext(data)) {
      found.push_back({NameOf(data), AttributeOf(data)});
    }
    return found;
  }

  ScratchDir dir;
  PosixFileSystem files;
};

struct SearchCase {
  const char* pattern;
  uint16_t mask;
  std::vector<Found> expected;
};

TEST_F(DirSearchTest, ReportsEightDotThreeMatchesInNameOrderWithTheirAttributes) {
  // Names are ordered without regard to case: mlboxfil.00a stands before MLBOXFIL.DIR, where plain
  // byte order would put it last. Read-only files such as MLBOXFIL.002 appear even with mask 0,
  // while hidden entries and directories have to be asked for.
  const SearchCase cases[] = {
      // The mailbox scan: hidden, system and directory entries added.
      {"MLBOXFIL.*", 0x16,
       {{"MLBOXFIL", 0x20},
        {"MLBOXFIL.001", 0x20},
        {"MLBOXFIL.002", 0x21},
        {"mlboxfil.00a", 0x20},
        {"MLBOXFIL.DIR", 0x10},
        {"MLBOXFIL.TXT", 0x20}}},
      // Ordinary files only; the pattern's case does not matter.
      {"mlboxfil.*", 0x00,
       {{"MLBOXFIL", 0x20}, {"MLBOXFIL.001", 0x20}, {"MLBOXFIL.002", 0x21}, {"mlboxfil.00a", 0x20}, {"MLBOXFIL.TXT", 0x20}}},
      {"MLBOXFIL.00?", 0x00, {{"MLBOXFIL.001", 0x20}, {"MLBOXFIL.002", 0x21}, {"mlboxfil.00a", 0x20}}},
      {"MLBOXFIL", 0x00, {{"MLBOXFIL", 0x20}}},
      // Dot files are hidden, judged without their dot; a read-only
      // directory has both bits.
      {"*.001", 0x00, {{"MLBOXFIL.001", 0x20}}},
      {"*.001", 0x02, {{".MLBOX.001", 0x22}, {"MLBOXFIL.001", 0x20}}},
      {"S*", 0x10, {{"SUB", 0x11}}},
      {"S*", 0x02, {}},
      {"NOSUCH.*", 0x16, {}},
  };
  for (const SearchCase& c : cases) {
    EXPECT_EQ(Search(dir.Dos(c.pattern), c.mask), c.expected) << c.pattern << " mask " << c.mask;
  }
  EXPECT_EQ(files.Searches().OpenSearches(), 0u);  // every search ran out and was freed
}

TEST_F(DirSearchTest, MissingDirectoryOrEmptyNameGivesNoMatch) {
  FindData data{};
  // The fill shows that a failed FindFirst leaves the caller's record as it was.
  data.fill(0xAA);
  EXPECT_EQ(files.FindFirst(dir.Dos("NODIR\\MLBOXFIL.*").c_str(), 0x16, data), -1);
  EXPECT_EQ(files.FindFirst(dir.Dos("").c_str(), 0x16, data), -1);
  EXPECT_EQ(files.FindFirst("", 0x16, data), -1);
  EXPECT_EQ(data[kFindAttributeOffset], 0xAA);
  FindData blank{};
  EXPECT_EQ(files.FindNext(blank), -1);
}

TEST_F(DirSearchTest, FindDataHoldsTimeDateSizeAndTheNameField) {
  std::string twelve(107, 'x');
  dir.Write("MLBOXFIL.01F", twelve);
  std::tm local{};
  local.tm_year = 2003 - 1900;
  local.tm_mon = 3;
  local.tm_mday = 5;
  local.tm_hour = 6;
  local.tm_min = 7;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  utimbuf times{};
  times.actime = times.modtime = mktime(&local);
  ASSERT_EQ(utime((dir / "MLBOXFIL.01F").c_str(), &times), 0);

  FindData data;
  data.fill(0xEE);
  ASSERT_EQ(files.FindFirst(dir.Dos("MLBOXFIL.01F").c_str(), 0x16, data), 0);
  EXPECT_EQ(AttributeOf(data), 0x20);
  // Seconds are halved, so 9 is stored as 4.
  EXPECT_EQ(WordAt(data, kFindTimeOffset), 6 * 2048 + 7 * 32 + 9 / 2);
  // The DOS month starts at 1 and tm_mon at 0, so the 3 set above is stored as 4.
  EXPECT_EQ(WordAt(data, kFindDateOffset), (2003 - 1980) * 512 + 4 * 32 + 5);
  EXPECT_EQ(SizeOf(data), 107u);
  EXPECT_EQ(std::memcmp(&data[kFindNameOffset], "MLBOXFIL.01F", 12), 0);
  EXPECT_EQ(data[kFindNameOffset + 12], 0);

  // The record still holds the longer name from before, so the rest of the field must be zeroed or
  // its extension would remain.
  ASSERT_EQ(files.FindFirst(dir.Dos("MLBOXFIL").c_str(), 0x16, data), 0);
  for (size_t i = kFindNameOffset + 8; i < kFindDataSize; ++i) EXPECT_EQ(data[i], 0) << i;
}

TEST_F(DirSearchTest, CopyOfFindDataGoesOnAndEntriesRemovedMeanwhileAreSkipped) {
  FindData data{};
  ASSERT_EQ(files.FindFirst(dir.Dos("MLBOXFIL.*").c_str(), 0x00, data), 0);
  EXPECT_EQ(NameOf(data), "MLBOXFIL");
  ASSERT_EQ(unlink((dir / "MLBOXFIL.002").c_str()), 0);
  // The copy shares the search with the original, because the position is kept by the file system
  // object and not in the record. Running the copy to its end therefore ends the original too.
  FindData copy = data;
  ASSERT_EQ(files.FindNext(copy), 0);
  EXPECT_EQ(NameOf(copy), "MLBOXFIL.001");
  ASSERT_EQ(files.FindNext(copy), 0);
  EXPECT_EQ(NameOf(copy), "mlboxfil.00a");
  ASSERT_EQ(files.FindNext(copy), 0);
  EXPECT_EQ(NameOf(copy), "MLBOXFIL.TXT");
  EXPECT_EQ(files.FindNext(copy), -1);
  EXPECT_EQ(files.FindNext(copy), -1);
  EXPECT_EQ(files.FindNext(data), -1);  // the same search, which has run out
}

TEST_F(DirSearchTest, AbandonedSearchesAreBoundedAndTheOldestIsDropped) {
  // One search more than the limit, so the last FindFirst has to push out the first.
  std::vector<FindData> abandoned(DirectorySearch::kMaxSearches + 1);
  for (FindData& data : abandoned) {
    ASSERT_EQ(files.FindFirst(dir.Dos("MLBOXFIL.*").c_str(), 0x00, data), 0);
  }
  EXPECT_EQ(files.Searches().OpenSearches(), DirectorySearch::kMaxSearches);
  EXPECT_EQ(files.FindNext(abandoned.front()), -1);
  for (size_t i = 1; i < abandoned.size(); ++i) {
    // The surviving searches keep separate positions, so each goes on to its own second match.
    ASSERT_EQ(files.FindNext(abandoned[i]), 0) << i;
    EXPECT_EQ(NameOf(abandoned[i]), "MLBOXFIL.001");
  }
}

}  // namespace
}  // namespace tq
