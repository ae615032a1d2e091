// Delivery into a Maildir: tmp/, then new/ by a rename that never
// replaces; once per mail, also when a reader has moved it to cur/ or two
// deliveries of it run at once.
#include "tools/maildir/maildir_delivery.h"

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/lan_mail.h"
#include "tests/support/whole_files.h"
#include "tests/support/scratch_dir.h"

namespace tq {
namespace {

using harness::FileNames;
using testing::ReadWholeFile;
using testing::ScratchDir;

// Messages made here differ in the digest alone; date and bytes are the same. Where a test
// delivers two of them and finds two, it is the digest that told them apart, not the content.
Message AMessage(const std::string& digest) {
  Message message;
  message.digest = digest;
  message.date = 1714534496;
  message.bytes = "From: PC02 <PC02@tqnet.invalid>\n\nhello\n";
  return message;
}

TEST(MaildirDelivery, MakesTheMaildirAndPutsTheMessageInNewWhole) {
  ScratchDir dir;
  const std::string maildir = dir / "Maildir";
  std::string where, why;
  // The Maildir is given with a closing slash here, yet the path in where must come back with a
  // single one before "new".
  ASSERT_EQ(DeliverToMaildir(maildir + "/", AMessage("0123456789abcdef0123456789abcdef"), where, why),
            MaildirResult::kDelivered)
      << why;
  // The empty name stands for the Maildir itself, which must be as private as its three folders.
  for (const char* folder : {"", "/tmp", "/new", "/cur"}) {
    struct stat status {};
    ASSERT_EQ(stat((maildir + folder).c_str(), &status), 0) << folder;
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
  }
  const std::vector<std::string> names = FileNames(maildir + "/new");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(where, maildir + "/new/" + names[0]);
  // The name starts with the date, ".TQ", the digest and a dot. The digest in the name is what
  // lets a later delivery know the mail again.
  EXPECT_EQ(names[0].rfind("1714534496.TQ0123456789abcdef0123456789abcdef.", 0), 0u) << names[0];
  // Asked again with an equal message, MaildirName gives the same name, so it can be worked out
  // apart from the delivery.
  EXPECT_EQ(names[0], MaildirName(AMessage("0123456789abcdef0123456789abcdef")));
  EXPECT_EQ(ReadWholeFile(where), AMessage("").bytes);
  struct stat status {};
  ASSERT_EQ(stat(where.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(FileNames(maildir + "/tmp").empty());
}

TEST(MaildirDelivery, DeliversAMailOnceWhereverTheReaderHasPutIt) {
  ScratchDir dir;
  const std::string maildir = dir / "Maildir";
  const Message message = AMessage("00000000000000000000000000000001");
  std::string where, why;
  ASSERT_EQ(DeliverToMaildir(maildir, message, where, why), MaildirResult::kDelivered) << why;
  const std::string first = where;
  EXPECT_EQ(DeliverToMaildir(maildir, message, where, why), MaildirResult::kAlreadyThere);
  EXPECT_EQ(where, first);

  // A reader has seen it: cur/, with its flags.
  const std::string seen = maildir + "/cur/" + FileNames(maildir + "/new")[0] + ":2,S";
  // Stands in for a mail reader. The file now has another folder and the ending ":2,S" (the
  // Maildir flag for seen), so a search for the exact delivered name would miss it and deliver the
  // mail twice.
  ASSERT_EQ(rename(first.c_str(), seen.c_str()), 0);
  EXPECT_EQ(DeliverToMaildir(maildir, message, where, why), MaildirResult::kAlreadyThere);
  EXPECT_EQ(where, seen);
  EXPECT_TRUE(FileNames(maildir + "/new").empty());

  // Another mail is another message.
  ASSERT_EQ(DeliverToMaildir(maildir, AMessage("00000000000000000000000000000002"), where, why),
            MaildirResult::kDelivered);
  // One and not two: the first message was moved to cur/ above, so new/ holds the second alone.
  EXPECT_EQ(FileNames(maildir + "/new").size(), 1u);
  EXPECT_TRUE(FileNames(maildir + "/tmp").empty());
}

TEST(MaildirDelivery, TwoDeliveriesOfOneMailAtOnceLeaveOneMessage) {
  // A race may come out well by chance, so it is run 20 times, each in a fresh directory where the
  // mail has not been delivered yet.
  for (int round = 0; round < 20; ++round) {
    ScratchDir dir;
    const std::string maildir = dir / "Maildir";
    const Message message = AMessage("0000000000000000000000000000abcd");
    std::string unused_where, unused_why;
    ASSERT_EQ(DeliverToMaildir(maildir, AMessage("ffffffffffffffffffffffffffffffff"), unused_where, unused_why),
              MaildirResult::kDelivered);  // the folders exist before the race
    // Sized before the threads start and not resized after, so each thread can write its own
    // element without a lock; the joins below come before the first read.
    std::vector<MaildirResult> results(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        std::string where, why;
        results[i] = DeliverToMaildir(maildir, message, where, why);
      });
    }
    for (std::thread& t : threads) t.join();
    int delivered = 0;
    for (MaildirResult r : results) {
      // Losing the race is no failure: with four threads, one must report kDelivered and the other
      // three kAlreadyThere.
      EXPECT_NE(r, MaildirResult::kFailed);
      delivered += r == MaildirResult::kDelivered ? 1 : 0;
    }
    EXPECT_EQ(delivered, 1) << "round " << round;
    // The message with the digest of f's, delivered before the race, and the one that the four
    // threads delivered between them.
    EXPECT_EQ(FileNames(maildir + "/new").size(), 2u);
    EXPECT_TRUE(FileNames(maildir + "/tmp").empty());
  }
}

TEST(MaildirDelivery, FailsWithoutLeavingAnythingWhenTheMaildirCannotBeMade) {
  ScratchDir dir;
  dir.Write("Maildir", "a file where the Maildir should be");
  std::string where, why;
  // A plain file holds the name, so the folder cannot be made; the reason must name the path for
  // the user to find it.
  EXPECT_EQ(DeliverToMaildir(dir / "Maildir", AMessage("00000000000000000000000000000003"), where, why),
            MaildirResult::kFailed);
  EXPECT_NE(why.find("Maildir"), std::string::npos) << why;
  // Delivery makes the Maildir and its folders but not the directories above it, so a mistyped
  // path fails instead of growing a new tree. The check on "no" below shows that not even the
  // first of them was made.
  EXPECT_EQ(DeliverToMaildir(dir / "no/such/parent", AMessage("00000000000000000000000000000003"), where, why),
            MaildirResult::kFailed);

  EXPECT_FALSE(dir.Exists("no"));
}

}  // namespace
}  // namespace tq
