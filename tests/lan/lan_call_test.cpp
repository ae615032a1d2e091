/*
 * Checks how LanCall turns a command code and two far addresses into bytes, and which of two
 * routes carries them. While the entry segments are unknown, a command is opened, written and
 * closed as a device; once a status query has succeeded, it goes straight to the driver's strategy
 * and interrupt routines. The query reports through the caller's record and sets both segments, so
 * most tests turn on whether it ran first and succeeded. A recording device stands in for the
 * driver, logging each delivery and failing at chosen steps. The last tests cover the tick counter
 * word in the driver's memory.
 */
#include "lan/lan_call.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lan/tick_counter.h"
#include "tests/lan/recording_lan_device.h"
#include "transfer/packets.h"

namespace tq {
namespace {

using testing::RecordingLanDevice;
using Path = RecordingLanDevice::Path;

// Two addresses whose four bytes are all different, so that a swapped
// offset/segment or a misplaced argument shows.
constexpr FarAddress kP1{0x2211, 0x4433};
constexpr FarAddress kP2{0x6655, 0x8877};

// The expected command is the keyword with its colon and no terminating zero, followed by the raw
// argument bytes, so "StopCard:" alone is 9 bytes.
std::vector<uint8_t> Bytes(const std::string& keyword, std::vector<uint8_t> tail) {
  std::vector<uint8_t> v(keyword.begin(), keyword.end());
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// The entry addresses and the tick counter address are globals that outlive a test. They are reset
// before and after each one, otherwise a segment learned in one test would send the next test's
// commands down the direct path.
class LanCallTest : public ::testing::Test {
 protected:
  void SetUp() override { ForgetDriver(); }
  void TearDown() override { ForgetDriver(); }
  static void ForgetDriver() {
    StrategyEntry = FarAddress{kStrategyOffset, kUnknownSegment};
    InterruptEntry = FarAddress{kInterruptOffset, kUnknownSegment};
    TickCounterAddress = FarAddress{};
  }
  // On success this fills `status` and also switches later LanCall commands to the entry routines,
  // so tests of the direct path call it first.
  int16_t QueryStatus() { return LanCall(kLanStatus, FarAddressOf(status.data()), FarAddress{}); }

  RecordingLanDevice device;
  DriverStatus status{};
};

struct CommandCase {
  const char* name;
  int16_t code;
  std::vector<uint8_t> expected;
};

class LanCommandBytes : public LanCallTest, public ::testing::WithParamInterface<CommandCase> {};

// Each address is laid out offset first, then segment, low byte first: kP1 {0x2211, 0x4433}
// becomes 11 22 33 44. RemoveSocket and MonitorReg carry kP1 alone, the latter after four zero
// bytes, and the commands with an empty tail ignore both addresses.
const CommandCase kCommandCases[] = {
    {"RegisterSocket", 2,
     Bytes("RegisterSocket:", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})},
    {"RemoveSocket", 3, Bytes("RemoveSocket:", {0x11, 0x22, 0x33, 0x44})},
    {"SendPacket", 4, Bytes("SendPacket:", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})},
    {"StartCard", 10, Bytes("StartCard:", {})},
    {"StopCard", 11, Bytes("StopCard:", {})},
    {"MonitorReg", 13, Bytes("MonitorReg:", {0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44})},
    {"MonitorRem", 14, Bytes("MonitorRem:", {})},
};

TEST_P(LanCommandBytes, BeforeAStatusQueryGoThroughTheDevice) {
  const CommandCase& c = GetParam();
  EXPECT_EQ(LanCall(c.code, kP1, kP2), 0);
  ASSERT_EQ(device.deliveries.size(), 1u);
  EXPECT_EQ(device.deliveries[0].path, Path::kIoctlWrite);
  EXPECT_EQ(device.deliveries[0].bytes, c.expected);
  ASSERT_EQ(device.opened.size(), 1u);
  EXPECT_EQ(device.opened[0], std::string("$TQ-NET "));
  EXPECT_EQ(device.closed.size(), 1u);
  EXPECT_EQ(device.interrupt_calls, 0);
}

TEST_P(LanCommandBytes, AfterAStatusQueryGoToTheEntryRoutines) {
  const CommandCase& c = GetParam();
  ASSERT_EQ(QueryStatus(), 0);
  // The status query itself opened and closed the device; its entries are dropped so that the
  // check for no opens below sees the command alone.
  device.opened.clear();
  device.closed.clear();
  device.result_word = 0;

  EXPECT_EQ(LanCall(c.code, kP1, kP2), 0);
  ASSERT_EQ(device.deliveries.size(), 1u);
  const auto& d = device.deliveries[0];
  EXPECT_EQ(d.path, Path::kEntryRoutines);
  EXPECT_EQ(d.bytes, c.expected);
  EXPECT_EQ(d.request[2], 12);  // IOCTL output
  // The word at 18 is the transfer length. For SendPacket it is 11 keyword bytes plus 8 address
  // bytes, 19.
  EXPECT_EQ(GetWord(&d.request[18]), c.expected.size());
  EXPECT_EQ(device.strategy_calls, 1);
  EXPECT_EQ(device.interrupt_calls, 1);
  EXPECT_TRUE(device.opened.empty()) << "the direct path needs no device open";
}

INSTANTIATE_TEST_SUITE_P(AllCommands, LanCommandBytes, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The result 1 sets an unknown code apart from 0 for success and -1 for a failed delivery, and it
// is returned before the device is opened.
TEST_F(LanCallTest, CodesWithoutACommandReturnOneAndSendNothing) {
  for (int16_t code : {int16_t(-1), int16_t(0), int16_t(1), int16_t(5), int16_t(7), int16_t(8),
                       int16_t(9), int16_t(12), int16_t(15), int16_t(0x7FFF)}) {
    EXPECT_EQ(LanCall(code, kP1, kP2), 1) << "code " << code;
  }
  EXPECT_TRUE(device.opened.empty());
  EXPECT_TRUE(device.deliveries.empty());
  EXPECT_EQ(device.status_reads, 0);
}

TEST_F(LanCallTest, CodesWithoutACommandSendNothingOnTheDirectPathEither) {
  ASSERT_EQ(QueryStatus(), 0);
  for (int16_t code : {int16_t(0), int16_t(5), int16_t(12), int16_t(15)}) {
    EXPECT_EQ(LanCall(code, kP1, kP2), 1) << "code " << code;
  }
  EXPECT_EQ(device.strategy_calls, 0);
  EXPECT_TRUE(device.deliveries.empty());
}

TEST_F(LanCallTest, StatusQuerySetsBothSegmentsAndKeepsTheOffsets) {
  device.reported_segment = 0x1234;
  EXPECT_EQ(QueryStatus(), 0);
  EXPECT_EQ(StrategyEntry, (FarAddress{0x0048, 0x1234}));
  EXPECT_EQ(InterruptEntry, (FarAddress{0x0055, 0x1234}));
  EXPECT_EQ(GetWord(&status[kStatusStateOffset]), 1);
  ASSERT_EQ(device.opened.size(), 1u);
  EXPECT_EQ(device.opened[0], std::string("$TQ-NET "));
  EXPECT_EQ(device.closed.size(), 1u);
}

TEST_F(LanCallTest, StatusQueryIgnoresItsSecondAddress) {
  EXPECT_EQ(LanCall(kLanStatus, FarAddressOf(status.data()), kP2), 0);
  EXPECT_EQ(StrategyEntry.segment, RecordingLanDevice::Segment());
}

// A read_count of 20 is a full record; 12 makes the read succeed but come up short, which must
// count as a failure too.
struct StatusFailure {
  const char* name;
  bool fail_open, fail_read, fail_close;
  int16_t read_count;
};

class FailedStatusQuery : public LanCallTest, public ::testing::WithParamInterface<StatusFailure> {
 protected:
  void Break() {
    const StatusFailure& f = GetParam();
    device.fail_open = f.fail_open;
    device.fail_read = f.fail_read;
    device.fail_close = f.fail_close;
    device.read_count = f.read_count;
  }
};

// In the CloseFails case the whole record has been read, yet the query still fails and the
// segments stay at 0xFFFF. They may be stored only after every step has succeeded.
TEST_P(FailedStatusQuery, ReturnsMinusOneAndLeavesTheSegmentsUnknown) {
  Break();
  EXPECT_EQ(QueryStatus(), -1);
  EXPECT_EQ(StrategyEntry, (FarAddress{0x0048, 0xFFFF}));
  EXPECT_EQ(InterruptEntry, (FarAddress{0x0055, 0xFFFF}));
  // A failed open yields no handle, so a close is expected in the other cases only.
  if (!GetParam().fail_open) {
    EXPECT_EQ(device.closed.size(), 1u) << "the handle is closed";
  }

  // Commands keep the device path.
  device.fail_open = device.fail_read = device.fail_close = false;
  EXPECT_EQ(LanCall(kLanRemoveSocket, kP1, kP2), 0);
  ASSERT_EQ(device.deliveries.size(), 1u);
  EXPECT_EQ(device.deliveries[0].path, Path::kIoctlWrite);
}

// The second query would report 0x0999. Seeing 0x0777 afterwards shows that a failure neither
// takes the new segment nor resets to unknown, so the direct path stays usable.
TEST_P(FailedStatusQuery, AfterASuccessfulOneKeepsTheKnownSegment) {
  device.reported_segment = 0x0777;
  ASSERT_EQ(QueryStatus(), 0);
  device.reported_segment = 0x0999;
  Break();
  EXPECT_EQ(QueryStatus(), -1);
  EXPECT_EQ(StrategyEntry.segment, 0x0777);
  EXPECT_EQ(InterruptEntry.segment, 0x0777);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStatusQuery,
    ::testing::Values(StatusFailure{"OpenFails", true, false, false, 20},
                      StatusFailure{"ReadFails", false, true, false, 20},
                      StatusFailure{"ShortRecord", false, false, false, 12},
                      StatusFailure{"CloseFails", false, false, true, 20}),
    [](const auto& info) { return std::string(info.param.name); });

// `closes` is the number of closes expected: none if the open failed, one if the write or the
// close itself did.
struct DeviceFailure {
  const char* name;
  bool fail_open, fail_write, fail_close;
  size_t closes;
};

class FailedDeviceDelivery : public LanCallTest,
                             public ::testing::WithParamInterface<DeviceFailure> {};

TEST_P(FailedDeviceDelivery, ReturnsMinusOne) {
  const DeviceFailure& f = GetParam();
  device.fail_open = f.fail_open;
  device.fail_write = f.fail_write;
  device.fail_close = f.fail_close;
  EXPECT_EQ(LanCall(kLanSendPacket, kP1, kP2), -1);
  EXPECT_EQ(device.closed.size(), f.closes);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedDeviceDelivery,
                         ::testing::Values(DeviceFailure{"OpenFails", true, false, false, 0},
                                           DeviceFailure{"WriteFails", false, true, false, 1},
                                           DeviceFailure{"CloseFails", false, false, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The driver's word comes back as a signed 16-bit value, so 0xFFFE is -2, and it is not reduced to
// success or failure.
TEST_F(LanCallTest, DirectPathReturnsTheDriversResultWordAndPointsAtTheCommand) {
  ASSERT_EQ(QueryStatus(), 0);
  device.result_word = 0xFFFE;
  EXPECT_EQ(LanCall(kLanSendPacket, kP1, kP2), -2);
  device.result_word = 7;
  EXPECT_EQ(DeliverLanCommand(FarAddressOf(status.data()), 20), 7);
  ASSERT_EQ(device.deliveries.size(), 2u);
  EXPECT_EQ(device.deliveries[1].transfer, FarAddressOf(status.data()));
  EXPECT_EQ(GetWord(&device.deliveries[1].request[18]), 20);
}

// The longer command goes first: RegisterSocket fills 23 bytes, StopCard 9. Without clearing,
// bytes 9 to 22 would still hold the end of the earlier command.
TEST_F(LanCallTest, TheCommandBufferIsClearedForEveryCall) {
  ASSERT_EQ(QueryStatus(), 0);
  ASSERT_EQ(LanCall(kLanRegisterSocket, kP1, kP2), 0);
  ASSERT_EQ(LanCall(kLanStopCard, kP1, kP2), 0);
  ASSERT_EQ(device.deliveries.size(), 2u);
  // The library's 32-byte buffer, behind the address the driver was given.
  const uint8_t* buffer = static_cast<const uint8_t*>(ResolveFar(device.deliveries[1].transfer));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(std::string(buffer, buffer + 9), "StopCard:");
  for (size_t i = 9; i < 32; ++i) EXPECT_EQ(buffer[i], 0) << "byte " << i;
}

// Any segment other than 0xFFFF selects the direct path. When no routines answer there, the call
// fails with -1 and does not fall back to writing through the device.
TEST_F(LanCallTest, DirectPathWithoutEntryRoutinesIsUnreachable) {
  StrategyEntry.segment = InterruptEntry.segment = 0x0FFE;  // nothing registered there
  EXPECT_EQ(LanCall(kLanSendPacket, kP1, kP2), -1);
  EXPECT_TRUE(device.deliveries.empty());
}

// The test takes the counter's address from the status record itself. Checking a store in the
// driver's memory and then a load of a value placed there shows that both work on the same word,
// with no private copy.
TEST_F(LanCallTest, TickCounterIsReachedThroughTheReportedAddress) {
  ASSERT_EQ(QueryStatus(), 0);
  TickCounterAddress = LoadFarAddress(&status[kStatusTickCounterOffset]);
  StoreTickCounter(kWaitTicks);
  uint8_t* word = RecordingLanDevice::Block() + TickCounterAddress.offset;
  EXPECT_EQ(GetWord(word), 20);
  PutWord(word, 3);
  EXPECT_EQ(LoadTickCounter(), 3);
}

// With a null address the store is dropped and the load gives 0, not the 20 just stored.
TEST_F(LanCallTest, AMissingTickCounterReadsZero) {
  TickCounterAddress = FarAddress{};
  StoreTickCounter(kWaitTicks);
  EXPECT_EQ(LoadTickCounter(), 0);
}

}  // namespace
}  // namespace tq
