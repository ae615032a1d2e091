// The mail numbers a listing holds for the program that asked.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "tests/tqnetd/file_service/file_service_fixture.h"

namespace tq::station {
namespace {

// Two programs of one station list the mailbox before either has staged a
// block: each listing holds the number it leaves lowest for its program, so
// the other program's listing finds it taken and the two choose two
// numbers.  A program's own repeated listing, another station's listings
// and the program's upload are not held up by it; a hold that no upload
// follows ends after the hold time.
TEST_F(FileServiceTest, TwoProgramsOfAStationThatListAtOnceChooseTwoNumbers) {
  using Names = std::vector<std::string>;
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(10, 0));
  AgeDirectoryStamp(mailbox_);
  EXPECT_EQ(ListFor("PC01", 1).EntryNames(), Names{"MLBOXFIL.000"});          // chooses 001
  EXPECT_EQ(ListFor("PC01", 2).EntryNames(), (Names{"MLBOXFIL.000", "MLBOXFIL.001"}));  // chooses 002
  EXPECT_EQ(ListFor("PC01", 1).EntryNames(), (Names{"MLBOXFIL.000", "MLBOXFIL.002"}));  // 001 again
  EXPECT_EQ(ListFor("PC03", 1).EntryNames(), Names{"MLBOXFIL.000"});
  const Bytes first = Pattern(2 * kBlockSize + 5, 1), second = Pattern(kBlockSize + 5, 2);
  for (const auto& [program, name, content] :
       {std::tuple{1u, "MLBOXFIL.001", &first}, std::tuple{2u, "MLBOXFIL.002", &second}}) {
    for (size_t offset = 0; offset <= FinalOffset(*content); offset += kBlockSize) {
      const size_t size = std::min<size_t>(kBlockSize, content->size() - offset);
      ASSERT_EQ(Answer("PC01", name, uint32_t(offset),
                       Bytes(content->begin() + offset, content->begin() + offset + size), program)
                    .status,
                0);
      service_->WritePending();
    }
  }
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), first);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.002"), second);
  // The uploads took their numbers; a third program's listing holds 003,
  // which ends unused.
  EXPECT_EQ(ListFor("PC01", 3).EntryNames(), (Names{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002"}));
  EXPECT_EQ(ListFor("PC01", 4).EntryNames().size(), 4u);
  now_ += settings_.hold_seconds + 1;
  EXPECT_EQ(ListFor("PC01", 4).EntryNames(), (Names{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002"}));
}

// A station that lists from many programs (a flood from many ports) holds
// a few numbers at most, the newest listings' ones: the numbers withheld
// from its own programs stay few, and among the lowest.
TEST_F(FileServiceTest, AStationHoldsAFewNumbersAtMost) {
  settings_.first_batches_per_station = 100;
  Start();
  for (uint32_t program = 1; program <= 40; ++program) {
    const Reply listed = ListFor("PC01", program);
    ASSERT_EQ(listed.status, 0);
    ASSERT_EQ(listed.count / kListEntrySize, std::min<uint32_t>(program - 1, 8)) << program;
    for (const std::string& name : listed.EntryNames()) EXPECT_LE(MailNumberOf(name), 8) << name;
  }
}

// A program's first batch may come through its station's daemon (its
// session does not know this station's epoch yet: the daemon's port,
// program 0) and the rest from its session socket.  The listing goes on from the
// view it began, and the number it holds is the program's own: its later
// batches and listings do not find it taken, the station's other programs
// do.
TEST_F(FileServiceTest, AListingBegunThroughTheDaemonGoesOnAsTheProgramsOwn) {
  using Names = std::vector<std::string>;
  for (int i = 0; i < 50; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(7, 0));
  AgeDirectoryStamp(mailbox_);
  ASSERT_EQ(ListFor("PC01", 0).count, kFullListCount);  // holds 032
  EXPECT_EQ(ListFor("PC01", 7, 48).EntryNames(), (Names{"MLBOXFIL.030", "MLBOXFIL.031"}));
  now_ += 1;
  EXPECT_EQ(ListFor("PC01", 7, 0).count, kFullListCount);
  EXPECT_EQ(ListFor("PC01", 7, 48).EntryNames(), (Names{"MLBOXFIL.030", "MLBOXFIL.031"}));
  ASSERT_EQ(ListFor("PC01", 8, 0).count, kFullListCount);
  EXPECT_EQ(ListFor("PC01", 8, 48).EntryNames(), (Names{"MLBOXFIL.030", "MLBOXFIL.031", "MLBOXFIL.032"}));
}

}  // namespace
}  // namespace tq::station
