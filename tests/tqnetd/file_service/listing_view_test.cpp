// Listings: the mail entries in name order and batches, the view a
// listing keeps for its later batches, the names being staged merged in,
// and the rates at which views are read and made.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/tqnetd/file_service/file_service_fixture.h"
#include "tqnetd/file_service/dos_entry.h"
#include "tqnetd/file_service/staging.h"

namespace tq::station {
namespace {

TEST_F(FileServiceTest, EmptyMailboxListsNothing) {
  const Reply reply = List(0);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.count, 0);
  EXPECT_EQ(reply.bytes.size(), kMessageHeadSize);
}

TEST_F(FileServiceTest, ListsOnlyMailNamesInNameOrder) {
  WriteWholeFile(outside_ / "target", Pattern(10, 1));
  for (const char* name : {"MLBOXFIL.TXT", "mlboxfil.00b", "MLBOXFIL", "MAILMANG.BIN", "MLBOXFIL.1234",
                           "MLBOXFIL.00a.bak", "MLBOXFILX.001", "XMLBOXFIL.001", "MLBOXFIL.0 1"}) {
    WriteWholeFile(mailbox_ / name, Pattern(9, 2));
  }
  fs::create_symlink(outside_ / "target", mailbox_ / "MLBOXFIL.00c");
  ASSERT_EQ(mkfifo((mailbox_ / "MLBOXFIL.00d").c_str(), 0600), 0);
  // An upload under way is listed under its mail name, never under the name
  // of its staging file.
  ASSERT_EQ(Write("PC03", "MLBOXFIL.00e", 0, Pattern(kBlockSize, 3)).status, 0);

  const Reply reply = List(0);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.EntryNames(),
            (std::vector<std::string>{"MLBOXFIL", "MLBOXFIL.00e", "MLBOXFIL.TXT", "mlboxfil.00b"}));
  EXPECT_EQ(reply.bytes.size(), kMessageHeadSize + reply.count);
}

TEST_F(FileServiceTest, FiftyMailsComeInBatchesOf48) {
  // Made in an order unlike their names: the listing sorts them.
  for (int i = 49; i >= 0; --i) WriteWholeFile(mailbox_ / MailFileName((i * 17) % 50), Pattern(7, 0));

  const Reply first = List(0);
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(first.count, kFullListCount);
  ASSERT_EQ(first.bytes.size(), kMessageHeadSize + kFullListCount);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(first.EntryName(size_t(i)), MailFileName(i));

  const Reply second = List(48);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.EntryNames(), (std::vector<std::string>{"MLBOXFIL.030", "MLBOXFIL.031"}));

  const Reply third = List(96);
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(third.count, 0);
}

TEST_F(FileServiceTest, LaterBatchesComeFromTheViewTheFirstOneTook) {
  for (int i = 0; i < 50; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(7, 0));
  const Reply first = List(0);
  ASSERT_EQ(first.count, kFullListCount);
  // Mail coming and going between the batches: a fresh read would shift
  // MLBOXFIL.030 out of both batches.
  fs::remove(mailbox_ / MailFileName(0));
  WriteWholeFile(mailbox_ / MailFileName(0x40), Pattern(7, 0));
  EXPECT_EQ(List(48).EntryNames(), (std::vector<std::string>{"MLBOXFIL.030", "MLBOXFIL.031"}));

  // A new listing sees the mailbox as it is now, and so does a batch that
  // comes long after its first one.
  EXPECT_EQ(List(0).EntryName(0), "MLBOXFIL.001");
  now_ += 60;
  EXPECT_EQ(List(48).EntryNames(), (std::vector<std::string>{"MLBOXFIL.031", "MLBOXFIL.040"}));
}

// An upload being staged holds its mail number: a listing shows its name, so
// the next delivery to the mailbox chooses another number, until the upload
// ends and the name is a mail's or free again.
enum class UploadEnd { kPublished, kSwept };

class StagedNameTest : public FileServiceTest, public ::testing::WithParamInterface<UploadEnd> {};

TEST_P(StagedNameTest, IsListedUntilItsUploadEnds) {
  for (int i = 0; i < 2; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(7, 0));
  const Bytes content = Pattern(kBlockSize + 40, 4);
  SendBlocks("PC03", "MLBOXFIL.002", content, 0, 0);
  const fs::path staging = mailbox_ / StagingFileName("PC03", "MLBOXFIL.002");
  const time_t when = time_t(now_) - 3600;
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, staging.c_str(), times, 0), 0);

  const Reply staged = List(0);
  ASSERT_EQ(staged.status, 0);
  ASSERT_EQ(staged.EntryNames(), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002"}));
  // A regular file's attribute, the staging file's stamp, the bytes so far.
  Bytes expected(kListEntrySize, 0);
  BuildMailboxEntry(0x20, when, kBlockSize, "MLBOXFIL.002", expected.data());
  EXPECT_EQ(Bytes(staged.bytes.begin() + kMsgDataOffset + 2 * kListEntrySize, staged.bytes.end()), expected);
  // The next mail chooses the next number, and its upload goes through.
  const Bytes other = Pattern(300, 9);
  Upload("PC01", "MLBOXFIL.003", other);
  EXPECT_EQ(List(0).EntryNames(),
            (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002", "MLBOXFIL.003"}));

  if (GetParam() == UploadEnd::kPublished) {
    SendBlocks("PC03", "MLBOXFIL.002", content, kBlockSize, kBlockSize);
    const Reply listed = List(0);
    ASSERT_EQ(listed.EntryNames(),
              (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002", "MLBOXFIL.003"}));
    EXPECT_EQ(MailboxEntryFileSize(&listed.bytes[kMsgDataOffset + 2 * kListEntrySize]), content.size());
    EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.002"), content);
  } else {
    PassStagingAge();
    EXPECT_EQ(List(0).EntryNames(), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.003"}));
    EXPECT_FALSE(fs::exists(staging));
  }
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.003"), other);
}

INSTANTIATE_TEST_SUITE_P(Ends, StagedNameTest, ::testing::Values(UploadEnd::kPublished, UploadEnd::kSwept),
                         [](const auto& info) {
                           return info.param == UploadEnd::kPublished ? "Published" : "Swept";
                         });

TEST_F(FileServiceTest, AStagedNameThatIsAlsoAMailOrStagedTwiceIsListedOnce) {
  WriteWholeFile(mailbox_ / "MLBOXFIL.003", Pattern(7, 0));
  SendBlocks("PC01", "MLBOXFIL.003", Pattern(kBlockSize, 1), 0, 0);
  SendBlocks("PC01", "MLBOXFIL.004", Pattern(kBlockSize, 2), 0, 0);
  SendBlocks("PC03", "mlboxfil.004", Pattern(kBlockSize, 3), 0, 0);
  SendBlocks("PC03", "MLBOXFIL.4", Pattern(kBlockSize, 4), 0, 0);  // another name of the same number
  const Reply reply = List(0);
  ASSERT_EQ(reply.EntryNames(), (std::vector<std::string>{"MLBOXFIL.003", "MLBOXFIL.004", "MLBOXFIL.4"}));
  EXPECT_EQ(MailboxEntryFileSize(&reply.bytes[kMsgDataOffset]), 7u);  // the mail's own record
}

TEST_F(FileServiceTest, LaterBatchesKeepTheStagingTheFirstBatchSaw) {
  for (int i = 0; i < 50; ++i) {
    if (i != 5 && i != 0x10) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(7, 0));
  }
  const Bytes content = Pattern(kBlockSize + 1, 1);
  SendBlocks("PC03", "MLBOXFIL.005", content, 0, 0);
  const Reply first = List(0);
  ASSERT_EQ(first.count, kFullListCount);
  EXPECT_EQ(first.EntryName(5), "MLBOXFIL.005");
  // Between the batches the upload is published and another one begins
  // before the second batch's entries: read afresh, MLBOXFIL.030 would come
  // in the second batch as well.
  SendBlocks("PC03", "MLBOXFIL.005", content, kBlockSize, kBlockSize);
  SendBlocks("PC01", "MLBOXFIL.010", Pattern(kBlockSize, 2), 0, 0);
  EXPECT_EQ(List(48).EntryNames(), (std::vector<std::string>{"MLBOXFIL.031"}));
  // A new listing sees both.
  const Reply again = List(0);
  EXPECT_EQ(again.EntryName(5), "MLBOXFIL.005");
  EXPECT_EQ(again.EntryName(0x10), "MLBOXFIL.010");
  EXPECT_EQ(List(48).EntryNames(), (std::vector<std::string>{"MLBOXFIL.030", "MLBOXFIL.031"}));
}

TEST_F(FileServiceTest, DirectoriesAreListedOnlyUnderTheirMaskBit) {
  fs::create_directory(mailbox_ / "MLBOXFIL.D01");
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(7, 0));

  const Reply with_directories = List(0, kListAttributeMask);
  ASSERT_EQ(with_directories.EntryNames(), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.D01"}));
  EXPECT_EQ(with_directories.bytes[kMsgDataOffset + kListEntrySize], 0x10);
  EXPECT_EQ(GetLong(&with_directories.bytes[kMsgDataOffset + kListEntrySize + kEntrySizeOffset]), 0u);

  EXPECT_EQ(List(0, 0x0000).EntryNames(), (std::vector<std::string>{"MLBOXFIL.000"}));
  EXPECT_EQ(List(0, 0x0002).EntryNames(), (std::vector<std::string>{"MLBOXFIL.000"}));
}

TEST_F(FileServiceTest, ListingIsBoundedByTheReplyCapacity) {
  for (int i = 0; i < 5; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(7, 0));
  const Reply bounded = List(0, kListAttributeMask, kMessageHeadSize + 3 * kListEntrySize + 20);
  EXPECT_EQ(bounded.status, 0);
  EXPECT_EQ(bounded.count, 3 * kListEntrySize);
  EXPECT_EQ(bounded.bytes.size(), kMessageHeadSize + 3 * kListEntrySize);

  const Bytes message = Message(kCommandListDirectory, 48, 0, InMailbox("MLBOXFIL.*"), kListAttributeMask);
  uint8_t small[kMessageHeadSize - 1];
  EXPECT_EQ(service_->Handle("PC01", message.data(), message.size(), small, sizeof small), 0u);
}

// Each program's listing pages through a view of its own, the other
// program's hold merged in where it lies, so two programs of a station that
// list a large mailbox at once still see every entry once.  A station keeps
// the views of a few programs at once: past that, the oldest is dropped and
// that program's next batch reads the mailbox afresh.
TEST_F(FileServiceTest, EachProgramsListingPagesThroughItsOwnView) {
  using Names = std::vector<std::string>;
  settings_.first_batches_per_station = 100;
  Start();
  for (int i = 1; i <= 50; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(7, 0));
  AgeDirectoryStamp(mailbox_);
  ASSERT_EQ(ListFor("PC01", 1).count, kFullListCount);  // holds 000
  now_ += 1;
  const Reply second_first = ListFor("PC01", 2);
  ASSERT_EQ(second_first.count, kFullListCount);
  EXPECT_EQ(second_first.EntryName(0), "MLBOXFIL.000");  // the first program's hold
  const Names first_rest = ListFor("PC01", 1, 48).EntryNames();
  EXPECT_EQ(first_rest, (Names{"MLBOXFIL.031", "MLBOXFIL.032"}));
  EXPECT_EQ(ListFor("PC01", 2, 48).EntryNames(), (Names{"MLBOXFIL.030", "MLBOXFIL.031", "MLBOXFIL.032"}));

  // Views of eight programs: the first program's is kept.
  fs::remove(mailbox_ / MailFileName(1));
  AgeDirectoryStamp(mailbox_);
  now_ += 1;
  for (uint32_t program = 3; program <= 8; ++program) ASSERT_EQ(ListFor("PC01", program).count, kFullListCount);
  EXPECT_EQ(ListFor("PC01", 1, 48).EntryNames(), first_rest);
  // A ninth: the first program's view, the oldest, gives way, and its next
  // batch comes from the mailbox as it is now.
  ASSERT_EQ(ListFor("PC01", 9).count, kFullListCount);
  EXPECT_NE(ListFor("PC01", 1, 48).EntryNames(), first_rest);
}

TEST_F(FileServiceTest, AListingIsServedFromTheViewKeptWhileTheDirectoryIsUnchanged) {
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(10, 0));
  AgeDirectoryStamp(mailbox_);
  ASSERT_EQ(List(0).EntryNames(), (std::vector<std::string>{"MLBOXFIL.000"}));
  // A mail written over in place changes no name: the kept view is served.
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(500, 0));
  for (int i = 0; i < 3; ++i) {
    const Reply reply = List(0);
    ASSERT_EQ(reply.count, kListEntrySize);
    EXPECT_EQ(GetLong(&reply.bytes[kMsgDataOffset + kEntrySizeOffset]), 10u);
  }
  // A name made in it is seen at once.
  WriteWholeFile(mailbox_ / "MLBOXFIL.001", Pattern(10, 1));
  EXPECT_EQ(List(0).EntryNames(), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001"}));
}

TEST_F(FileServiceTest, ChangesFromOutsideAreReadAgainAtABoundedRate) {
  settings_.rereads_per_station = 1;
  settings_.rereads = 2;
  Start();
  auto list_as = [&](const std::string& station) {
    return Send(station, Message(kCommandListDirectory, kListBatchEntries, 0, InMailbox("MLBOXFIL.*"),
                                 kListAttributeMask))
        .EntryNames();
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(list_as("PC01"), Names{});
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(10, 0));
  EXPECT_EQ(list_as("PC01"), Names{"MLBOXFIL.000"});  // PC01's re-read of this second
  WriteWholeFile(mailbox_ / "MLBOXFIL.001", Pattern(10, 1));
  EXPECT_EQ(list_as("PC01"), Names{"MLBOXFIL.000"});  // the kept view
  EXPECT_EQ(list_as("PC03"), (Names{"MLBOXFIL.000", "MLBOXFIL.001"}));
  WriteWholeFile(mailbox_ / "MLBOXFIL.002", Pattern(10, 2));
  EXPECT_EQ(list_as("PC05"), (Names{"MLBOXFIL.000", "MLBOXFIL.001"}));  // two in all this second
  // A mail the service publishes itself is listed at once.
  Upload("PC01", "MLBOXFIL.003", Pattern(10, 3));
  EXPECT_EQ(list_as("PC01"), (Names{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002", "MLBOXFIL.003"}));
  WriteWholeFile(mailbox_ / "MLBOXFIL.004", Pattern(10, 4));
  EXPECT_EQ(list_as("PC01").size(), 4u);
  now_ += 1;
  EXPECT_EQ(list_as("PC01").size(), 5u);
}

TEST_F(FileServiceTest, FirstBatchesOfAStationAreAnsweredAtABoundedRate) {
  settings_.first_batches_per_station = 3;
  Start();
  for (int i = 0; i < 50; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(10, uint8_t(i)));
  const Bytes first = Message(kCommandListDirectory, kListBatchEntries, 0, InMailbox("MLBOXFIL.*"),
                              kListAttributeMask);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send("PC01", first).count, 48 * kListEntrySize) << i;
  // Over the rate: no answer, so the sender asks again after its wait.
  EXPECT_TRUE(Send("PC01", first).bytes.empty());
  EXPECT_EQ(List(48).count, 2 * kListEntrySize);  // later batches go on
  EXPECT_EQ(Send("PC03", first).count, 48 * kListEntrySize);  // another station's own rate
  now_ += 1;
  EXPECT_EQ(Send("PC01", first).count, 48 * kListEntrySize);
}

// A later batch that continues no listing of its station (another mask than
// its listing's, no listing, a view gone) makes a view as a first batch
// does, and counts against the same rate.
TEST_F(FileServiceTest, LaterBatchesThatMakeAViewCountAsFirstBatches) {
  settings_.first_batches_per_station = 3;
  Start();
  for (int i = 0; i < 100; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(10, uint8_t(i)));
  struct Case {
    const char* what;
    uint32_t position;
    bool listed_before;  // a first batch under kListAttributeMask came first
    int64_t later;       // seconds after that first batch
  } cases[] = {
      {"another mask than its listing's", 48, true, 1},
      {"no listing begun", 48, false, 1},
      {"a position no batch gives", 1, false, 1},
      {"its listing's view gone", 48, true, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    if (c.listed_before) {
      ASSERT_EQ(List(0).count, 48 * kListEntrySize);
    }
    now_ += c.later;  // a second of its own
    // Every request under a mask of its own, as no sender asks: each must
    // make a view.
    const uint16_t masks[] = {0x16, 0x17, 0x36, 0x37, 0x06};
    size_t answered = 0;
    for (uint16_t mask : masks) {
      if (c.listed_before && c.later <= 10 && mask == kListAttributeMask) continue;
      answered += List(c.position, mask).bytes.empty() ? 0 : 1;
    }
    EXPECT_EQ(answered, 3u);
    now_ += 1;
    EXPECT_FALSE(List(c.position, 0x37).bytes.empty());
  }
}

}  // namespace
}  // namespace tq::station
