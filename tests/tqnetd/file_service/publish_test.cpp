// Publishing a whole mail: never over an existing name, under the lowest
// free number when its own is taken, never through a link.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/tqnetd/file_service/file_service_fixture.h"
#include "tqnetd/file_service/publish.h"

namespace tq::station {
namespace {

// Drives uploads block by block through the service and then compares the mailbox directory with
// the bytes sent. A block shorter than kBlockSize ends an upload and triggers publishing, so what
// the mailbox holds when that block arrives decides the mail's number. The tests therefore change
// the mailbox between blocks or fill it beforehand. The last test leaves the service out and calls
// MoveWithoutReplacing on a directory descriptor.
TEST_F(FileServiceTest, NameTakenMeanwhileGoesToTheLowestFreeNumber) {
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(7, 0));
  WriteWholeFile(mailbox_ / "MLBOXFIL.003", Pattern(7, 3));
  const Bytes content = Pattern(kBlockSize + 10, 4);
  SendBlocks("PC01", "MLBOXFIL.001", content, 0, 0);
  const Bytes other = Pattern(50, 5);
  WriteWholeFile(mailbox_ / "MLBOXFIL.001", other);  // another writer, meanwhile
  // This block holds the last 10 bytes and so publishes. By now 000, 001 and 003 exist, which
  // leaves 002 as the lowest free number.
  SendBlocks("PC01", "MLBOXFIL.001", content, kBlockSize, kBlockSize);

  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), other);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.002"), content);
  // Three files written here and one mail; a staging file left behind would make five.
  EXPECT_EQ(Entries(mailbox_).size(), 4u);
}

TEST_F(FileServiceTest, MailNumberTakenInAnotherSpellingCountsAsTaken) {
  WriteWholeFile(mailbox_ / "MLBOXFIL.00A", Pattern(7, 0));
  // A case-sensitive file system would accept 00a beside 00A, but both are the same mail number,
  // so the mail has to go to 000.
  Upload("PC01", "MLBOXFIL.00a", Pattern(20, 1));
  EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.00A"}));
}

TEST_F(FileServiceTest, LinksPlantedInTheMailboxAreNeverWrittenThrough) {
  const Bytes secret = Pattern(30, 7);
  WriteWholeFile(outside_ / "target", secret);
  fs::create_symlink(outside_ / "target", mailbox_ / "MLBOXFIL.000");
  fs::create_symlink(outside_ / "created", mailbox_ / "MLBOXFIL.001");  // dangling

  const Bytes first = Pattern(40, 8);
  const Bytes second = Pattern(kBlockSize + 40, 9);
  Upload("PC01", "MLBOXFIL.000", first);
  Upload("PC01", "MLBOXFIL.001", second);

  // Opening the dangling link for creation would have made "created" appear here.
  EXPECT_EQ(Entries(outside_), (std::vector<std::string>{"target"}));
  EXPECT_EQ(ReadFileBytes(outside_ / "target"), secret);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.002"), first);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.003"), second);
  EXPECT_TRUE(fs::is_symlink(mailbox_ / "MLBOXFIL.000"));
}

TEST_F(FileServiceTest, StationsWritingTheSameNameAtOnceGetTwoMails) {
  const Bytes from_pc01 = Pattern(2 * kBlockSize + 1, 1);
  const Bytes from_pc03 = Pattern(kBlockSize + 700, 2);
  SendBlocks("PC01", "MLBOXFIL.004", from_pc01, 0, 0);
  SendBlocks("PC03", "MLBOXFIL.004", from_pc03, 0, 0);
  SendBlocks("PC01", "MLBOXFIL.004", from_pc01, kBlockSize, kBlockSize);
  // PC03 ends here with 700 bytes and takes 004. PC01 ends one block later with a single byte,
  // finds 004 taken and gets 000.
  SendBlocks("PC03", "MLBOXFIL.004", from_pc03, kBlockSize, kBlockSize);
  SendBlocks("PC01", "MLBOXFIL.004", from_pc01, 2 * kBlockSize, 2 * kBlockSize);

  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.004"}));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), from_pc01);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.004"), from_pc03);
}

TEST_F(FileServiceTest, FullMailboxRefusesToPublishAndKeepsTheUploadForARepeat) {
  for (int i = 0; i < kMailNumberCount; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Bytes{});
  const Bytes content = Pattern(kBlockSize + 50, 1);
  const Bytes last(content.begin() + kBlockSize, content.end());
  SendBlocks("PC01", "MLBOXFIL.123", content, 0, 0);
  const Reply refused = Write("PC01", "MLBOXFIL.123", kBlockSize, last);
  EXPECT_EQ(refused.status, kServiceWriteError);
  EXPECT_EQ(refused.count, 0);
  EXPECT_TRUE(ReadFileBytes(mailbox_ / "MLBOXFIL.123").empty());

  fs::remove(mailbox_ / "MLBOXFIL.abc");
  // Only the last block is sent again: the refusal kept the first one staged. The mail lands in
  // abc, the one free number, although 123 was asked for.
  EXPECT_EQ(Write("PC01", "MLBOXFIL.123", kBlockSize, last).status, 0);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.abc"), content);
}

TEST_F(FileServiceTest, MoveNeverReplacesAnExistingName) {
  WriteWholeFile(mailbox_ / "staged", Pattern(20, 1));
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(20, 2));
  fs::create_symlink(outside_ / "nowhere", mailbox_ / "MLBOXFIL.001");
  const int directory = open(mailbox_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  EXPECT_EQ(MoveWithoutReplacing(directory, "staged", "MLBOXFIL.000"), EEXIST);
  // The link's target does not exist, so a check that follows links would call this name free.
  // EEXIST shows that the link itself occupies it.
  EXPECT_EQ(MoveWithoutReplacing(directory, "staged", "MLBOXFIL.001"), EEXIST);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), Pattern(20, 2));
  EXPECT_EQ(MoveWithoutReplacing(directory, "staged", "MLBOXFIL.002"), 0);
  close(directory);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.002"), Pattern(20, 1));
  EXPECT_FALSE(fs::exists(mailbox_ / "staged"));
  EXPECT_TRUE(Entries(outside_).empty());
}

}  // namespace
}  // namespace tq::station
