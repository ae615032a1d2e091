// The remote listing against the scripted LAN device: requests on the wire,
// the free number, time-outs, statuses and replies that answer something else.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "lan/lan.h"
#include "tests/support/fake_lan_device.h"
#include "transfer/transfer.h"
#include "wire/mail_name.h"

namespace tq {
namespace {

using testing::Answer;
using testing::Drop;
using testing::FakeLanDevice;
using testing::Refuse;
using testing::ScriptStep;

constexpr char kMachine[] = "PC02";
constexpr char kPattern[] = "D:\\MBOX\\MLBOXFIL.*";

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(testing::AttachLanLibrary(), 0); }

  int16_t List() { return ListRemoteMailbox(kMachine, kPattern); }

  std::vector<uint32_t> Positions() const {
    std::vector<uint32_t> positions;
    for (const auto& p : lan.Sent()) positions.push_back(p.Position());
    return positions;
  }

  void ExpectSocketReleased() const {
    ASSERT_FALSE(lan.Commands().empty());
    EXPECT_EQ(lan.Commands().back(), "RemoveSocket:");
    EXPECT_FALSE(lan.IsRegistered("file"));
  }

  FakeLanDevice lan;
};

std::string MailName(unsigned n) { return MailFileName(n); }

TEST_F(ListingTest, ListRequestBytesAndSocketLifecycle) {
  ASSERT_EQ(List(), 0);

  ASSERT_EQ(lan.Sent().size(), 1u);
  const auto& p = lan.Sent()[0];
  PacketHeader expected_header{};
  expected_header[10] = 82;
  const char machine[] = "PC02";
  std::copy(machine, machine + 4, expected_header.begin() + 12);
  const char fserv[] = "fserv";
  std::copy(fserv, fserv + 5, expected_header.begin() + 28);
  const char file[] = "file";
  std::copy(file, file + 4, expected_header.begin() + 36);
  EXPECT_EQ(p.header, expected_header);

  ASSERT_EQ(p.message.size(), 82u);
  EXPECT_EQ(p.Command(), 5);
  EXPECT_EQ(p.Count(), 48);
  EXPECT_EQ(p.Origin(), 0);
  EXPECT_EQ(p.Position(), 0u);
  EXPECT_EQ(p.Name(), kPattern);
  EXPECT_EQ(p.Flags(), 0x0016);
  EXPECT_TRUE(p.direct);

  const std::vector<std::string> commands = {"RemoveSocket:", "RegisterSocket:", "SendPacket:", "RemoveSocket:"};
  EXPECT_EQ(lan.Commands(), commands);
  ASSERT_EQ(lan.SocketEvents().size(), 3u);
  EXPECT_EQ(lan.SocketEvents()[0].name, "file");
  EXPECT_FALSE(lan.SocketEvents()[0].registered);
  EXPECT_EQ(lan.SocketEvents()[1].name, "file");
  EXPECT_TRUE(lan.SocketEvents()[1].registered);
  EXPECT_EQ(lan.SocketEvents()[1].routine, FarAddressOfRoutine(&FileSocketCallback));
  EXPECT_EQ(lan.SocketEvents()[2].name, "file");
  EXPECT_FALSE(lan.SocketEvents()[2].registered);
}

struct MailboxCase {
  const char* label;
  std::vector<std::string> files;
  uint16_t free_number;
  std::vector<uint32_t> positions;
};

std::vector<std::string> Numbered(unsigned first, unsigned last) {
  std::vector<std::string> names;
  for (unsigned n = first; n <= last; ++n) names.push_back(MailName(n));
  return names;
}

std::vector<std::string> Plus(std::vector<std::string> names, const std::vector<std::string>& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

void PrintTo(const MailboxCase& c, std::ostream* os) { *os << c.label; }

class MailboxCaseTest : public ListingTest, public ::testing::WithParamInterface<MailboxCase> {};

TEST_P(MailboxCaseTest, ChoosesLowestFreeNumber) {
  for (const std::string& name : GetParam().files) lan.AddRemoteFile(kMachine, name);
  ASSERT_EQ(List(), 0);
  EXPECT_EQ(FreeMailboxNo, GetParam().free_number);
  if (!GetParam().positions.empty()) {
    EXPECT_EQ(Positions(), GetParam().positions);
  }
  ExpectSocketReleased();
}

std::vector<uint32_t> Batches(uint32_t n) {
  std::vector<uint32_t> positions;
  for (uint32_t i = 0; i < n; ++i) positions.push_back(i * 48);
  return positions;
}

INSTANTIATE_TEST_SUITE_P(
    Mailboxes, MailboxCaseTest,
    ::testing::Values(
        MailboxCase{"empty", {}, 0, {0}},
        MailboxCase{"gap_at_two", {"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.003"}, 2, {0}},
        MailboxCase{"exactly_one_batch", Numbered(0, 0x2F), 0x30, {0, 48}},
        MailboxCase{"fifty", Numbered(0, 0x31), 0x32, {0, 48}},
        MailboxCase{"unsorted_gap_in_second_batch", Plus(Numbered(0x10, 0x40), Numbered(0, 0x0E)), 0x0F, {0, 48}},
        // XYZ and a name without "." use no number, "1" uses 1.
        MailboxCase{"no_digits", {"MLBOXFIL.XYZ", "MLBOXFIL", "MLBOXFIL.000"}, 1, {0}},
        MailboxCase{"one_digit", {"MLBOXFIL.000", "MLBOXFIL.1"}, 2, {0}},
        // Digits are read up to the first character that is not one, in
        // either case.
        MailboxCase{"partial_and_lower_case", {"MLBOXFIL.0", "MLBOXFIL.1G", "MLBOXFIL.2x3", "MLBOXFIL.3"}, 4, {0}},
        // The pattern keeps MAILMANG.BIN (which would read as 0xB) out.
        MailboxCase{"management_file_not_listed", Plus(Numbered(0, 0xA), {"MAILMANG.BIN"}), 0xB, {0}},
        MailboxCase{"lower_case_hex", Plus(Numbered(0, 9), {"MLBOXFIL.00A", "MLBOXFIL.00b"}), 0x0C, {0}},
        // ABC uses 0xABC, so with every number below it taken the next is 0xABD.
        MailboxCase{"abc", Plus(Numbered(0, 0xABB), {"MLBOXFIL.ABC"}), 0xABD, {}},
        MailboxCase{"all_but_last", Numbered(0, 0xFFE), 0xFFF, Batches(86)}),
    [](const ::testing::TestParamInfo<MailboxCase>& info) { return std::string(info.param.label); });

TEST_F(ListingTest, MailboxWithEveryNumberTakenIsFull) {
  lan.AddMailFiles(kMachine, 0, 0xFFF);
  EXPECT_EQ(List(), kDeliveryMailboxFull);
  ExpectSocketReleased();
}

TEST_F(ListingTest, ThreeTimeOutsThenAReplyGoOn) {
  lan.AddMailFiles(kMachine, 0, 1);
  lan.Script({Drop(), Drop(), Drop(), Answer()});
  ASSERT_EQ(List(), 0);
  EXPECT_EQ(FreeMailboxNo, 2);
  EXPECT_EQ(Positions(), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(ListingTest, FourTimeOutsInARowEndWithEight) {
  lan.SetDefaultStep(Drop());
  EXPECT_EQ(List(), kDeliveryTimedOut);
  EXPECT_EQ(lan.Sent().size(), 4u);
  // Every wait is 20 ticks, started with each request.
  for (size_t i = 1; i < lan.Sent().size(); ++i) EXPECT_EQ(lan.Sent()[i].tick - lan.Sent()[i - 1].tick, 20u);
  ExpectSocketReleased();
}

TEST_F(ListingTest, TimeOutCountStartsAnewForEveryBatch) {
  lan.AddMailFiles(kMachine, 0, 0x31);
  lan.Script({Drop(), Drop(), Drop(), Answer(), Drop(), Drop(), Drop(), Answer()});
  ASSERT_EQ(List(), 0);
  EXPECT_EQ(FreeMailboxNo, 0x32);
  EXPECT_EQ(Positions(), (std::vector<uint32_t>{0, 0, 0, 0, 48, 48, 48, 48}));
}

TEST_F(ListingTest, RefusedPacketRunsIntoTheTimeOutAndIsRepeated) {
  lan.AddMailFiles(kMachine, 0, 0);
  lan.Script({Refuse(), Answer()});
  ASSERT_EQ(List(), 0);
  EXPECT_EQ(FreeMailboxNo, 1);
  ASSERT_EQ(lan.Sent().size(), 2u);
  EXPECT_TRUE(lan.Sent()[0].refused);
  EXPECT_GE(lan.Sent()[1].tick - lan.Sent()[0].tick, 20u);
}

struct StatusCase {
  std::vector<ScriptStep> script;
  int16_t result;
};

class StatusCaseTest : public ListingTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusCaseTest, NonZeroStatusEndsTheListing) {
  lan.AddMailFiles(kMachine, 0, 0x40);
  lan.Script(GetParam().script);
  EXPECT_EQ(List(), GetParam().result);
  EXPECT_EQ(lan.Sent().size(), GetParam().script.size());
  ExpectSocketReleased();
}

INSTANTIATE_TEST_SUITE_P(Statuses, StatusCaseTest,
                         ::testing::Values(StatusCase{{Answer().WithStatus(13)}, 13},
                                           StatusCase{{Answer().WithStatus(1)}, 1},
                                           StatusCase{{Answer(), Answer().WithStatus(12)}, 12},
                                           // A status after time-outs is passed on all the same.
                                           StatusCase{{Drop(), Drop(), Answer().WithStatus(4)}, 4}),
                         [](const auto& info) {
                           return "Status" + std::to_string(info.param.result) + "AtRequest" +
                                  std::to_string(info.param.script.size());
                         });

// A count word that promises more records than the message carries: only the
// records that are there are read, never the leftovers of an earlier reply.
TEST_F(ListingTest, CountBeyondTheMessageReadsOnlyTheRecordsThere) {
  lan.AddMailFiles(kMachine, 0, 4);
  ASSERT_EQ(List(), 0);  // leaves records 000..004 in ReceiveArea
  ASSERT_EQ(FreeMailboxNo, 5);

  lan.Script({Answer().WithEntries({"MLBOXFIL.000"}).WithCount(5 * 21)});
  ASSERT_EQ(List(), 0);
  EXPECT_EQ(FreeMailboxNo, 1);
}

TEST_F(ListingTest, FullCountWithShortMessageStillAsksForTheNextBatch) {
  lan.Script({Answer().WithEntries({"MLBOXFIL.000"}).WithCount(1008), Answer().WithEntries({})});
  ASSERT_EQ(List(), 0);
  EXPECT_EQ(FreeMailboxNo, 1);
  EXPECT_EQ(Positions(), (std::vector<uint32_t>{0, 48}));
}

// The twin of the first full batch's reply lands once, right after the
// listing took the first and made the next request due (through the test
// seam of the reply channel), before that request is built.  Taken again,
// it would count as the second batch: positions 0 and 96, and the mails
// 030 to 03B unseen, so FreeMailboxNo would be 0x30, a number in use.
FakeLanDevice* TwinLan = nullptr;
std::array<uint8_t, kReceiveAreaSize> TwinReply{};
bool TwinDelivered = false;

void DeliverTwinOfTheTakenReply() {
  if (TwinDelivered || TwinLan == nullptr) return;
  TwinDelivered = true;
  TwinReply = ReceiveArea;  // the reply just taken, not yet overwritten
  PacketHeader header;
  std::copy(TwinReply.begin(), TwinReply.begin() + kPacketHeaderSize, header.begin());
  const uint16_t length = GetWord(header.data() + kHeaderLengthOffset);
  TwinLan->DeliverTo("file", header,
                     std::vector<uint8_t>(TwinReply.begin() + kPacketHeaderSize,
                                          TwinReply.begin() + kPacketHeaderSize + length));
}

TEST_F(ListingTest, DoubledBatchLandingAfterItsTwinWasTakenIsNotTakenAgain) {
  lan.AddMailFiles(kMachine, 0, 59);
  TwinLan = &lan;
  TwinDelivered = false;
  InstallReplyDueHook(&DeliverTwinOfTheTakenReply);
  const int16_t result = List();
  InstallReplyDueHook(nullptr);
  TwinLan = nullptr;
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(TwinDelivered);
  EXPECT_EQ(GetWord(TwinReply.data() + kPacketHeaderSize + kMsgCountOffset), kFullListCount);
  EXPECT_EQ(Positions(), (std::vector<uint32_t>{0, 48}));
  EXPECT_EQ(FreeMailboxNo, 60);
  ExpectSocketReleased();
}

// A reply whose wait has run out arrives while the next batch waits: taken
// for that batch it would hide mails 030 and 031 and let them be overwritten.
TEST_F(ListingTest, LateReplyIsNotTakenForTheNextBatch) {
  lan.AddMailFiles(kMachine, 0, 0x31);
  lan.Script({Answer().After(25), Answer(), Drop(), Answer()});
  ASSERT_EQ(List(), 0);
  EXPECT_EQ(FreeMailboxNo, 0x32);
  EXPECT_EQ(Positions(), (std::vector<uint32_t>{0, 0, 48, 48}));
}

TEST_F(ListingTest, DuplicateReplyIsNotTakenForTheNextBatch) {
  lan.AddMailFiles(kMachine, 0, 0x31);
  lan.Script({Answer().Duplicate(3), Answer().After(10)});
  ASSERT_EQ(List(), 0);
  EXPECT_EQ(FreeMailboxNo, 0x32);
  EXPECT_EQ(Positions(), (std::vector<uint32_t>{0, 48}));
}

// The reply to a listing of PC02 comes twice; the copy lands while the
// listing of PC03 (same mailbox path) waits for a reply that was lost.
// Taken for PC03's, it would give PC03 a mail number that is in use there.
TEST_F(ListingTest, DoubledReplyFromAnotherMachineIsNotTaken) {
  lan.AddMailFiles("PC03", 0, 2);
  lan.Script({Answer().Duplicate(5)});
  ASSERT_EQ(ListRemoteMailbox(kMachine, kPattern), 0);
  EXPECT_EQ(FreeMailboxNo, 0);
  lan.Script({Drop(), Answer()});
  ASSERT_EQ(ListRemoteMailbox("PC03", kPattern), 0);
  EXPECT_EQ(FreeMailboxNo, 3);
  EXPECT_EQ(lan.Sent().size(), 3u);
}

// Unlike the upload, the listing looks at a reply before it looks at the
// counter: a reply that comes with the last tick of the wait is taken.
TEST_F(ListingTest, ReplyInTheLastTickOfTheWaitIsTaken) {
  struct Case {
    uint32_t delay;
    size_t requests;
  };
  for (const Case& c : {Case{19, 1}, Case{20, 1}, Case{21, 2}}) {
    SCOPED_TRACE(c.delay);
    FakeLanDevice device;
    device.AddMailFiles(kMachine, 0, 0);
    device.Script({Answer().After(c.delay)});
    ASSERT_EQ(List(), 0);
    EXPECT_EQ(FreeMailboxNo, 1);
    EXPECT_EQ(device.Sent().size(), c.requests);
  }
}

// The driver may hand the reply over while the packet is still being sent.
TEST_F(ListingTest, ReplyDeliveredDuringTheHandOverIsKept) {
  lan.AddMailFiles(kMachine, 0, 2);
  lan.SetDefaultStep(Answer().After(0));
  ASSERT_EQ(List(), 0);
  EXPECT_EQ(FreeMailboxNo, 3);
  EXPECT_EQ(lan.Sent().size(), 1u);
}

TEST_F(ListingTest, PatternLongerThanTheNameFieldIsRefusedBeforeSending) {
  std::string pattern = "\\" + std::string(54, 'D') + "\\MLBOXFIL.*";  // 66 characters
  EXPECT_EQ(ListRemoteMailbox(kMachine, pattern.c_str()), kDeliveryNameTooLong);
  EXPECT_TRUE(lan.Commands().empty());

  pattern.erase(1, 1);  // 65 fit
  lan.AddMailFiles(kMachine, 0, 0);
  EXPECT_EQ(ListRemoteMailbox(kMachine, pattern.c_str()), 0);
  ASSERT_EQ(lan.Sent().size(), 1u);
  EXPECT_EQ(lan.Sent()[0].Name(), pattern);
  EXPECT_EQ(FreeMailboxNo, 1);
}

// The registration of "file" is refused, so the listing sends nothing: on
// the entry routines the driver's result tells a name another program
// holds (the line is busy, 12) from a driver that does not answer (TQ-NET
// is not in operation, 11); through the device every refusal is -1, as
// for a driver that is not there.
TEST_F(ListingTest, RefusedRegistrationEndsBeforeAnythingIsSentWithWhyItWasRefused) {
  struct Case {
    const char* what;
    bool direct;
    int16_t driver_result;
    int16_t listing_result;
  };
  const Case cases[] = {
      {"entry routines, the name is held", true, 1, kDeliveryLineBusy},
      {"entry routines, no daemon answers", true, -1, kDeliveryNotRunning},
      {"device, the name is held", false, 1, kDeliveryNotRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLanDevice held;
    held.RefuseRegistration("file", c.driver_result);
    if (c.direct) {
      ASSERT_EQ(testing::AttachLanLibrary(), 0);
    } else {
      StrategyEntry.segment = kUnknownSegment;
      InterruptEntry.segment = kUnknownSegment;
    }
    EXPECT_EQ(List(), c.listing_result);
    EXPECT_TRUE(held.Sent().empty());
    EXPECT_FALSE(held.IsRegistered("file"));
  }
}

// A peer that answers every request with a full batch would keep the
// listing (which no key interrupts) going for ever; a thousand batches are
// far more than 4096 mail numbers fill, and end it as an abnormal end.
TEST_F(ListingTest, FullBatchesWithoutEndStopAfterAThousandWithSix) {
  std::vector<std::string> batch;
  for (unsigned n = 0; n < 48; ++n) batch.push_back(MailName(n));
  lan.SetDefaultStep(Answer().WithEntries(batch));
  EXPECT_EQ(List(), kDeliveryEndlessListing);
  ASSERT_EQ(lan.Sent().size(), 1000u);
  EXPECT_EQ(lan.Sent().back().Position(), 999u * 48);
  ExpectSocketReleased();
}

// A mailbox with every number but the last, one name per number: 86
// batches, far inside the bound.
TEST_F(ListingTest, AFullMailboxIsListedToItsEndWithinTheBound) {
  lan.AddMailFiles(kMachine, 0x000, 0xFFE);
  ASSERT_EQ(List(), 0);
  EXPECT_EQ(FreeMailboxNo, 0xFFF);
  EXPECT_EQ(lan.Sent().size(), 86u);
}

// Before the status query the commands go through the device itself.
TEST_F(ListingTest, WorksThroughTheDevicePathToo) {
  StrategyEntry.segment = kUnknownSegment;
  InterruptEntry.segment = kUnknownSegment;
  lan.AddMailFiles(kMachine, 0, 0);
  ASSERT_EQ(List(), 0);
  EXPECT_EQ(FreeMailboxNo, 1);
  ASSERT_EQ(lan.Sent().size(), 1u);
  EXPECT_FALSE(lan.Sent()[0].direct);
  EXPECT_EQ(lan.Commands().size(), 4u);
  ExpectSocketReleased();
}

TEST(FindFreeMailboxNo, LowestUnusedAndTheLastNumberWhenAllBelowAreUsed) {
  UsedNumbers used;
  EXPECT_EQ(FindFreeMailboxNo(used), 0);
  used.set(0);
  used.set(2);
  EXPECT_EQ(FindFreeMailboxNo(used), 1);
  used.set();
  used.reset(4095);
  EXPECT_EQ(FindFreeMailboxNo(used), 4095);
  used.reset(4094);
  EXPECT_EQ(FindFreeMailboxNo(used), 4094);
}

}  // namespace
}  // namespace tq
