// The reply callback as the driver calls it (through the registered
// routine), and the request header.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_lan_device.h"
#include "transfer/transfer.h"

namespace tq {
namespace {

using testing::FakeLanDevice;

PacketHeader HeaderFor(const char* socket, uint16_t length) {
  PacketHeader header{};
  PutWord(header.data() + kHeaderLengthOffset, length);
  std::strncpy(reinterpret_cast<char*>(header.data() + kHeaderDestSocketOffset), socket, kSocketNameSize);
  return header;
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::AttachLanLibrary(), 0);
    RegisterFileSocket();
    ASSERT_TRUE(lan.IsRegistered("file"));
    // A known earlier reply in ReceiveArea, and the loop waiting.
    std::vector<uint8_t> earlier = Pattern(kReceiveMessageSize, 3);
    lan.DeliverTo("file", HeaderFor("file", kReceiveMessageSize), earlier);
    ASSERT_EQ(ReplyFlag.load(), kReplyArrived);
    ReplyFlag.store(kReplyWaiting);
    before = ReceiveArea;
  }
  void TearDown() override { RemoveFileSocket(); }

  FakeLanDevice lan;
  std::array<uint8_t, kReceiveAreaSize> before{};
};

TEST_F(CallbackTest, CopiesHeaderAndMessageThenSetsTheFlag) {
  PacketHeader header = HeaderFor("file", 100);
  header[0] = 0xEE;  // bytes the loops never read are copied all the same
  std::vector<uint8_t> message = Pattern(100, 91);
  lan.DeliverTo("file", header, message);

  EXPECT_EQ(ReplyFlag.load(), kReplyArrived);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), ReceiveArea.begin()));
  EXPECT_TRUE(std::equal(message.begin(), message.end(), ReceivedMessage()));
  // Only as many bytes as the length field gives.
  EXPECT_TRUE(std::equal(ReceiveArea.begin() + kPacketHeaderSize + 100, ReceiveArea.end(),
                         before.begin() + kPacketHeaderSize + 100));
}

TEST_F(CallbackTest, PacketForAnotherSocketChangesNothing) {
  for (const char* socket : {"fserv", "File", "files", "fil", ""}) {
    lan.DeliverTo("file", HeaderFor(socket, 100), Pattern(100, 17));
    EXPECT_EQ(ReplyFlag.load(), kReplyWaiting) << socket;
    EXPECT_EQ(ReceiveArea, before) << socket;
  }
}

TEST_F(CallbackTest, LengthZeroSetsTheFlagAndKeepsTheFormerMessage) {
  PacketHeader header = HeaderFor("file", 0);
  lan.DeliverTo("file", header, {});
  EXPECT_EQ(ReplyFlag.load(), kReplyArrived);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), ReceiveArea.begin()));
  EXPECT_TRUE(std::equal(ReceiveArea.begin() + kPacketHeaderSize, ReceiveArea.end(),
                         before.begin() + kPacketHeaderSize));
}

// A message longer than the message part is dropped whole: a cut reply
// would be taken for a complete one.
TEST_F(CallbackTest, MessageLongerThanTheReceiveAreaIsDropped) {
  lan.DeliverTo("file", HeaderFor("file", kReceiveMessageSize + 1), Pattern(kReceiveMessageSize + 1, 55));
  EXPECT_EQ(ReplyFlag.load(), kReplyWaiting);
  EXPECT_EQ(ReceiveArea, before);

  std::vector<uint8_t> largest = Pattern(kReceiveMessageSize, 77);
  lan.DeliverTo("file", HeaderFor("file", kReceiveMessageSize), largest);
  EXPECT_EQ(ReplyFlag.load(), kReplyArrived);
  EXPECT_TRUE(std::equal(largest.begin(), largest.end(), ReceivedMessage()));
}

// While ReplyFlag is 1 the loop may be reading ReceiveArea: a packet that
// comes then is not copied over the reply being read.  Once the loop has
// set the flag back, the next packet is taken again.
TEST_F(CallbackTest, PacketWhileAReplyIsUnexaminedLeavesItAsItIs) {
  std::vector<uint8_t> first = Pattern(300, 5);
  lan.DeliverTo("file", HeaderFor("file", 300), first);
  ASSERT_EQ(ReplyFlag.load(), kReplyArrived);
  const std::array<uint8_t, kReceiveAreaSize> unexamined = ReceiveArea;

  lan.DeliverTo("file", HeaderFor("file", 120), Pattern(120, 9));
  EXPECT_EQ(ReplyFlag.load(), kReplyArrived);
  EXPECT_EQ(ReceiveArea, unexamined);

  for (int16_t flag : {kReplyWaiting, kReplyDue}) {
    ReplyFlag.store(flag);
    std::vector<uint8_t> next = Pattern(120, static_cast<uint8_t>(11 + flag));
    lan.DeliverTo("file", HeaderFor("file", 120), next);
    EXPECT_EQ(ReplyFlag.load(), kReplyArrived) << flag;
    EXPECT_TRUE(std::equal(next.begin(), next.end(), ReceivedMessage())) << flag;
  }
}

// A reply answers the request when it echoes the request's command, position
// and name (up to its NUL) and comes from the machine the request went to.
TEST(ReplyAnswersRequest, EchoOfCommandPositionNameAndTheMachineItCameFrom) {
  struct Case {
    const char* label;
    std::function<void(uint8_t* reply_header, uint8_t* reply)> change;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"the echo itself", [](uint8_t*, uint8_t*) {}, true},
      {"bytes after the name's NUL", [](uint8_t*, uint8_t* r) { r[kMsgNameOffset + 30] = 'x'; }, true},
      {"status and count are the answer", [](uint8_t*, uint8_t* r) { PutWord(r + kMsgStatusOffset, 7); PutWord(r + kMsgCountOffset, 3); }, true},
      {"another command", [](uint8_t*, uint8_t* r) { PutWord(r + kMsgCommandOffset, kCommandListDirectory); }, false},
      {"another position", [](uint8_t*, uint8_t* r) { PutLong(r + kMsgPositionOffset, 2048); }, false},
      {"another name", [](uint8_t*, uint8_t* r) { r[kMsgNameOffset + 19] = 'b'; }, false},
      {"a longer name", [](uint8_t*, uint8_t* r) { r[kMsgNameOffset + 20] = 'X'; }, false},
      {"another machine", [](uint8_t* h, uint8_t*) { h[kHeaderMachineOffset + 3] = '4'; }, false},
      {"a machine name longer by a letter", [](uint8_t* h, uint8_t*) { h[kHeaderMachineOffset + 4] = 'X'; }, false},
      {"a message shorter than its head", [](uint8_t* h, uint8_t*) { PutWord(h + kHeaderLengthOffset, 81); }, false},
  };
  const char remote[] = "E:\\MAIL\\MLBOXFIL.02a";  // 20 characters
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RequestArea.fill(0);
    PutWord(RequestArea.data() + kMsgCommandOffset, kCommandWriteBlock);
    PutLong(RequestArea.data() + kMsgPositionOffset, 1024);
    std::memcpy(RequestArea.data() + kMsgNameOffset, remote, sizeof remote);
    BuildRequestHeader(RequestHeader, "PC03", kMessageHeadSize + 10);

    ReceiveArea.fill(0);
    uint8_t* header = ReceiveArea.data();
    uint8_t* reply = ReceivedMessage();
    PutWord(header + kHeaderLengthOffset, kMessageHeadSize);
    std::memcpy(header + kHeaderMachineOffset, "PC03", 4);
    std::memcpy(reply, RequestArea.data(), kMessageHeadSize);
    PutWord(reply + kMsgCountOffset, 1024);
    c.change(header, reply);
    EXPECT_EQ(ReplyAnswersRequest(), c.answers);
  }
}

// A reply is taken only when a request is out and the reply answers it;
// otherwise it is let go, and the flag says whether a request is still out.
TEST(AwaitedReply, TakesOnlyAnAnswerToTheRequestThatIsOut) {
  struct Case {
    bool awaiting;
    bool answers;
    bool taken;
    int16_t flag_after;
  };
  for (const Case& c : {Case{true, true, true, kReplyArrived}, Case{true, false, false, kReplyWaiting},
                        Case{false, true, false, kReplyDue}, Case{false, false, false, kReplyDue}}) {
    SCOPED_TRACE(::testing::Message() << "awaiting " << c.awaiting << ", answers " << c.answers);
    BuildRequestHeader(RequestHeader, "PC02", kMessageHeadSize);
    RequestArea.fill(0);
    PutWord(RequestArea.data() + kMsgCommandOffset, kCommandListDirectory);
    PutLong(RequestArea.data() + kMsgPositionOffset, 48);
    ReceiveArea.fill(0);
    PutWord(ReceiveArea.data() + kHeaderLengthOffset, kMessageHeadSize);
    std::memcpy(ReceiveArea.data() + kHeaderMachineOffset, "PC02", 4);
    PutWord(ReceivedMessage() + kMsgCommandOffset, kCommandListDirectory);
    PutLong(ReceivedMessage() + kMsgPositionOffset, c.answers ? 48 : 0);

    AwaitedReply wait;
    if (c.awaiting) wait.Sent();
    ReplyFlag.store(kReplyArrived);
    EXPECT_EQ(wait.Take(), c.taken);
    EXPECT_EQ(ReplyFlag.load(), c.flag_after);
    EXPECT_EQ(wait.awaiting(), c.awaiting && !c.taken) << "a request is out until it is answered";
    if (c.taken) {
      EXPECT_FALSE(wait.Take()) << "one answer is taken once";
    }
  }
  ReplyFlag.store(kReplyDue);
}

TEST(RequestHeader, FieldsAndBoundedMachineName) {
  PacketHeader header;
  header.fill(0xAA);
  BuildRequestHeader(header, "PC-SALES", 1106);
  PacketHeader expected{};
  PutWord(expected.data() + 10, 1106);
  std::memcpy(expected.data() + 12, "PC-SALES", 8);
  std::memcpy(expected.data() + 28, "fserv", 5);
  std::memcpy(expected.data() + 36, "file", 4);
  EXPECT_EQ(header, expected);

  // A name longer than its field stays inside it, NUL-terminated.
  BuildRequestHeader(header, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 82);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data() + 12)), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data() + 28)), "fserv");
}

}  // namespace
}  // namespace tq
