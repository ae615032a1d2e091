// The status query of start-up, shared by tqpost, tqsend and the tests.
#include "lan/driver_attach.h"

#include <gtest/gtest.h>

#include "lan/lan_call.h"
#include "lan/tick_counter.h"
#include "tests/lan/recording_lan_device.h"

namespace tq {
namespace {

using testing::RecordingLanDevice;

// An address no query reports, to see whether one was kept.
constexpr FarAddress kEarlierCounter{0x1357, 0x2468};

class DriverAttachTest : public ::testing::Test {
 protected:
  void SetUp() override { Forget(); }
  void TearDown() override { Forget(); }
  static void Forget() {
    StrategyEntry = FarAddress{kStrategyOffset, kUnknownSegment};
    InterruptEntry = FarAddress{kInterruptOffset, kUnknownSegment};
    TickCounterAddress = FarAddress{};
  }

  RecordingLanDevice device;
  DriverStatus status{};
};

TEST_F(DriverAttachTest, AnAnsweredQueryKeepsTheRecordsTickCounterAndTheEntryRoutines) {
  device.state = 0;  // stopped: the caller decides what that means
  TickCounterAddress = kEarlierCounter;
  status.fill(0xAA);

  ASSERT_EQ(AttachLanDriver(status), 0);

  EXPECT_EQ(device.status_reads, 1);
  EXPECT_EQ(DriverState(status), 0);
  EXPECT_EQ(DriverSegment(status), RecordingLanDevice::Segment());
  // The record as the driver wrote it: a byte it leaves alone is zero.
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(status[12], 0);
  EXPECT_EQ(TickCounterAddress, (FarAddress{0x60, RecordingLanDevice::Segment()}));
  EXPECT_EQ(StrategyEntry, (FarAddress{kStrategyOffset, RecordingLanDevice::Segment()}));
  // The counter is the driver's own word.
  PutWord(RecordingLanDevice::Block() + 0x60, 7);
  EXPECT_EQ(LoadTickCounter(), 7);
}

struct AttachFailure {
  const char* name;
  bool fail_open, fail_read;
  int16_t read_count;
};

class FailedAttach : public DriverAttachTest, public ::testing::WithParamInterface<AttachFailure> {};

TEST_P(FailedAttach, ReturnsTheQuerysResultAndKeepsTheEarlierTickCounter) {
  device.fail_open = GetParam().fail_open;
  device.fail_read = GetParam().fail_read;
  device.read_count = GetParam().read_count;
  TickCounterAddress = kEarlierCounter;

  EXPECT_EQ(AttachLanDriver(status), -1);
  EXPECT_EQ(TickCounterAddress, kEarlierCounter);
  EXPECT_EQ(StrategyEntry.segment, kUnknownSegment);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedAttach,
                         ::testing::Values(AttachFailure{"OpenFails", true, false, 20},
                                           AttachFailure{"ReadFails", false, true, 20},
                                           AttachFailure{"ShortRecord", false, false, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tq
