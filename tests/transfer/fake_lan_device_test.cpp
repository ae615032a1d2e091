// The scripted LAN device itself, where other tests lean on it without
// looking: the status record, keys at a tick, a station that is down, and
// the built-in service's writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

TEST(FakeLanDevice, ServiceWritesBlocksUnderTheBareNameAndListsThem) {
  FakeLanDevice lan;
  ASSERT_EQ(testing::AttachLanLibrary(), 0);
  lan.AddRemoteFile("PC02", "MAILMANG.BIN", {1, 2, 3, 4});
  lan.AddMailFiles("PC02", 0, 1);

  PacketHeader header{};
  BuildRequestHeader(header, "PC02", 82 + 3);
  RequestMessage request{};
  PutWord(request.data() + kMsgCommandOffset, kCommandWriteBlock);
  PutWord(request.data() + kMsgCountOffset, 3);
  PutLong(request.data() + kMsgPositionOffset, 2);
  std::memcpy(request.data() + kMsgNameOffset, "C:\\MBOX\\MLBOXFIL.002", 21);
  request[82] = 'a';
  request[83] = 'b';
  request[84] = 'c';
  ASSERT_EQ(LanCall(kLanSendPacket, FarAddressOf(header.data()), FarAddressOf(request.data())), 0);

  const std::vector<uint8_t>* file = lan.RemoteFile("PC02", "mlboxfil.002");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(*file, (std::vector<uint8_t>{0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(lan.RemoteFileNames("PC02"),
            (std::vector<std::string>{"MAILMANG.BIN", "MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002"}));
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
