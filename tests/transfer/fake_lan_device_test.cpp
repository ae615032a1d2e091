// The scripted LAN device itself, where other tests lean on it without
// looking: the status record, keys at a tick, a station that is down, and
// the file service it answers with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lan/lan.h"
#include "tests/support/fake_console.h"
#include "tests/support/fake_lan_device.h"
#include "tests/transfer/memory_files.h"
#include "transfer/transfer.h"

namespace tq {
namespace {

using testing::FakeConsole;
using testing::FakeLanDevice;

TEST(FakeLanDevice, StatusRecordReportsEntriesStationStateAndCounter) {
  FakeLanDevice lan;
  lan.SetStationName("PC07");
  lan.SetState(3);
  DriverStatus record{};
  ASSERT_EQ(LanCall(kLanStatus, FarAddressOf(record.data()), FarAddress{}), 0);

  uint16_t segment = GetWord(record.data() + kStatusSegmentOffset);
  EXPECT_EQ(StrategyEntry, (FarAddress{0x48, segment}));
  EXPECT_EQ(InterruptEntry, (FarAddress{0x55, segment}));
  const char* station = static_cast<const char*>(ResolveFar(LoadFarAddress(record.data() + kStatusStationNameOffset)));
  ASSERT_NE(station, nullptr);
  EXPECT_STREQ(station, "PC07");
  EXPECT_EQ(GetWord(record.data() + kStatusStateOffset), 3);

  TickCounterAddress = LoadFarAddress(record.data() + kStatusTickCounterOffset);
  StoreTickCounter(2);
  EXPECT_EQ(lan.TickCounter(), 2);
  lan.WaitForEvent();
  EXPECT_EQ(LoadTickCounter(), 1);
  lan.WaitForEvent();
  lan.WaitForEvent();
  EXPECT_EQ(LoadTickCounter(), 0);

  lan.SetMissing(true);
  EXPECT_EQ(LanCall(kLanStatus, FarAddressOf(record.data()), FarAddress{}), -1);
}

TEST(FakeLanDevice, TypesKeysWhenItsTimeReachesTheTick) {
  FakeLanDevice lan;
  FakeConsole console;
  lan.UseConsole(&console);
  lan.TypeAtTick(2, "\x1b");
  lan.WaitForEvent();
  EXPECT_FALSE(console.KeyWaiting());
  lan.WaitForEvent();
  ASSERT_TRUE(console.KeyWaiting());
  EXPECT_EQ(console.ReadKey(), 27);
}

TEST(FakeLanDevice, StationThatIsDownNeverAnswers) {
  FakeLanDevice lan;
  ASSERT_EQ(testing::AttachLanLibrary(), 0);
  lan.SetMachineDown("PC09");
  EXPECT_EQ(ListRemoteMailbox("PC09", "C:\\MBOX\\MLBOXFIL.*"), kDeliveryTimedOut);
  EXPECT_EQ(ListRemoteMailbox("PC08", "C:\\MBOX\\MLBOXFIL.*"), 0);
}

// One request to PC02's file service through the fake, as the program
// sends it; the reply as the program's callback took it.
struct ServiceReply {
  uint16_t status = 0xFFFF;
  uint16_t count = 0;
  std::string name;                 // the reply's name field
  std::vector<std::string> listed;  // names of the records
};

ServiceReply Request(FakeLanDevice& lan, uint16_t command, uint32_t position, const std::string& name,
                     const std::vector<uint8_t>& data = {}, uint16_t count = 0) {
  static PacketHeader header{};
  static RequestMessage request{};
  request.fill(0);
  BuildRequestHeader(header, "PC02", static_cast<uint16_t>(kMessageHeadSize + data.size()));
  PutWord(request.data() + kMsgCommandOffset, command);
  PutWord(request.data() + kMsgCountOffset, command == kCommandListDirectory ? count : uint16_t(data.size()));
  PutLong(request.data() + kMsgPositionOffset, position);
  PutField(request.data() + kMsgNameOffset, kMsgNameSize, name, true);
  PutWord(request.data() + kMsgFlagsOffset, command == kCommandListDirectory ? kListAttributeMask : kOpenFlags);
  std::copy(data.begin(), data.end(), request.begin() + kMsgDataOffset);
  ReplyFlag.store(kReplyWaiting);
  EXPECT_EQ(LanCall(kLanSendPacket, FarAddressOf(header.data()), FarAddressOf(request.data())), 0);
  lan.WaitForEvent();
  ServiceReply reply;
  if (ReplyFlag.load() != kReplyArrived) return reply;
  const uint8_t* message = ReceivedMessage();
  reply.status = GetWord(message + kMsgStatusOffset);
  reply.count = GetWord(message + kMsgCountOffset);
  reply.name = FieldText(message + kMsgNameOffset, kMsgNameSize);
  for (size_t at = 0; at + kListEntrySize <= reply.count; at += kListEntrySize) {
    reply.listed.push_back(FieldText(message + kMsgDataOffset + at + 9, 12));
  }
  return reply;
}

// The fake answers with the daemon's file service on real files: only
// mail names are listed, an upload is published only whole (what is staged
// is no file of the mailbox), and what the service does not serve is
// refused with 5.  The reply echoes the name as the program sent it.
TEST(FakeLanDevice, ServesWithTheFileServiceOnRealFiles) {
  FakeLanDevice lan;
  ASSERT_EQ(testing::AttachLanLibrary(), 0);
  ASSERT_EQ(RegisterFileSocket(), 0);
  lan.AddRemoteFile("PC02", "MAILMANG.BIN", {1, 2, 3, 4});
  lan.AddMailFiles("PC02", 0, 1);
  const std::string box = "C:\\MBOX\\";

  ServiceReply listing = Request(lan, kCommandListDirectory, 0, box + "MLBOXFIL.*", {}, kFullListCount);
  EXPECT_EQ(listing.status, 0);
  EXPECT_EQ(listing.name, box + "MLBOXFIL.*");
  EXPECT_EQ(listing.listed, (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001"}));

  struct Case {
    const char* label;
    uint16_t command;
    uint32_t position;
    std::string name;
    size_t size;
    uint16_t status;
  };
  const std::vector<Case> cases = {
      // A later block without its first one begins nothing.
      {"later_block_alone", kCommandWriteBlock, 2, box + "MLBOXFIL.002", 3, kServiceWriteError},
      {"not_a_mail_name", kCommandWriteBlock, 0, box + "MAILMANG.BIN", 3, kServiceRefused},
      {"unknown_command", 9, 0, box + "MLBOXFIL.002", 3, kServiceRefused},
      {"other_pattern", kCommandListDirectory, 0, box + "*.*", 0, kServiceRefused},
      {"no_name", kCommandWriteBlock, 0, "", 3, kServiceRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceReply reply = Request(lan, c.command, c.position, c.name, std::vector<uint8_t>(c.size, 'x'),
                                 c.command == kCommandListDirectory ? kFullListCount : 0);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.count, 0);
    EXPECT_EQ(reply.name, c.name);
  }
  EXPECT_EQ(*lan.RemoteFile("PC02", "MAILMANG.BIN"), (std::vector<uint8_t>{1, 2, 3, 4}));

  const std::vector<uint8_t> first(kBlockSize, 'a');
  ServiceReply staged = Request(lan, kCommandWriteBlock, 0, box + "mlboxfil.002", first);
  EXPECT_EQ(staged.status, 0);
  EXPECT_EQ(staged.count, kBlockSize);
  EXPECT_EQ(lan.RemoteFile("PC02", "MLBOXFIL.002"), nullptr);
  const std::vector<std::string> before = {"MAILMANG.BIN", "MLBOXFIL.000", "MLBOXFIL.001"};
  EXPECT_EQ(lan.RemoteFileNames("PC02"), before);
  // The upload being staged is no file of the mailbox, but a listing shows
  // its name: it holds its mail number.
  EXPECT_EQ(Request(lan, kCommandListDirectory, 0, box + "MLBOXFIL.*", {}, kFullListCount).listed,
            (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001", "mlboxfil.002"}));

  EXPECT_EQ(Request(lan, kCommandWriteBlock, kBlockSize, box + "mlboxfil.002", {'b', 'c'}).status, 0);
  const std::vector<uint8_t>* file = lan.RemoteFile("PC02", "MLBOXFIL.002");
  ASSERT_NE(file, nullptr);
  std::vector<uint8_t> whole = first;
  whole.insert(whole.end(), {'b', 'c'});
  EXPECT_EQ(*file, whole);
  EXPECT_EQ(lan.RemoteFileNames("PC02"),
            (std::vector<std::string>{"MAILMANG.BIN", "MLBOXFIL.000", "MLBOXFIL.001", "mlboxfil.002"}));
  RemoveFileSocket();
}

// A scripted non-zero status answers without the service: nothing is
// stored.
TEST(FakeLanDevice, ScriptedStatusAnswersWithoutTheService) {
  FakeLanDevice lan;
  ASSERT_EQ(testing::AttachLanLibrary(), 0);
  ASSERT_EQ(RegisterFileSocket(), 0);
  lan.Script({testing::Answer().WithStatus(13)});
  ServiceReply reply = Request(lan, kCommandWriteBlock, 0, "C:\\MBOX\\MLBOXFIL.000", {'m'});
  EXPECT_EQ(reply.status, 13);
  EXPECT_EQ(reply.count, 0);
  EXPECT_EQ(reply.name, "C:\\MBOX\\MLBOXFIL.000");
  EXPECT_TRUE(lan.RemoteFileNames("PC02").empty());
  RemoveFileSocket();
}

TEST(FakeLanDevice, MachineScriptAppliesToItsMachineAndCommandOnly) {
  FakeLanDevice lan;
  FakeConsole console;
  testing::MemoryFiles files;
  files.Add("MLOUT", std::vector<uint8_t>(1500, 'm'));
  lan.UseConsole(&console);
  ASSERT_EQ(testing::AttachLanLibrary(), 0);
  lan.ScriptFor("PC03", kCommandWriteBlock, {testing::Drop().TypeWhileWaiting(2, "\x1b")});

  EXPECT_EQ(ListRemoteMailbox("PC03", "C:\\MBOX\\MLBOXFIL.*"), 0);
  EXPECT_EQ(UploadMailFile("PC02", "MLOUT", "C:\\MBOX\\MLBOXFIL.000"), 0);
  EXPECT_EQ(UploadMailFile("PC03", "MLOUT", "C:\\MBOX\\MLBOXFIL.000"), kDeliveryAborted);
  EXPECT_NE(lan.RemoteFile("PC02", "MLBOXFIL.000"), nullptr);
  EXPECT_EQ(lan.RemoteFile("PC03", "MLBOXFIL.000"), nullptr);
}

}  // namespace
}  // namespace tq
