// The LAN command table against literal bytes: what each function code
// lays down, what the decoder takes back, and the request header of the
// entry routines.
#include "wire/lan_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tq {
namespace {

using Bytes = std::vector<uint8_t>;

// The characters without the closing NUL, because the keyword is followed directly by its
// addresses.
Bytes Text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// All eight bytes of the two addresses differ, so a swapped byte, a swapped offset and segment, or
// p1 in the place of p2 would each be seen.
constexpr FarAddress kP1{0x1234, 0xABCD};
constexpr FarAddress kP2{0x5678, 0x0102};
const Bytes kP1Bytes = {0x34, 0x12, 0xCD, 0xAB};
const Bytes kP2Bytes = {0x78, 0x56, 0x02, 0x01};

struct EncodeCase {
  int16_t code;
  Bytes bytes;  // the command's length of bytes
};

TEST(LanCommand, EachCodeLaysDownItsBytes) {
  // The keyword with its colon comes first, then the addresses the code uses, each as offset and
  // segment. Code 13 has four zero bytes ahead of p1.
  const EncodeCase cases[] = {
      {2, Text("RegisterSocket:") + kP1Bytes + kP2Bytes},
      {3, Text("RemoveSocket:") + kP1Bytes},
      {4, Text("SendPacket:") + kP1Bytes + kP2Bytes},
      {10, Text("StartCard:")},
      {11, Text("StopCard:")},
      {13, Text("MonitorReg:") + Bytes{0, 0, 0, 0} + kP1Bytes},
      {14, Text("MonitorRem:")},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.code);
    LanCommandBuffer buffer;
    // Filled with EE so that the zeros expected after the command show that the encoder clears the
    // rest of the buffer.
    buffer.fill(0xEE);
    uint16_t length = EncodeLanCommand(c.code, kP1, kP2, buffer);
    ASSERT_EQ(length, c.bytes.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), c.bytes);
    for (size_t i = length; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0) << i;

    // Decoded, the same layout and the addresses it carries.
    DecodedLanCommand decoded;
    ASSERT_TRUE(DecodeLanCommand(buffer.data(), length, decoded));
    EXPECT_EQ(decoded.layout->code, c.code);
    EXPECT_EQ(decoded.layout->length, length);
    // A negative offset in the layout means that the command does not carry that address.
    if (decoded.layout->p1_offset >= 0) {
      EXPECT_EQ(decoded.p1, kP1);
    }
    if (decoded.layout->p2_offset >= 0) {
      EXPECT_EQ(decoded.p2, kP2);
    }
    // An address the command lacks must read as null, so a caller can rely on p2 even for
    // StartCard.
    if (decoded.layout->p2_offset < 0) {
      EXPECT_TRUE(decoded.p2.IsNull());
    }
    // A byte short is no command; the whole buffer still is (the device
    // takes a longer count, as it always has).
    EXPECT_FALSE(DecodeLanCommand(buffer.data(), length - 1u, decoded));
    EXPECT_TRUE(DecodeLanCommand(buffer.data(), kLanCommandBufferSize, decoded));
    EXPECT_FALSE(DecodeLanCommand(buffer.data(), kLanCommandBufferSize + 1, decoded));
  }
}

// An unknown code gives length 0 and still clears the buffer, so no bytes of an earlier command
// remain in it.
TEST(LanCommand, CodesThatAreNoCommand) {
  for (int16_t code : {0, 1, 5, 6, 7, 12, 15, -1}) {
    SCOPED_TRACE(code);
    LanCommandBuffer buffer;
    buffer.fill(0xEE);
    EXPECT_EQ(EncodeLanCommand(code, kP1, kP2, buffer), 0);
    EXPECT_EQ(buffer, LanCommandBuffer{});
  }
}

TEST(LanCommand, KeywordsTheDecoderRefuses) {
  // The keyword must match exactly, its case and closing colon included. A refusal also leaves the
  // layout null.
  const Bytes cases[] = {
      Text("registerSocket:") + kP1Bytes + kP2Bytes,  // case counts
      Text("RegisterSocket") + Bytes{0} + kP1Bytes + kP2Bytes,
      Text("Status:") + Bytes(16, 0),
      Bytes(32, 0),
  };
  for (const Bytes& c : cases) {
    DecodedLanCommand decoded;
    EXPECT_FALSE(DecodeLanCommand(c.data(), c.size(), decoded));
    EXPECT_EQ(decoded.layout, nullptr);
  }
  DecodedLanCommand decoded;
  // 23 is the length of a whole RegisterSocket command, 15 characters and two addresses of 4
  // bytes, so the length gives no reason to refuse and the null pointer does.
  EXPECT_FALSE(DecodeLanCommand(nullptr, 23, decoded));
}

TEST(LanCommand, IoctlOutputRequestHeader) {
  DosRequest header;
  header.fill(0xEE);
  BuildIoctlOutputRequest(kP1, 0x0117, header);
  // Everything but three fields is zero: the command code 12 at 2, the buffer's address at 14 and
  // its length at 18. The header starts out as EE, so the zeros have to be written too.
  Bytes expected(22, 0);
  expected[2] = 12;
  expected[14] = 0x34;
  expected[15] = 0x12;
  expected[16] = 0xCD;
  expected[17] = 0xAB;
  expected[18] = 0x17;
  expected[19] = 0x01;
  EXPECT_EQ(Bytes(header.begin(), header.end()), expected);

  FarAddress command;
  uint16_t length = 0;
  ASSERT_TRUE(ReadIoctlOutputRequest(header.data(), command, length));
  EXPECT_EQ(command, kP1);
  EXPECT_EQ(length, 0x0117);
  header[2] = 3;  // IOCTL input
  // Only the command code has changed since the successful read, so the refusal depends on that
  // byte alone.
  EXPECT_FALSE(ReadIoctlOutputRequest(header.data(), command, length));
  EXPECT_FALSE(ReadIoctlOutputRequest(nullptr, command, length));
}

}  // namespace
}  // namespace tq
