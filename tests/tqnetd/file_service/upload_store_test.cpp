// Uploads: blocks gathered in a staging file until the mail is whole,
// bytes written after their answer, repeats and late copies, the sweep and
// a restart, staging names tampered with, two uploads of one station and
// name, and the bounds of what uploads under way hold.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/tqnetd/file_service/file_service_fixture.h"
#include "tqnetd/file_service/dos_entry.h"
#include "tqnetd/file_service/staging.h"
#include "wire/mail_header.h"

namespace tq::station {
namespace {

TEST_F(FileServiceTest, BlocksAreAssembledAndTheMailAppearsOnlyWhenWhole) {
  const Bytes content = Pattern(2 * kBlockSize + 452, 11);
  SendBlocks("PC01", "MLBOXFIL.005", content, 0, kBlockSize);
  EXPECT_TRUE(Mails().empty());
  // Listed only as the name being staged, with the bytes so far.
  const Reply staged = List(0);
  ASSERT_EQ(staged.EntryNames(), (std::vector<std::string>{"MLBOXFIL.005"}));
  EXPECT_EQ(MailboxEntryFileSize(&staged.bytes[kMsgDataOffset]), 2 * kBlockSize);

  const Reply final_reply = Write("PC01", "MLBOXFIL.005", 2 * kBlockSize, Bytes(content.begin() + 2048, content.end()));
  EXPECT_EQ(final_reply.status, 0);
  EXPECT_EQ(final_reply.count, 452);
  EXPECT_EQ(final_reply.bytes.size(), kMessageHeadSize);
  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"MLBOXFIL.005"}));  // no staging left
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.005"), content);
}

TEST_F(FileServiceTest, MailsOfEverySizeArePublishedWhole) {
  // Whole blocks end with a block of no data, which publishes all the same.
  const size_t sizes[] = {7, 8, 1023, 1024, 2048, 3000};
  int number = 0;
  for (size_t size : sizes) {
    const std::string name = MailFileName(number++);
    const Bytes content = Pattern(size, uint8_t(size));
    const size_t final_offset = FinalOffset(content);
    if (final_offset > 0) {
      SendBlocks("PC01", name, content, 0, final_offset - kBlockSize);
      EXPECT_FALSE(fs::exists(mailbox_ / name)) << size;
    }
    SendBlocks("PC01", name, content, final_offset, final_offset);
    EXPECT_EQ(ReadFileBytes(mailbox_ / name), content) << size;
  }
  EXPECT_EQ(Entries(mailbox_).size(), std::size(sizes));
}

// The mailbox is looked at as an upload begins and as it is published, not
// for each block between: the blocks go on through the staging file's own
// descriptor while the mailbox's path names nothing, and only the final
// block, which must find the mailbox, decides whether the mail is whole.
TEST_F(FileServiceTest, TheMailboxIsLookedAtAsAnUploadBeginsAndIsPublishedNotForEachBlock) {
  const Bytes content = Pattern(3 * kBlockSize + 10, 5);
  SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
  fs::rename(mailbox_, root_ / "away");
  SendBlocks("PC01", "MLBOXFIL.000", content, kBlockSize, 2 * kBlockSize);
  const Bytes last(content.begin() + 3 * kBlockSize, content.end());
  const Reply refused = Write("PC01", "MLBOXFIL.000", 3 * kBlockSize, last);
  EXPECT_EQ(refused.status, kServiceWriteError);
  fs::rename(root_ / "away", mailbox_);
  // The sender's repeat of the final block, once the mailbox is back.
  SendBlocks("PC01", "MLBOXFIL.000", content, 3 * kBlockSize, 3 * kBlockSize);
  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"MLBOXFIL.000"}));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
}

// A block that does not end its upload is answered first; the following
// blocks of the upload join it, and WritePending writes them once they
// fill 16 KiB, or whatever the service is asked next does (a listing
// shows them written); the final block is written, synced and published
// before its answer.
TEST_F(FileServiceTest, AnAnswerMayGoOutBeforeItsBlockIsWritten) {
  constexpr size_t kBatch = 16;
  const Bytes content = Pattern((kBatch + 2) * kBlockSize + 10, 6);
  const fs::path staging = mailbox_ / StagingFileName("PC01", "MLBOXFIL.000");
  auto block = [&](size_t i) {
    const size_t end = std::min(content.size(), (i + 1) * kBlockSize);
    return Answer("PC01", "MLBOXFIL.000", uint32_t(i * kBlockSize),
                  Bytes(content.begin() + i * kBlockSize, content.begin() + end));
  };
  for (size_t i = 0; i < kBatch; ++i) {
    ASSERT_EQ(block(i).status, 0) << i;
    EXPECT_EQ(fs::file_size(staging), 0u) << i;
    service_->WritePending();
    EXPECT_EQ(fs::file_size(staging), i + 1 == kBatch ? kBatch * kBlockSize : 0u) << i;
  }
  // Left pending, and the next request comes: the listing shows it written.
  ASSERT_EQ(block(kBatch).status, 0);
  service_->WritePending();
  ASSERT_EQ(block(kBatch + 1).status, 0);
  EXPECT_EQ(fs::file_size(staging), kBatch * kBlockSize);
  const Reply listed = List(0);
  ASSERT_EQ(listed.count, kListEntrySize);
  EXPECT_EQ(MailboxEntryFileSize(&listed.bytes[kMsgDataOffset]), (kBatch + 2) * kBlockSize);
  EXPECT_EQ(fs::file_size(staging), (kBatch + 2) * kBlockSize);
  const Reply final_reply = block(kBatch + 2);
  EXPECT_EQ(final_reply.status, 0);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
  EXPECT_FALSE(fs::exists(staging));
}

// Pending bytes of one upload are written before another's block, a repeat
// of a block already answered, or a sweep: every upload stays whole and a
// repeat is told from a different block by what is staged.
TEST_F(FileServiceTest, PendingBlocksAreWrittenBeforeAnotherUploadsBlockARepeatOrASweep) {
  const Bytes first = Pattern(3 * kBlockSize + 5, 1), second = Pattern(2 * kBlockSize + 9, 2);
  const fs::path first_staging = mailbox_ / StagingFileName("PC01", "MLBOXFIL.001");
  auto part = [](const Bytes& content, size_t i) {
    return Bytes(content.begin() + i * kBlockSize, content.begin() + std::min(content.size(), (i + 1) * kBlockSize));
  };
  ASSERT_EQ(Answer("PC01", "MLBOXFIL.001", 0, part(first, 0)).status, 0);
  service_->WritePending();
  ASSERT_EQ(Answer("PC02", "MLBOXFIL.002", 0, part(second, 0)).status, 0);
  EXPECT_EQ(fs::file_size(first_staging), kBlockSize);
  service_->WritePending();
  ASSERT_EQ(Answer("PC01", "MLBOXFIL.001", kBlockSize, part(first, 1)).status, 0);
  service_->WritePending();
  // The answer to block 1 was lost: its repeat is taken, a different block
  // at its place is refused.
  ASSERT_EQ(Answer("PC01", "MLBOXFIL.001", kBlockSize, part(first, 1)).status, 0);
  EXPECT_EQ(fs::file_size(first_staging), 2 * kBlockSize);
  EXPECT_EQ(Answer("PC01", "MLBOXFIL.001", kBlockSize, part(second, 1)).status, kServiceWriteError);
  ASSERT_EQ(Answer("PC01", "MLBOXFIL.001", 2 * kBlockSize, part(first, 2)).status, 0);
  service_->WritePending();
  service_->Sweep();
  EXPECT_EQ(fs::file_size(first_staging), 3 * kBlockSize);
  for (size_t i = 1; i <= 2; ++i) ASSERT_EQ(Answer("PC02", "MLBOXFIL.002", uint32_t(i * kBlockSize), part(second, i)).status, 0);
  ASSERT_EQ(Answer("PC01", "MLBOXFIL.001", 3 * kBlockSize, part(first, 3)).status, 0);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), first);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.002"), second);
}

// A write that fails after its answer went out (here the file size limit
// of the process, as a disk that fills up would) ends the upload: its final
// block is refused, nothing is published and no staging is left.
TEST_F(FileServiceTest, AWriteThatFailsAfterItsAnswerFailsTheMail) {
  const Bytes content = Pattern(3 * kBlockSize + 10, 7);
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 2 * kBlockSize;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<int16_t> statuses;
  for (size_t offset = 0; offset <= 3 * kBlockSize; offset += kBlockSize) {
    const size_t size = std::min<size_t>(kBlockSize, content.size() - offset);
    statuses.push_back(
        Answer("PC01", "MLBOXFIL.000", uint32_t(offset), Bytes(content.begin() + offset, content.begin() + offset + size))
            .status);
    service_->WritePending();
  }
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  // The third block's answer went out before its write failed.
  EXPECT_EQ(statuses, (std::vector<int16_t>{0, 0, 0, kServiceWriteError}));
  EXPECT_TRUE(Entries(mailbox_).empty());
}

// A mail is its 7-byte header and its text: a file that ends before the
// header is whole is answered with the write error and never published,
// and an upload under way under the same name is not touched by it.
TEST_F(FileServiceTest, AFileShorterThanAMailHeaderIsNotPublished) {
  std::vector<std::pair<std::string, uint64_t>> refused;
  settings_.on_refused = [&](const std::string& station, const std::string& name, MailRefusal why, uint64_t size) {
    EXPECT_EQ(why, MailRefusal::kShorterThanHeader);
    refused.emplace_back(station + " " + name, size);
  };
  Start();
  for (size_t size = 0; size < kMailHeaderSize; ++size) {
    SCOPED_TRACE(size);
    for (int repeat = 0; repeat < 2; ++repeat) {
      const Reply reply = Write("PC01", "MLBOXFIL.000", 0, Pattern(size, uint8_t(size)));
      EXPECT_EQ(reply.status, kServiceWriteError);
      EXPECT_EQ(reply.count, 0);
    }
    EXPECT_TRUE(Entries(mailbox_).empty());
  }
  EXPECT_EQ(refused.size(), 2 * kMailHeaderSize);
  EXPECT_EQ(refused.back(), (std::pair<std::string, uint64_t>{"PC01 MLBOXFIL.000", kMailHeaderSize - 1}));

  const Bytes content = Pattern(kBlockSize + 20, 1);
  SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 0, Pattern(5, 2)).status, kServiceWriteError);
  SendBlocks("PC01", "MLBOXFIL.000", content, kBlockSize, kBlockSize);
  Upload("PC01", "MLBOXFIL.001", Pattern(kMailHeaderSize, 3));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), Pattern(kMailHeaderSize, 3));
  EXPECT_EQ(Entries(mailbox_).size(), 2u);
}

TEST_F(FileServiceTest, RepeatedBlockIsAcknowledgedWithoutBeingWrittenAgain) {
  const Bytes content = Pattern(2 * kBlockSize + 100, 21);
  const Bytes first(content.begin(), content.begin() + kBlockSize);
  SendBlocks("PC01", "MLBOXFIL.001", content, 0, kBlockSize);
  // A late copy of the first block, after the second: writing it again
  // would cut the second off.
  const Reply repeat = Write("PC01", "MLBOXFIL.001", 0, first);
  EXPECT_EQ(repeat.status, 0);
  EXPECT_EQ(repeat.count, kBlockSize);
  SendBlocks("PC01", "MLBOXFIL.001", content, 2 * kBlockSize, 2 * kBlockSize);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), content);
}

TEST_F(FileServiceTest, RepeatedFinalBlockAfterPublishingPublishesNothingMore) {
  const Bytes one_block = Pattern(300, 1);
  const Bytes two_blocks = Pattern(kBlockSize + 40, 2);
  Upload("PC01", "MLBOXFIL.000", one_block);
  Upload("PC01", "MLBOXFIL.001", two_blocks);
  for (int repeat = 0; repeat < 2; ++repeat) {
    SendBlocks("PC01", "MLBOXFIL.000", one_block, 0, 0);
    SendBlocks("PC01", "MLBOXFIL.001", two_blocks, kBlockSize, kBlockSize);
  }
  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001"}));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), one_block);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), two_blocks);

  // A different mail to the same name later is a new upload.
  fs::remove(mailbox_ / "MLBOXFIL.000");
  const Bytes next = Pattern(300, 3);
  Upload("PC01", "MLBOXFIL.000", next);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), next);
}

// Copies of an upload's blocks that come after its mail was published (a
// datagram doubled and delayed): the first block must not begin a new
// upload that a late copy of the final block would then publish again.
TEST_F(FileServiceTest, LateCopiesOfThePublishedUploadsBlocksPublishNothingMore) {
  const Bytes content = Pattern(2 * kBlockSize + 30, 4);
  Upload("PC01", "MLBOXFIL.000", content);
  for (size_t offset : {size_t(0), size_t(kBlockSize), size_t(0), size_t(2 * kBlockSize)}) {
    SCOPED_TRACE(offset);
    const size_t size = std::min<size_t>(kBlockSize, content.size() - offset);
    const Reply reply = Write("PC01", "MLBOXFIL.000", uint32_t(offset),
                              Bytes(content.begin() + offset, content.begin() + offset + size));
    // A middle block may be refused or taken; it changes nothing either way.
    if (offset != kBlockSize) {
      EXPECT_EQ(reply.status, 0);
    }
  }
  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"MLBOXFIL.000"}));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
}

// The daemon restarted between publishing a mail and the sender hearing of
// it: the sender's repeat of the final block (or a late copy of the first)
// is acknowledged and publishes nothing more.
TEST_F(FileServiceTest, RepeatsOfAPublishedUploadAfterARestartPublishNothingMore) {
  struct Case {
    const char* label;
    size_t size;
    size_t repeated_offset;
  };
  int number = 0;
  for (const Case& c : {Case{"one block, the final again", 300, 0}, Case{"two blocks, the final again", 1500, 1024},
                        Case{"whole blocks, the empty final again", 2048, 2048},
                        Case{"two blocks, the first again", 1500, 0}}) {
    SCOPED_TRACE(c.label);
    const std::string name = MailFileName(number++);
    const Bytes content = Pattern(c.size, uint8_t(number));
    Upload("PC01", name, content);
    Start();
    const size_t size = std::min<size_t>(kBlockSize, content.size() - c.repeated_offset);
    const Reply reply = Write("PC01", name, uint32_t(c.repeated_offset),
                              Bytes(content.begin() + c.repeated_offset, content.begin() + c.repeated_offset + size));
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.count, size);
    EXPECT_EQ(Entries(mailbox_).size(), size_t(number));
    EXPECT_TRUE(ReadFileBytes(mailbox_ / name) == content);
  }
}

// What is not a repeat after a restart: the same bytes to a mail published
// longer ago than the staging age, or other bytes.  They begin a new
// upload, which publishes under the lowest free number.
TEST_F(FileServiceTest, AfterARestartOnlyARecentMailOfTheSameBytesMakesARepeat) {
  const Bytes content = Pattern(300, 9);
  Upload("PC01", "MLBOXFIL.000", content);
  Start();
  const Bytes other = Pattern(300, 10);
  SendBlocks("PC01", "MLBOXFIL.000", other, 0, 0);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), other);

  PassStagingAge();
  Start();
  SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.002"), content);
  EXPECT_EQ(Entries(mailbox_).size(), 3u);
}

// A repeat of a published upload is told from a new mail that carries the
// same bytes by the sender's listing: a station's next mail is always
// chosen by a listing, and once the station has listed the mailbox with the
// mail's name free (the recipient deleted the mail), the same bytes under
// that name are a new mail.  A listing that still shows the name keeps the
// repeat a repeat.
TEST_F(FileServiceTest, TheSameBytesAfterAListingThatShowsTheNameFreeAreANewMail) {
  for (const size_t size : {size_t(300), size_t(2 * kBlockSize + 30)}) {
    SCOPED_TRACE(size);
    const Bytes content = Pattern(size, uint8_t(size));
    Upload("PC01", "MLBOXFIL.000", content);
    // The sender's repeat of the final block, and a late copy of the first,
    // after a listing that still shows the mail.
    ASSERT_EQ(List(0).EntryNames(), (std::vector<std::string>{"MLBOXFIL.000"}));
    SendBlocks("PC01", "MLBOXFIL.000", content, FinalOffset(content), FinalOffset(content));
    SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
    EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000"}));

    fs::remove(mailbox_ / "MLBOXFIL.000");
    // Another station's listing says nothing of PC01's next mail.
    ASSERT_TRUE(Send("PC03", Message(kCommandListDirectory, kListBatchEntries, 0, InMailbox("MLBOXFIL.*"),
                                     kListAttributeMask))
                    .EntryNames()
                    .empty());
    EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 0, Bytes(content.begin(), content.begin() + std::min(size, size_t(kBlockSize))))
                  .status,
              0);
    EXPECT_TRUE(Mails().empty()) << "a late copy of the first block began nothing";
    ASSERT_TRUE(List(0).EntryNames().empty());
    Upload("PC01", "MLBOXFIL.000", content);
    EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000"}));
    EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
    fs::remove(mailbox_ / "MLBOXFIL.000");
  }
}

// A station's upload published under another number than it asked for
// (another station's mail took that one first) stays that station's mail
// while the published mail exists: a listing that shows the asked-for name
// free (the other mail deleted) does not make the sender's repeat of the
// final block a second copy.
TEST_F(FileServiceTest, ARepeatOfAnUploadPublishedUnderAnotherNumberIsNoNewMailWhileThatMailExists) {
  for (const size_t size : {size_t(300), size_t(2 * kBlockSize + 30)}) {
    SCOPED_TRACE(size);
    Upload("PC03", "MLBOXFIL.000", Pattern(300, uint8_t(size)));
    const Bytes content = Pattern(size, 2);
    Upload("PC01", "MLBOXFIL.000", content);
    ASSERT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001"}));
    fs::remove(mailbox_ / "MLBOXFIL.000");
    ASSERT_EQ(List(0).EntryNames(), (std::vector<std::string>{"MLBOXFIL.001"}));
    SendBlocks("PC01", "MLBOXFIL.000", content, FinalOffset(content), FinalOffset(content));
    SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
    EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.001"})) << "published twice";
    EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), content);
    // Once the mail is gone too, the same bytes are a new mail.
    fs::remove(mailbox_ / "MLBOXFIL.001");
    ASSERT_TRUE(List(0).EntryNames().empty());
    Upload("PC01", "MLBOXFIL.000", content);
    EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000"}));
    EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
    fs::remove(mailbox_ / "MLBOXFIL.000");
  }
}

size_t OpenDescriptors() {
  return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(FileServiceTest, ManyUploadsAtOnceHoldABoundedNumberOfFilesAndAllArriveWhole) {
  constexpr int kUploads = 100;
  settings_.max_uploads_per_station = settings_.max_uploads = kUploads;
  Start();
  auto content = [](int i) { return Pattern(2 * kBlockSize + size_t(i), uint8_t(i)); };
  const size_t before = OpenDescriptors();
  for (size_t offset = 0; offset <= 2 * kBlockSize; offset += kBlockSize) {
    for (int i = 0; i < kUploads; ++i) {
      SendBlocks("PC01", MailFileName(i), content(i), offset, offset);
    }
    EXPECT_LE(OpenDescriptors(), before + 65) << "after the blocks at " << offset;
  }
  for (int i = 0; i < kUploads; ++i) EXPECT_EQ(ReadFileBytes(mailbox_ / MailFileName(i)), content(i)) << i;
  EXPECT_EQ(Entries(mailbox_).size(), size_t(kUploads));
}

TEST_F(FileServiceTest, UploadBegunAfreshUnderTheSameNameLeavesNoStaleTail) {
  const Bytes abandoned = Pattern(3 * kBlockSize + 9, 1);
  SendBlocks("PC01", "MLBOXFIL.000", abandoned, 0, 2 * kBlockSize);
  now_ += settings_.hold_seconds + 1;  // the first upload has fallen silent
  const Bytes fresh = Pattern(kBlockSize + 9, 2);
  Upload("PC01", "MLBOXFIL.000", fresh);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), fresh);
  EXPECT_EQ(Entries(mailbox_).size(), 1u);
}

TEST_F(FileServiceTest, BlockThatDoesNotContinueAnUploadIsRefused) {
  const Bytes content = Pattern(3 * kBlockSize + 3, 1);
  const Bytes second(content.begin() + kBlockSize, content.begin() + 2 * kBlockSize);
  const Bytes third(content.begin() + 2 * kBlockSize, content.begin() + 3 * kBlockSize);
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", kBlockSize, second).status, kServiceWriteError);
  EXPECT_TRUE(Entries(mailbox_).empty());

  SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 2 * kBlockSize, third).status, kServiceWriteError);
  // Another station's first block does not continue this one's upload.
  EXPECT_EQ(Write("PC03", "MLBOXFIL.000", kBlockSize, second).status, kServiceWriteError);
  SendBlocks("PC01", "MLBOXFIL.000", content, kBlockSize, 3 * kBlockSize);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
}

TEST_F(FileServiceTest, AbandonedUploadIsSweptAfterTheStagingAge) {
  const Bytes content = Pattern(2 * kBlockSize + 3, 1);
  SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
  SendBlocks("PC03", "MLBOXFIL.000", content, 0, 0);
  ASSERT_EQ(Entries(mailbox_).size(), 2u);

  now_ += kAge - 10;
  SendBlocks("PC03", "MLBOXFIL.000", content, kBlockSize, kBlockSize);  // PC03 goes on
  service_->Sweep();
  EXPECT_EQ(Entries(mailbox_).size(), 2u);

  now_ += 20;  // PC01 has been silent for longer than the age, PC03 not
  service_->Sweep();
  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{StagingFileName("PC03", "MLBOXFIL.000")}));
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", kBlockSize, Bytes(content.begin() + kBlockSize, content.begin() + 2048))
                .status,
            kServiceWriteError);
  EXPECT_TRUE(Mails().empty());

  PassStagingAge();  // a request sweeps as well
  EXPECT_EQ(List(0).count, 0);
  EXPECT_TRUE(Entries(mailbox_).empty());
}

TEST_F(FileServiceTest, YoungStagingGoesOnAcrossARestart) {
  const Bytes content = Pattern(2 * kBlockSize + 77, 1);
  SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
  now_ += 60;
  Start();
  SendBlocks("PC01", "MLBOXFIL.000", content, kBlockSize, 2 * kBlockSize);
  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"MLBOXFIL.000"}));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
}

TEST_F(FileServiceTest, OldStagingIsRemovedAtStartAndNeverPublished) {
  const Bytes content = Pattern(2 * kBlockSize + 77, 1);
  SendBlocks("PC01", "MLBOXFIL.000", content, 0, kBlockSize);
  // Not a name this service makes; removed all the same.
  WriteWholeFile(mailbox_ / (std::string(kStagingPrefix) + "zz"), Pattern(5, 0));
  PassStagingAge();
  Start();
  EXPECT_TRUE(Entries(mailbox_).empty());
  const Bytes last(content.begin() + 2 * kBlockSize, content.end());
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 2 * kBlockSize, last).status, kServiceWriteError);
  EXPECT_TRUE(Entries(mailbox_).empty());
}

// Names put at an upload's staging name while the service runs (after it
// took up what it found at its start): the upload makes its staging file
// afresh, never writing through a link nor keeping bytes that lay there.
TEST_F(FileServiceTest, ANameLeftAtAStagingNameIsReplacedByAFreshFile) {
  const Bytes secret = Pattern(30, 7);
  WriteWholeFile(outside_ / "target", secret);
  fs::create_symlink(outside_ / "target", mailbox_ / StagingFileName("PC01", "MLBOXFIL.000"));
  fs::create_symlink(outside_ / "created", mailbox_ / StagingFileName("PC01", "MLBOXFIL.001"));  // dangling
  WriteWholeFile(mailbox_ / StagingFileName("PC01", "MLBOXFIL.002"), Pattern(2 * kBlockSize, 5));

  const Bytes uploads[] = {Pattern(40, 8), Pattern(kBlockSize + 40, 9), Pattern(10, 3)};
  for (int i = 0; i < 3; ++i) Upload("PC01", MailFileName(i), uploads[i]);

  EXPECT_EQ(Entries(outside_), (std::vector<std::string>{"target"}));
  EXPECT_EQ(ReadFileBytes(outside_ / "target"), secret);
  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadFileBytes(mailbox_ / MailFileName(i)), uploads[i]) << i;
}

TEST_F(FileServiceTest, StagingReplacedByALinkIsNotWrittenThrough) {
  const Bytes content = Pattern(kBlockSize + 5, 1);
  SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
  const fs::path staging = mailbox_ / StagingFileName("PC01", "MLBOXFIL.000");
  ASSERT_TRUE(fs::exists(staging));
  WriteWholeFile(outside_ / "target", Pattern(10, 2));
  fs::remove(staging);
  fs::create_symlink(outside_ / "target", staging);

  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", kBlockSize, Pattern(5, 3)).status, kServiceWriteError);
  EXPECT_EQ(ReadFileBytes(outside_ / "target"), Pattern(10, 2));
  EXPECT_TRUE(Mails().empty());
}

// Another program of the mailbox's user keeps moving a file of its own over
// an upload's staging name while the uploads run.  The service moves the
// staging name to the mail name, so what it moves may be that file: an
// upload is answered OK only when the mail it left is its own bytes.
TEST_F(FileServiceTest, AFileMovedOverTheStagingNameIsNeverAnsweredAsTheMail) {
  const fs::path staging = mailbox_ / StagingFileName("PC01", "MLBOXFIL.000");
  const fs::path planted = mailbox_ / "planted";
  const Bytes impostor = Pattern(50, 9);
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    while (!stop.load()) {
      WriteWholeFile(planted, impostor);
      ::rename(planted.c_str(), staging.c_str());
    }
  });
  int answered_ok = 0;
  int wrong = 0;
  for (int i = 0; i < 100; ++i) {
    const Bytes content = Pattern(kBlockSize + 100, uint8_t(i));
    bool ok = Write("PC01", "MLBOXFIL.000", 0, Bytes(content.begin(), content.begin() + kBlockSize)).status == 0 &&
              Write("PC01", "MLBOXFIL.000", kBlockSize, Bytes(content.begin() + kBlockSize, content.end())).status == 0;
    for (const std::string& mail : Mails()) {
      if (ok && ReadFileBytes(mailbox_ / mail) != content) ++wrong;
      fs::remove(mailbox_ / mail);
    }
    if (ok) ++answered_ok;
    now_ += settings_.hold_seconds + 1;  // a refused upload does not hold up the next
  }
  stop = true;
  mover.join();
  EXPECT_EQ(wrong, 0) << "uploads answered OK whose mail held other bytes, of " << answered_ok;
}

// A sender as the client is: it sends its block, goes on to the next one
// only when the block is acknowledged, sends it again on an error status,
// and gives up at the 21st failure of one block.
struct Sender {
  std::string station;
  Bytes content;
  size_t offset = 0;
  int failures = 0;
  bool done = false;
  bool failed() const { return failures > 20; }
  bool active() const { return !done && !failed(); }
};

class TwoSendersTest : public FileServiceTest {
 protected:
  void Step(Sender& sender, const std::string& name) {
    if (!sender.active()) return;
    const size_t size = std::min<size_t>(kBlockSize, sender.content.size() - sender.offset);
    const Bytes block(sender.content.begin() + sender.offset, sender.content.begin() + sender.offset + size);
    const Reply reply = Write(sender.station, name, uint32_t(sender.offset), block);
    if (reply.status != 0) {
      ++sender.failures;
      return;
    }
    sender.failures = 0;
    if (size < kBlockSize) sender.done = true;
    else sender.offset += kBlockSize;
  }
};

// Two programs of one station that chose the same number send at once, their
// blocks interleaved one by one.  The blocks after the first carry nothing
// that tells the two apart: the second first block waits until the first
// upload is published, and then both mails arrive, each whole.
TEST_F(TwoSendersTest, InterleavedUploadsOfOneStationAndNameNeverMix) {
  struct Case {
    size_t first_size, second_size;
  };
  for (const Case& c : {Case{3 * kBlockSize + 100, 3 * kBlockSize + 200}, Case{5 * kBlockSize, 700},
                        Case{700, 2 * kBlockSize + 1}, Case{2 * kBlockSize + 9, 6 * kBlockSize + 9}}) {
    SCOPED_TRACE(std::to_string(c.first_size) + " and " + std::to_string(c.second_size));
    for (const auto& entry : fs::directory_iterator(mailbox_)) fs::remove(entry.path());
    Start();
    Sender first{"PC01", Pattern(c.first_size, 1)};
    Sender second{"PC01", Pattern(c.second_size, 2)};
    for (int round = 0; round < 100 && (first.active() || second.active()); ++round) {
      Step(first, "MLBOXFIL.005");
      Step(second, "MLBOXFIL.005");
    }
    EXPECT_TRUE(first.done);
    EXPECT_TRUE(second.done);
    ASSERT_EQ(Mails().size(), 2u);
    EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.005"), first.content);
    EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), second.content);
    EXPECT_EQ(Entries(mailbox_).size(), 2u);  // no staging left
  }
}

TEST_F(TwoSendersTest, ADifferentFirstBlockWaitsWhileTheUploadGoesOnAndBeginsAfreshOnceItFellSilent) {
  const Bytes first = Pattern(4 * kBlockSize + 5, 1);
  const Bytes second = Pattern(2 * kBlockSize + 5, 2);
  SendBlocks("PC01", "MLBOXFIL.000", first, 0, kBlockSize);
  const Bytes second_start(second.begin(), second.begin() + kBlockSize);
  // Nothing staged is written over, neither by the other first block nor
  // by a later block that differs from the staged one.
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 0, second_start).status, kServiceWriteError);
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", kBlockSize, Bytes(second.begin() + kBlockSize,
                                                            second.begin() + 2 * kBlockSize)).status,
            kServiceWriteError);
  now_ += settings_.hold_seconds;
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 0, second_start).status, kServiceWriteError);

  // The first upload falls silent; the second begins afresh, and the first
  // cannot come back into it.
  now_ += 1;
  Upload("PC01", "MLBOXFIL.000", second);
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 2 * kBlockSize,
                  Bytes(first.begin() + 2 * kBlockSize, first.begin() + 3 * kBlockSize)).status,
            kServiceWriteError);
  EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000"}));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), second);
}

class StagingBoundsTest : public FileServiceTest {
 protected:
  static constexpr uint64_t kMail = 4 * kBlockSize;
  void SetUp() override {
    settings_.max_mail_size = kMail;
    settings_.max_uploads_per_station = 3;
    settings_.max_uploads = 5;
    settings_.staged_mails_per_station = 2;  // 8 KiB
    settings_.staged_mails = 3;              // 12 KiB
    settings_.disk_reserve_bytes = 0;
    FileServiceTest::SetUp();
  }
  // Stages the first blocks bytes of an upload (whole blocks), all acknowledged.
  void Stage(const std::string& station, int number, size_t blocks) {
    SendBlocks(station, MailFileName(number), Pattern(kMail + 1, uint8_t(number)), 0,
               (blocks - 1) * kBlockSize);
  }
  int16_t FirstBlock(const std::string& station, int number) {
    return Write(station, MailFileName(number), 0, Pattern(kBlockSize, uint8_t(number))).status;
  }
  size_t Stagings() const {
    const auto names = Entries(mailbox_);
    return size_t(std::count_if(names.begin(), names.end(), [](const std::string& name) {
      return name.compare(0, kStagingPrefix.size(), kStagingPrefix) == 0;
    }));
  }
};

TEST_F(StagingBoundsTest, AMailOverTheSizeLimitIsRefusedAndLeavesNothing) {
  std::vector<uint64_t> refused;
  settings_.on_refused = [&](const std::string& station, const std::string& name, MailRefusal why, uint64_t size) {
    EXPECT_EQ(station + " " + name, "PC01 MLBOXFIL.001");
    EXPECT_EQ(why, MailRefusal::kOverSizeLimit);
    refused.push_back(size);
  };
  Start();
  const Bytes at_limit = Pattern(kMail, 1);  // four whole blocks and an empty one
  Upload("PC01", "MLBOXFIL.000", at_limit);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), at_limit);

  const Bytes over = Pattern(kMail + 1, 2);
  SendBlocks("PC01", "MLBOXFIL.001", over, 0, kMail - kBlockSize);
  const Bytes last(over.end() - 1, over.end());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Reply refused = Write("PC01", "MLBOXFIL.001", uint32_t(kMail), last);
    EXPECT_EQ(refused.status, kServiceWriteError);
    EXPECT_EQ(refused.count, 0);
  }
  EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000"}));
  EXPECT_EQ(Stagings(), 0u);
  // Told once, with the bytes it came to: its repeat finds no upload.
  EXPECT_EQ(refused, (std::vector<uint64_t>{kMail + 1}));
}

TEST_F(StagingBoundsTest, UploadsUnderWayAreBoundedPerStationAndInAll) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FirstBlock("PC01", i), 0) << i;
  EXPECT_EQ(FirstBlock("PC01", 3), kServiceWriteError);
  EXPECT_EQ(FirstBlock("PC03", 4), 0);
  EXPECT_EQ(FirstBlock("PC03", 5), 0);
  EXPECT_EQ(FirstBlock("PC05", 6), kServiceWriteError);  // five in all
  EXPECT_EQ(Stagings(), 5u);
  // A published mail makes room again.
  EXPECT_EQ(Write("PC01", MailFileName(0), kBlockSize, Pattern(3, 0)).status, 0);
  EXPECT_EQ(FirstBlock("PC05", 6), 0);
  EXPECT_EQ(Mails().size(), 1u);
}

TEST_F(StagingBoundsTest, StagedBytesAreBoundedPerStationAndInAll) {
  settings_.max_uploads_per_station = settings_.max_uploads = 10;  // not the bound here
  Start();
  Stage("PC01", 0, 4);
  Stage("PC01", 1, 3);
  Stage("PC01", 2, 1);  // the 8 KiB of PC01's share
  EXPECT_EQ(FirstBlock("PC01", 3), kServiceWriteError);
  // A block that would pass the share ends its upload.
  EXPECT_EQ(Write("PC01", MailFileName(1), 3 * kBlockSize, Pattern(kBlockSize, 9)).status, kServiceWriteError);
  EXPECT_EQ(Stagings(), 2u);  // the refused upload's staging is gone
  EXPECT_EQ(Write("PC01", MailFileName(1), 3 * kBlockSize, Pattern(kBlockSize, 9)).status, kServiceWriteError);
  EXPECT_EQ(FirstBlock("PC01", 1), 0);  // 6 KiB of PC01

  Stage("PC03", 4, 4);  // 10 KiB in all
  EXPECT_EQ(FirstBlock("PC05", 6), 0);
  EXPECT_EQ(FirstBlock("PC05", 7), 0);  // the 12 KiB of all
  EXPECT_EQ(FirstBlock("PC07", 8), kServiceWriteError);
  EXPECT_EQ(Stagings(), 6u);
  EXPECT_TRUE(Mails().empty());
}

// Uploads that will never finish (their senders were killed) fill a
// station's share: the station's next upload takes the place of its least
// recently written one once that has been silent for a few seconds, never
// of one that is moving, nor of another station's.  At the share of all, a
// station's upload takes the place of any station's upload silent for
// longer than a sender repeats a block.
TEST_F(StagingBoundsTest, AnUploadAtItsStationsBoundTakesThePlaceOfAStalledOne) {
  settings_.max_uploads = 4;
  Start();
  const int64_t start = now_;
  EXPECT_EQ(FirstBlock("PC03", 9), 0);
  for (int i = 0; i < 3; ++i) {
    now_ = start + i;
    EXPECT_EQ(FirstBlock("PC01", i), 0) << i;
  }
  // PC01 at its bound of 3: none of its uploads is silent long enough yet.
  EXPECT_EQ(FirstBlock("PC01", 3), kServiceWriteError);
  now_ += 1;  // the first is silent for 3 s now, the others for 2 s and 1 s
  EXPECT_EQ(FirstBlock("PC01", 3), 0);
  EXPECT_EQ(Write("PC01", MailFileName(0), kBlockSize, Pattern(3, 0)).status, kServiceWriteError);
  // The second, moving again, is kept; the third gives way.
  EXPECT_EQ(Write("PC01", MailFileName(1), kBlockSize, Pattern(kBlockSize, 1)).status, 0);
  now_ += 2;
  EXPECT_EQ(FirstBlock("PC01", 4), 0);
  EXPECT_EQ(Write("PC01", MailFileName(2), kBlockSize, Pattern(3, 2)).status, kServiceWriteError);
  EXPECT_EQ(Write("PC01", MailFileName(1), 2 * kBlockSize, Pattern(3, 1)).status, 0);
  EXPECT_EQ(Mails(), (std::vector<std::string>{MailFileName(1)}));
  // All four of all are under way (PC03's too); PC05 waits until one of
  // them has been silent for the hold time.
  EXPECT_EQ(FirstBlock("PC01", 5), 0);
  EXPECT_EQ(FirstBlock("PC05", 6), kServiceWriteError);
  now_ = start + settings_.hold_seconds;
  EXPECT_EQ(FirstBlock("PC05", 6), kServiceWriteError);
  now_ += 1;  // PC03's upload has been silent for longer than that
  EXPECT_EQ(FirstBlock("PC05", 6), 0);
  EXPECT_EQ(Write("PC03", MailFileName(9), kBlockSize, Pattern(3, 9)).status, kServiceWriteError);
  EXPECT_EQ(Stagings(), 4u);
}

TEST_F(StagingBoundsTest, AReserveOfFreeDiskIsKept) {
  settings_.disk_reserve_bytes = UINT64_MAX / 2;  // more than any disk holds
  std::vector<std::string> refused;
  settings_.on_refused = [&](const std::string& station, const std::string& name, MailRefusal why, uint64_t size) {
    EXPECT_EQ(why, MailRefusal::kDiskReserve);
    refused.push_back(station + " " + name + " " + std::to_string(size));
  };
  Start();
  EXPECT_EQ(FirstBlock("PC01", 0), kServiceWriteError);
  EXPECT_EQ(Write("PC01", MailFileName(1), 0, Pattern(10, 1)).status, kServiceWriteError);
  EXPECT_TRUE(Entries(mailbox_).empty());
  // Each refusal is told, so that the operator hears why mail stopped.
  EXPECT_EQ(refused, (std::vector<std::string>{"PC01 " + MailFileName(0) + " " + std::to_string(kBlockSize),
                                                "PC01 " + MailFileName(1) + " 10"}));
  settings_.on_refused = nullptr;
  settings_.disk_reserve_bytes = 0;
  Start();
  EXPECT_EQ(FirstBlock("PC01", 0), 0);
}

TEST_F(StagingBoundsTest, StagingsLeftByAnEarlierRunCountAgainstTheBounds) {
  Stage("PC01", 0, 4);
  Stage("PC01", 1, 4);
  Start();
  EXPECT_EQ(FirstBlock("PC01", 2), kServiceWriteError);
  EXPECT_EQ(Stagings(), 2u);
}

}  // namespace
}  // namespace tq::station
