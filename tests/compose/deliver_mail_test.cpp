// Delivery to every recipient through a scripted LAN and file service, and
// the error report.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compose/recipients.h"
#include "compose/send_mail.h"
#include "frame/core/temp_files.h"
#include "frame/core/frame_state.h"
#include "tests/compose/send_fixture.h"
#include "tests/compose/sjis_text.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_lan_device.h"
#include "transfer/packets.h"

namespace tq {
namespace {

using testing::Answer;
using testing::Drop;
using testing::FakeLanDevice;
using testing::Sjis;
using testing::WriteWholeFile;

const std::string kWhite = "\x1b[37m";
const std::string kDone = Sjis("\r\nメール送信が終了しました。\r\n");
const std::string kPressAnyKey = Sjis("何かキーを押して下さい。");

std::string ListingLine(const std::string& machine) { return Sjis("\n" + machine + "のメールファイルを調査中です。\n"); }
std::string SendingLine(const std::string& machine) { return Sjis("\n" + machine + "へメール送信中です。\n"); }

// The outgoing mail file: a header and a text of more than one block.
std::string OutgoingMail() {
  // The length is given because the second byte is zero; without it the string would end after the
  // first byte.
  std::string mail("\x1a\x00\x12\x34\x56\x78\x01", 7);
  for (int line = 0; line < 40; ++line) mail += "line " + std::to_string(line) + " of the mail text\r\n";
  return mail;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Gives each test a scripted LAN tied to the fake console and an outgoing mail file on disk. A
// test fills RecipientList, queues keys with TypeWhenAsked, runs DeliverMail, then looks at the
// packets, the remote files and the console's two outputs.
class DeliverMailTest : public testing::SendFixture {
 protected:
  void SetUp() override {
    SendFixture::SetUp();
    ASSERT_EQ(testing::AttachLanLibrary(), 0);
    lan_.UseConsole(&console_);
    WriteWholeFile(dir_ / "MLTEST01", OutgoingMail());
    // Must name the file written just above, as the tests expect its contents on the remote
    // machines.
    std::strcpy(TempFileName.data(), "MLTEST01");
  }
  void TearDown() override {
    // This global outlives the test, so it is emptied here and no address is carried into the next
    // one.
    TickCounterAddress = FarAddress{};
    SendFixture::TearDown();
  }

  // Machines that the packets went to, one entry per packet.
  std::vector<std::string> PacketMachines() const {
    std::vector<std::string> machines;
    for (const FakeLanDevice::SentPacket& packet : lan_.Sent()) machines.push_back(packet.Machine());
    return machines;
  }
  // The remote names the uploads wrote, one per upload.
  std::vector<std::string> UploadNames() const {
    std::vector<std::string> names;
    for (const FakeLanDevice::SentPacket& packet : lan_.Sent()) {
      // The block at position 0 marks the start of an upload, so later blocks add no entry. A
      // first block sent twice would be listed twice.
      if (packet.Command() == kCommandWriteBlock && packet.Position() == 0) names.push_back(packet.Name());
    }
    return names;
  }

  FakeLanDevice lan_;
};

TEST_F(DeliverMailTest, AListWithoutRecipientsToServeOnlyClosesAndWaitsForAKey) {
  RecipientList[3] = OwnMachineNo;
  // Two keys are offered though one is needed: the group left at the end shows that the closing
  // prompt read one key and no more.
  TypeWhenAsked({" ", " "});

  EXPECT_EQ(DeliverMail(), 0);
  EXPECT_TRUE(lan_.Sent().empty());
  EXPECT_EQ(console_.StdoutOutput(), "");
  EXPECT_EQ(console_.Output(), kDone + kPressAnyKey);
  EXPECT_EQ(GroupsLeft(), 1u) << "not exactly one key was read";
}

TEST_F(DeliverMailTest, RecipientsAreServedInSlotOrderAndEachGetsTheWholeFile) {
  // Slot order and machine order differ on purpose (5 before 3), slot 1 between them is left
  // unset, and the own machine in slot 4 must be passed over.
  RecipientList[0] = 5;
  RecipientList[2] = 3;
  RecipientList[4] = OwnMachineNo;
  TypeWhenAsked({" "});

  EXPECT_EQ(DeliverMail(), 0);

  EXPECT_EQ(console_.StdoutOutput(),
            ListingLine("PC05") + SendingLine("PC05") + ListingLine("PC03") + SendingLine("PC03"));
  EXPECT_EQ(UploadNames(), (std::vector<std::string>{"D:\\MBOX5\\MLBOXFIL.000", "D:\\MBOX3\\MLBOXFIL.000"}));
  // PC01 is the station's own machine; no packet may go to it, not even a listing.
  for (const FakeLanDevice::SentPacket& packet : lan_.Sent()) EXPECT_NE(packet.Machine(), "PC01");
  for (const char* machine : {"PC05", "PC03"}) {
    const std::vector<uint8_t>* file = lan_.RemoteFile(machine, "MLBOXFIL.000");
    ASSERT_NE(file, nullptr) << machine;
    EXPECT_EQ(*file, Bytes(OutgoingMail())) << machine;
  }
  const std::string& out = console_.Output();
  // Only the end is compared, because the uploads may write other direct output before the closing
  // message.
  EXPECT_EQ(out.substr(out.size() - kDone.size() - kPressAnyKey.size()), kDone + kPressAnyKey);
}

TEST_F(DeliverMailTest, AMachineInTwoSlotsReceivesTwoMailFiles) {
  RecipientList[0] = 5;
  RecipientList[1] = 5;
  TypeWhenAsked({" "});

  EXPECT_EQ(DeliverMail(), 0);
  EXPECT_EQ(lan_.RemoteFileNames("PC05"), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001"}));
  EXPECT_EQ(*lan_.RemoteFile("PC05", "MLBOXFIL.001"), Bytes(OutgoingMail()));
}

struct FreeNumberCase {
  uint16_t existing_last;  // the mailbox holds MLBOXFIL.000 up to this one
  const char* remote_name;
};

class RemoteNameTest : public DeliverMailTest, public ::testing::WithParamInterface<FreeNumberCase> {};

TEST_P(RemoteNameTest, TheNewFileTakesTheLowestFreeNumberInLowerCaseHex) {
  // Fills the numbers from 0 to existing_last without a gap, so the lowest free one is
  // existing_last + 1: after 9 comes 00a, after 0x2f comes 030.
  lan_.AddMailFiles("PC03", 0, GetParam().existing_last);
  RecipientList[0] = 3;
  TypeWhenAsked({" "});

  EXPECT_EQ(DeliverMail(), 0);
  EXPECT_EQ(UploadNames(), std::vector<std::string>{std::string("D:\\MBOX3\\") + GetParam().remote_name});
  EXPECT_NE(lan_.RemoteFile("PC03", GetParam().remote_name), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Numbers, RemoteNameTest,
                         ::testing::Values(FreeNumberCase{4, "MLBOXFIL.005"}, FreeNumberCase{9, "MLBOXFIL.00a"},
                                           FreeNumberCase{0x2f, "MLBOXFIL.030"}),
                         [](const auto& info) {
                           char last[8];
                           std::snprintf(last, sizeof last, "%03x", info.param.existing_last);
                           // Adding 9 skips "MLBOXFIL.", since a test name may not hold a dot; the
                           // second case becomes "Taken000To009Gives00a".
                           return std::string("Taken000To") + last + "Gives" + (info.param.remote_name + 9);
                         });

TEST_F(DeliverMailTest, EscDuringTheSecondUploadStopsTheDeliveryThere) {
  RecipientList[0] = 2;
  RecipientList[1] = 3;
  RecipientList[2] = 5;
  // PC02: listing and its blocks answered; PC03: listing answered, then the
  // first block goes unanswered while Esc is pressed.
  size_t blocks = OutgoingMail().size() / kBlockSize + 1;
  // The sum is PC02's listing, its blocks and PC03's listing. The count must match the packets
  // exactly, or the dropped reply would fall on another packet than PC03's first block.
  std::vector<testing::ScriptStep> script(1 + blocks + 1, Answer());
  script.push_back(Drop().TypeWhileWaiting(2, "\x1b"));
  lan_.Script(script);
  TypeWhenAsked({" ", " "});

  // 9 is the code whose message, in the ReportErrorTest table below, is the text expected in the
  // report here.
  EXPECT_EQ(DeliverMail(), 9);
  EXPECT_EQ(GroupsLeft(), 1u) << "not exactly one key was read";

  // The recipient served before the Esc keeps its complete file; stopping undoes nothing.
  EXPECT_EQ(*lan_.RemoteFile("PC02", "MLBOXFIL.000"), Bytes(OutgoingMail()));
  for (const FakeLanDevice::SentPacket& packet : lan_.Sent()) EXPECT_NE(packet.Machine(), "PC05");
  const std::string& stdout_text = console_.StdoutOutput();
  // Standard output ends with PC03's sending line, so no listing line for PC05 followed.
  EXPECT_EQ(stdout_text.substr(stdout_text.size() - SendingLine("PC03").size()), SendingLine("PC03"));
  std::string report = kWhite + Sjis(" 中断します。") + kWhite + kPressAnyKey;
  const std::string& out = console_.Output();
  ASSERT_GE(out.size(), report.size());
  EXPECT_EQ(out.substr(out.size() - report.size()), report);
  // A delivery that was broken off must not also say that sending has finished.
  EXPECT_EQ(out.find(kDone), std::string::npos);
}

// One listing reply status with what DeliverMail makes of it. An empty report and a null one
// differ: the first still writes both colour escapes, the second writes neither.
struct ListingFailure {
  uint16_t status;         // of the listing's reply
  int16_t result;
  const char* report;      // the text between the two colour escapes, nullptr for no escapes
};

class ListingFailureTest : public DeliverMailTest, public ::testing::WithParamInterface<ListingFailure> {};

TEST_P(ListingFailureTest, IsReportedAndStopsTheDelivery) {
  RecipientList[0] = 3;
  RecipientList[1] = 5;
  lan_.Script({Answer().WithStatus(GetParam().status)});
  TypeWhenAsked({" "});

  // The 16-bit status comes back as a signed number, so 0xFFFF is expected as -1 and 0x8000 as
  // -32768.
  EXPECT_EQ(DeliverMail(), GetParam().result);

  EXPECT_EQ(PacketMachines(), std::vector<std::string>{"PC03"}) << "the delivery went on after the failure";
  EXPECT_EQ(console_.StdoutOutput(), ListingLine("PC03"));
  std::string expected = GetParam().report == nullptr ? std::string()
                                                      : kWhite + Sjis(GetParam().report) + kWhite;
  // The key prompt is expected in every case, also after a negative status that brings no report.
  EXPECT_EQ(console_.DirectOutput(), expected + kPressAnyKey);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ListingFailureTest,
    ::testing::Values(ListingFailure{13, 13, " 相手先ソケットに'fserv'が登録されていません。"},
                      ListingFailure{4, 4, " あなたひとりです。"},
                      // Beyond the table: the escapes alone.
                      ListingFailure{14, 14, ""},
                      // A negative status: no report and no closing message.
                      ListingFailure{0xFFFF, -1, nullptr},
                      ListingFailure{0x8000, -32768, nullptr}),
    [](const auto& info) {
      const char* report = info.param.report;
      // Gives names such as "Status13", "Status14WithoutMessage" and "Status65535Negative".
      return "Status" + std::to_string(info.param.status) +
             (report == nullptr ? "Negative" : *report == '\0' ? "WithoutMessage" : "");
    });

// Every number from 0x000 to 0xFFF taken: the listing finds no free one,
// the sender is told so with the table's write-error message, and nothing
// is written to that machine or to those after it.
TEST_F(DeliverMailTest, AMailboxWithEveryNumberTakenIsReportedAndNothingIsOverwritten) {
  lan_.AddMailFiles("PC03", 0, 0xFFF);
  // A copy, not a reference, so that the comparison after the delivery would notice a change to
  // the stored file.
  const std::vector<uint8_t> before = *lan_.RemoteFile("PC03", "MLBOXFIL.fff");
  RecipientList[0] = 3;
  RecipientList[1] = 5;
  TypeWhenAsked({" "});

  EXPECT_EQ(DeliverMail(), kDeliveryMailboxFull);

  // Listing requests to PC03 are the only packets allowed: a write would mean a file was
  // overwritten, and another machine would mean the delivery went on.
  for (const FakeLanDevice::SentPacket& packet : lan_.Sent()) {
    EXPECT_EQ(packet.Command(), kCommandListDirectory);
    EXPECT_EQ(packet.Machine(), "PC03");
  }
  // 0x000 to 0xFFF makes 0x1000 files, so none was added or lost.
  EXPECT_EQ(lan_.RemoteFileNames("PC03").size(), 0x1000u);
  EXPECT_EQ(*lan_.RemoteFile("PC03", "MLBOXFIL.fff"), before);
  EXPECT_EQ(console_.StdoutOutput(), ListingLine("PC03"));
  EXPECT_EQ(console_.DirectOutput(), kWhite + Sjis(" 書き込みエラーのため中断します。") + kWhite + kPressAnyKey);
}

struct ReportCase {
  int16_t code;
  const char* message;  // empty for a code without one
};

// Calls ReportError directly, with a fake console and neither LAN nor files, so the table of
// messages is checked apart from the delivery.
class ReportErrorTest : public ::testing::TestWithParam<ReportCase> {
 protected:
  testing::FakeConsole console_;
};

TEST_P(ReportErrorTest, WritesTheMessageBetweenTwoWhiteEscapes) {
  ReportError(GetParam().code);
  // The whole direct output is compared, so a code without a message must still write exactly the
  // two escapes.
  EXPECT_EQ(console_.DirectOutput(), kWhite + Sjis(GetParam().message) + kWhite);
  EXPECT_EQ(console_.StdoutOutput(), "");
}

// Codes 1 to 13 each have a message. 0 and 14 lie just outside the table on either side, and -1
// and 32767 check values far from its ends or below zero.
INSTANTIATE_TEST_SUITE_P(
    Codes, ReportErrorTest,
    ::testing::Values(ReportCase{1, " 相手先の選択を行って下さい。"},
                      ReportCase{2, " ネットワーク問い合わせを行って下さい。"},
                      ReportCase{3, " バッファメモリが確保できません。"},
                      ReportCase{4, " あなたひとりです。"},
                      ReportCase{5, " エラーステータスを受信しました。"},
                      ReportCase{6, " 異常終了のため中断します。"},
                      ReportCase{7, " 書き込みエラーのため中断します。"},
                      ReportCase{8, " 回線リトライエラーのため中断します。"},
                      ReportCase{9, " 中断します。"},
                      ReportCase{10, " 読込みエラーのため中断します。"},
                      ReportCase{11, " TQ-NET を稼働状態にして下さい。"},
                      ReportCase{12, " 回線がBUSY状態のため中断しました。"},
                      ReportCase{13, " 相手先ソケットに'fserv'が登録されていません。"},
                      ReportCase{0, ""}, ReportCase{14, ""}, ReportCase{-1, ""}, ReportCase{32767, ""}),
    [](const auto& info) {
      // Test names take only letters, digits and underscores, so the minus sign of -1 cannot
      // appear as it is.
      return "Code" + testing::NumberName(info.param.code) + (*info.param.message == '\0' ? "WithoutMessage" : "");
    });

// A mailbox path whose mail names would not fit a request (65 characters)
// stops the delivery at that machine before anything is sent to it.
struct PathCase {
  size_t path_length;  // with its closing "\"
  int16_t result;
};

class PathLengthTest : public DeliverMailTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathLengthTest, LongestMailNameDecidesWhetherAPathIsServed) {
  // Three characters of "D:\" and the closing backslash make the 4 taken off: a length of 53 gives
  // 49 times "L".
  std::string path = "D:\\" + std::string(GetParam().path_length - 4, 'L') + "\\";
  ASSERT_EQ(path.size(), GetParam().path_length);
  testing::DefineMachine(3, "PC03", path);
  RecipientList[0] = 3;
  // A second recipient with an ordinary path shows whether the delivery goes on after PC03 or
  // stops there.
  RecipientList[1] = 5;
  TypeWhenAsked({" "});

  EXPECT_EQ(DeliverMail(), GetParam().result);

  if (GetParam().result == 0) {
    EXPECT_EQ(UploadNames(), (std::vector<std::string>{path + "MLBOXFIL.000", "D:\\MBOX5\\MLBOXFIL.000"}));
    // The accepted case sits right at the limit: 53 characters of path and 12 of "MLBOXFIL.000"
    // make 65.
    EXPECT_EQ(UploadNames()[0].size(), kMsgNameSize - 1);
  } else {
    // The refusal comes before even the listing request, yet after the listing line was shown, so
    // the user still sees which machine it concerns.
    EXPECT_TRUE(lan_.Sent().empty());
    EXPECT_EQ(console_.StdoutOutput(), ListingLine("PC03"));
    EXPECT_EQ(console_.DirectOutput(), kWhite + Sjis(" 異常終了のため中断します。") + kWhite + kPressAnyKey);
  }
}

// 53 is the longest path served and 54 the shortest refused, since 54 + 12 = 66 is one too many;
// 79 lies well beyond the limit.
INSTANTIATE_TEST_SUITE_P(Paths, PathLengthTest,
                         ::testing::Values(PathCase{53, 0}, PathCase{54, 6}, PathCase{79, 6}),
                         [](const auto& info) {
                           return "PathOf" + std::to_string(info.param.path_length) +
                                  (info.param.result == 0 ? "BytesIsServed" : "BytesIsRefused");
                         });

}  // namespace
}  // namespace tq
