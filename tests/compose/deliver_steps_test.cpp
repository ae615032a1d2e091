// Delivery's two steps for one machine (compose/deliver_mail.h), as tqsend
// takes them: the free mail name, then the upload.
#include "compose/deliver_mail.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/compose/send_fixture.h"
#include "tests/support/fake_lan_device.h"
#include "transfer/packets.h"

namespace tq {
namespace {

using testing::Answer;
using testing::FakeLanDevice;
using testing::WriteWholeFile;

// Calls FindFreeMailName and UploadMail directly, without DeliverMail's recipient list, progress
// lines or key prompt. The MailDelivery carries the found name from the first step to the second.
class DeliverStepsTest : public testing::SendFixture {
 protected:
  void SetUp() override {
    SendFixture::SetUp();
    ASSERT_EQ(testing::AttachLanLibrary(), 0);
    lan_.UseConsole(&console_);
    WriteWholeFile(dir_ / "MLTEST01", mail_);
  }
  void TearDown() override {
    TickCounterAddress = FarAddress{};
    SendFixture::TearDown();
  }

  // The name field of every listing request, in order.
  std::vector<std::string> ListedPatterns() const {
    std::vector<std::string> names;
    for (const FakeLanDevice::SentPacket& packet : lan_.Sent()) {
      if (packet.Command() == kCommandListDirectory) names.push_back(packet.Name());
    }
    return names;
  }

  // 7 header bytes, counted explicitly because of the NUL among them, and 1500 of text. As a
  // member it is built before SetUp writes it to the file.
  const std::string mail_ = std::string("\x1a\x00\x12\x34\x56\x78\x01", 7) + std::string(1500, 'x');
  FakeLanDevice lan_;
};

struct NameCase {
  const char* name;
  std::string field;   // the bytes the path is taken from
  size_t path_length;  // how many of them are the path
  int16_t result;
  friend void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }
};

class FreeMailNameTest : public DeliverStepsTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(FreeMailNameTest, ListsThePathsPatternAndNamesTheLowestFreeNumberOrSendsNothing) {
  const NameCase& c = GetParam();
  const std::string path = c.field.substr(0, c.path_length);
  // Numbers 000 to 009 are taken, so the name expected on success ends in 00a.
  lan_.AddMailFiles("PC03", 0, 9);
  MailDelivery delivery;
  delivery.machine = "PC03";
  // The length bounds the path, not a NUL: with "D:\MBOX3\JUNK" and 9, the step must use
  // "D:\MBOX3\" and ignore the rest.
  delivery.mailbox_path = std::string_view(c.field.data(), c.path_length);
  delivery.local_file = "MLTEST01";

  EXPECT_EQ(FindFreeMailName(delivery), c.result);

  EXPECT_EQ(console_.Output(), "") << "the step writes nothing on the screen";
  if (c.result == 0) {
    // One listing is enough to find the name, and its pattern is the path as given, whether in DOS
    // or host form.
    EXPECT_EQ(ListedPatterns(), std::vector<std::string>{path + "MLBOXFIL.*"});
    EXPECT_EQ(std::string(delivery.remote.data()), path + "MLBOXFIL.00a");
  } else {
    // The limit applies to the final name, not to the pattern. With a path of 54 the pattern has
    // 54 + 10 = 64 characters and would fit, but the name has 66, so the step refuses before it
    // lists.
    EXPECT_TRUE(lan_.Sent().empty());
    EXPECT_EQ(std::string(delivery.remote.data()), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FreeMailNameTest,
    ::testing::Values(NameCase{"DosPath", "D:\\MBOX3\\", 9, 0},
                      // A full machine-table field has no NUL: the path ends at its length.
                      NameCase{"FieldWithoutNul", "D:\\MBOX3\\JUNK", 9, 0},
                      NameCase{"HostPath", "/tmp/tqfAbC123/pc03/mb/", 23, 0},
                      // The longest mail name just fits the 65 characters of a request.
                      NameCase{"Longest", "D:\\" + std::string(49, 'L') + "\\", 53, 0},
                      NameCase{"OneTooLong", "D:\\" + std::string(50, 'L') + "\\", 54, kPathTooLong},
                      NameCase{"FieldLong", "D:\\" + std::string(75, 'L') + "\\", 79, kPathTooLong}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeliverStepsTest, AFailedListingGivesItsResultAndNoNameAndNextTimeTheName) {
  // Only the first listing is scripted to fail; the second call gets the fake's ordinary answer
  // from an empty mailbox, hence 000.
  lan_.Script({Answer().WithStatus(13)});
  MailDelivery delivery;
  delivery.machine = "PC03";
  delivery.mailbox_path = "D:\\MBOX3\\";
  delivery.local_file = "MLTEST01";

  EXPECT_EQ(FindFreeMailName(delivery), 13);
  // A failed step leaves the name empty, so no half-made name can be taken for a found one.
  EXPECT_EQ(std::string(delivery.remote.data()), "");
  EXPECT_EQ(FindFreeMailName(delivery), 0) << "the step may be taken again, as tqsend does after a time-out";
  EXPECT_EQ(std::string(delivery.remote.data()), "D:\\MBOX3\\MLBOXFIL.000");
}

TEST_F(DeliverStepsTest, UploadMailWritesTheLocalFileUnderTheFoundName) {
  lan_.AddMailFiles("PC05", 0, 2);
  MailDelivery delivery;
  delivery.machine = "PC05";
  delivery.mailbox_path = "D:\\MBOX5\\";
  delivery.local_file = "MLTEST01";
  // UploadMail writes to the name that this step stores in the delivery, so the order is fixed and
  // a failure here ends the test.
  ASSERT_EQ(FindFreeMailName(delivery), 0);

  EXPECT_EQ(UploadMail(delivery), 0);

  const std::vector<uint8_t>* file = lan_.RemoteFile("PC05", "MLBOXFIL.003");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(*file, std::vector<uint8_t>(mail_.begin(), mail_.end()));
  for (const FakeLanDevice::SentPacket& packet : lan_.Sent()) {
    if (packet.Command() == kCommandWriteBlock) {
      // Each block's packet carries the full remote name, not only the first one.
      EXPECT_EQ(packet.Name(), "D:\\MBOX5\\MLBOXFIL.003");
    }
  }
}

}  // namespace
}  // namespace tq
