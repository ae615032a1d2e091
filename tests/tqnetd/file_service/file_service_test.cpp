// The file service as a whole: what a reply echoes, which mailbox it
// serves under which spellings, and what it refuses to reach.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/tqnetd/file_service/file_service_fixture.h"
#include "tqnetd/file_service/staging.h"

namespace tq::station {
namespace {

TEST_F(FileServiceTest, RepliesEchoCommandPositionAndNameField) {
  // Bytes after the name's NUL are the client's leftovers: echoed, not read.
  std::string list_name = InMailbox("MLBOXFIL.*");
  list_name += std::string("\0junk", 5);
  std::string write_name = InMailbox("MLBOXFIL.00a");
  write_name += std::string("\0..\\..\\x", 8);
  const Bytes cases[] = {
      Message(kCommandListDirectory, 48, 96, list_name, kListAttributeMask),
      Message(kCommandWriteBlock, 10, 0, write_name, kOpenFlags, Pattern(10, 9)),
      Message(kCommandWriteBlock, 10, 0x01020304, write_name, kOpenFlags, Pattern(10, 9)),  // refused: a hole
      Message(9, 0, 0x7FFF0001, InMailbox("MLBOXFIL.001"), 0),                           // unknown command
  };
  for (const Bytes& request : cases) {
    const Reply reply = Send("PC01", request);
    ASSERT_GE(reply.bytes.size(), kMessageHeadSize);
    EXPECT_TRUE(std::equal(request.begin(), request.begin() + 2, reply.bytes.begin()));
    EXPECT_TRUE(std::equal(request.begin() + kMsgPositionOffset, request.begin() + kMsgFlagsOffset,
                           reply.bytes.begin() + kMsgPositionOffset));
  }
  EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.00a"}));
  EXPECT_TRUE(Entries(outside_).empty());
}

TEST_F(FileServiceTest, RequesterWithoutAStationName) {
  const Bytes content = Pattern(100, 1);
  const Bytes message = Message(kCommandWriteBlock, 100, 0, InMailbox("MLBOXFIL.00f"), kOpenFlags, content);
  uint8_t reply[kMessageHeadSize];
  ASSERT_EQ(service_->Handle(message.data(), message.size(), reply, sizeof reply), kMessageHeadSize);
  EXPECT_EQ(GetWord(reply + kMsgStatusOffset), 0);
  EXPECT_EQ(GetWord(reply + kMsgCountOffset), 100);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.00f"), content);
}

TEST_F(FileServiceTest, AMailboxDirectoryPutInPlaceOfTheOldOneIsServed) {
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(7, 0));
  ASSERT_EQ(List(0).EntryNames(), (std::vector<std::string>{"MLBOXFIL.000"}));
  fs::rename(mailbox_, root_ / "old");
  fs::create_directory(mailbox_);
  WriteWholeFile(mailbox_ / "MLBOXFIL.007", Pattern(7, 0));
  EXPECT_EQ(List(0).EntryNames(), (std::vector<std::string>{"MLBOXFIL.007"}));
  Upload("PC01", "MLBOXFIL.001", Pattern(kBlockSize + 3, 1));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), Pattern(kBlockSize + 3, 1));
  EXPECT_EQ(Entries(root_ / "old"), (std::vector<std::string>{"MLBOXFIL.000"}));
}

TEST_F(FileServiceTest, NamesOutsideTheMailboxOrNotMailNamesAreRefused) {
  fs::create_directory_symlink(outside_, mailbox_ / "linkdir");
  const std::string mailbox = mailbox_.string();
  const std::string field_of_66(kMsgNameSize, 'x');
  std::string long_name = mailbox + "/" + std::string(kMsgNameSize, '.');
  long_name.resize(kMsgNameSize);  // fills the field: no NUL
  const std::string nul_then_mailbox = outside_.string() + "\\MLBOXFIL.001" + std::string(1, '\0') + mailbox;

  const std::string write_names[] = {
      mailbox + "\\..\\outside\\MLBOXFIL.001",
      mailbox + "\\..\\MLBOXFIL.001",
      mailbox + "\\..",
      mailbox + "\\.",
      mailbox + "\\",
      outside_.string() + "\\MLBOXFIL.001",
      outside_.string() + "/MLBOXFIL.001",
      sibling_.string() + "\\MLBOXFIL.001",
      mailbox + "\\linkdir\\MLBOXFIL.001",
      mailbox + "\\MLBOXFIL.001\\MLBOXFIL.002",
      long_name,
      field_of_66,
      std::string("MLBOXFIL.001\0../x", 17),
      nul_then_mailbox,
      "pc02\\MLBOXFIL.001",
      "",
      mailbox + "\\MAILMANG.BIN",
      mailbox + "\\MLBOXFIL.1234",
      mailbox + "\\MLBOXFIL.xyz",
      mailbox + "\\MLBOXFIL.",
      mailbox + "\\MLBOXFIL",
      mailbox + "\\MLBOXFIL.*",
      mailbox + "\\" + StagingFileName("PC01", "MLBOXFIL.001"),
  };
  for (const std::string& name : write_names) {
    const Reply reply = Send("PC01", Message(kCommandWriteBlock, 9, 0, name, kOpenFlags, Pattern(9, 1)));
    EXPECT_EQ(reply.status, kServiceRefused) << name;
    EXPECT_EQ(reply.count, 0) << name;
  }

  WriteWholeFile(sibling_ / "MLBOXFIL.000", Pattern(7, 0));
  const std::string list_names[] = {
      sibling_.string() + "\\MLBOXFIL.*",
      mailbox + "\\linkdir\\..\\pc02x\\MLBOXFIL.*",
      mailbox + "\\*.*",
      mailbox + "\\MLBOXFIL.0*",
      mailbox + "\\MAILMANG.BIN",
      mailbox + "\\..\\pc02x\\MLBOXFIL.*",
  };
  for (const std::string& name : list_names) {
    const Reply reply = Send("PC01", Message(kCommandListDirectory, 48, 0, name, kListAttributeMask));
    EXPECT_NE(reply.status, 0) << name;
    EXPECT_EQ(reply.count, 0) << name;
    EXPECT_EQ(reply.bytes.size(), kMessageHeadSize) << name;
  }

  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"linkdir"}));
  EXPECT_TRUE(Entries(outside_).empty());
  EXPECT_EQ(Entries(sibling_), (std::vector<std::string>{"MLBOXFIL.000"}));
}

TEST_F(FileServiceTest, MailboxReachedThroughOtherSpellingsIsServed) {
  // The 65-character limit holds the NUL as the field's 66th byte.
  std::string padded = mailbox_.string();
  const size_t tail = std::strlen("\\MLBOXFIL.003");
  while (padded.size() + tail + 2 <= kMsgNameSize - 1) padded += "/.";
  if (padded.size() + tail < kMsgNameSize - 1) padded += "/";
  padded += "\\MLBOXFIL.003";
  ASSERT_EQ(padded.size(), kMsgNameSize - 1);

  fs::create_directory_symlink(mailbox_, root_ / "lan");
  const std::string names[] = {
      mailbox_.string() + "/MLBOXFIL.000",
      (root_ / "lan").string() + "\\MLBOXFIL.001",  // through a link to the mailbox
      (root_ / "pc02x" / ".." / "pc02").string() + "\\mlboxfil.2",
      padded,
  };
  for (const std::string& name : names) {
    const Reply reply = Send("PC01", Message(kCommandWriteBlock, 9, 0, name, kOpenFlags, Pattern(9, 1)));
    EXPECT_EQ(reply.status, 0) << name;
  }
  EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.003", "mlboxfil.2"}));
  EXPECT_EQ(Send("PC01", Message(kCommandListDirectory, 48, 0, (root_ / "lan").string() + "\\mlboxfil.*",
                                 kListAttributeMask))
                .count,
            4 * kListEntrySize);
}

TEST_F(FileServiceTest, MissingMailboxAnswersWithAnError) {
  fs::remove_all(mailbox_);
  EXPECT_EQ(List(0).status, kServiceReadError);
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 0, Pattern(9, 1)).status, kServiceWriteError);
  EXPECT_FALSE(fs::exists(mailbox_));
}

}  // namespace
}  // namespace tq::station
