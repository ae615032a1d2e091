// The device frames against literal bytes: the StatusInfo of a hello
// reply, the head of a command, and the daemon's rules for a command
// payload.
#include "wire/device_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tq::tqnet {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(DeviceFrames, HelloReplyWithStatusInfo) {
  Frame reply(kHelloReply);
  ASSERT_TRUE(PutStatusInfo(reply, StatusInfo{1, 55, 0x01020304, "PC-SALES"}));
  // A 4-byte head and 24 bytes of payload: state and tick of 2 bytes each, a session of 4 and a
  // name field of 16. Numbers are low byte first, so session 0x01020304 reads 04 03 02 01.
  const Bytes expected = {0x81, 0, 0, 0,                      // head
                          1, 0, 55, 0, 0x04, 0x03, 0x02, 0x01,  // state, tick, session
                          'P', 'C', '-', 'S', 'A', 'L', 'E', 'S', 0, 0, 0, 0, 0, 0, 0, 0};
  // Only the first reply.size bytes of the frame's buffer are in use, so only these are compared.
  EXPECT_EQ(Bytes(reply.bytes.begin(), reply.bytes.begin() + reply.size), expected);

  StatusInfo info;
  // ParseStatusInfo takes the payload, so the frame's head is skipped first. It reads the literal
  // bytes, not the frame built above.
  ASSERT_TRUE(ParseStatusInfo(expected.data() + kFrameHeadSize, kStatusInfoSize, info));
  EXPECT_EQ(info.state, 1);
  EXPECT_EQ(info.tick_ms, 55);
  EXPECT_EQ(info.session, 0x01020304u);
  EXPECT_EQ(info.station, "PC-SALES");
  // A payload one byte short is refused outright; there is no partial StatusInfo.
  EXPECT_FALSE(ParseStatusInfo(expected.data() + kFrameHeadSize, kStatusInfoSize - 1, info));
}

TEST(DeviceFrames, StatusInfoEdges) {
  // A station name of 16 bytes does not fit with its NUL: the field stays empty.
  Frame reply(kStatusReply);
  // The call still succeeds and the payload keeps its full size: a name that is too long costs the
  // name, not the reply.
  ASSERT_TRUE(PutStatusInfo(reply, StatusInfo{0, 0, 0, "ABCDEFGHIJKLMNOP"}));
  ASSERT_EQ(reply.size, kFrameHeadSize + kStatusInfoSize);
  StatusInfo info;
  ASSERT_TRUE(ParseStatusInfo(reply.bytes.data() + kFrameHeadSize, kStatusInfoSize, info));
  EXPECT_EQ(info.station, "");
  EXPECT_EQ(info.tick_ms, kDefaultTickMs);  // a tick of 0 reads as the default
  // A name field without a NUL reads as 15 characters at most.
  Bytes payload(kStatusInfoSize, 'X');
  ASSERT_TRUE(ParseStatusInfo(payload.data(), payload.size(), info));
  EXPECT_EQ(info.station, std::string(15, 'X'));
}

// Every wait of the program lasts ticks of the pace a hello reply names,
// and any process of the user may answer on the device path: a pace no
// daemon names (its --tick-ms stops at kMaxTickMs) reads as the default,
// so a hostile reply cannot stretch a send's 20-tick waits to hours.
TEST(DeviceFrames, TheTickPaceIsReadOnlyWithinWhatADaemonNames) {
  const struct {
    uint16_t sent, read;
  } cases[] = {{0, kDefaultTickMs}, {1, 1}, {kMaxTickMs, kMaxTickMs},
               {kMaxTickMs + 1, kDefaultTickMs}, {65535, kDefaultTickMs}};
  for (const auto& c : cases) {
    Frame reply(kHelloReply);
    ASSERT_TRUE(PutStatusInfo(reply, StatusInfo{1, c.sent, 1, "PC01"}));
    StatusInfo info;
    ASSERT_TRUE(ParseStatusInfo(reply.bytes.data() + kFrameHeadSize, kStatusInfoSize, info));
    EXPECT_EQ(info.tick_ms, c.read) << "sent " << c.sent;
  }
}

TEST(DeviceFrames, CommandHead) {
  // The EE filling shows that PutCommandHead sets all ten bytes, the zeros of the head included.
  Bytes head(kCommandHeadSize, 0xEE);
  PutCommandHead(head.data(), 0x0A0B0C0D, kSend);
  // The first 3 belongs to the 4-byte frame head. The session follows, low byte first, and the 3
  // near the end is the kind, kSend, as a 2-byte number.
  EXPECT_EQ(head, (Bytes{3, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 3, 0}));
}

// Builds what follows the frame head: 4 bytes of session, 2 of kind, both low byte first, then the
// argument at offset 6. The numbers are split by hand, so the test does not lean on the library's
// writers.
Bytes Payload(uint16_t kind, const Bytes& argument, uint32_t session = 7) {
  Bytes p = {uint8_t(session), uint8_t(session >> 8), uint8_t(session >> 16), uint8_t(session >> 24),
             uint8_t(kind), uint8_t(kind >> 8)};
  p.insert(p.end(), argument.begin(), argument.end());
  return p;
}

// A packet header with only its length and destination socket set. The name is copied without its
// NUL, as the zeros already there pad the field; it must not be longer than the 8 bytes of that
// field.
Bytes Header(uint16_t length, const char* destination) {
  Bytes h(kPacketHeaderSize, 0);
  h[kHeaderLengthOffset] = uint8_t(length);
  h[kHeaderLengthOffset + 1] = uint8_t(length >> 8);
  for (size_t i = 0; destination[i] != 0; ++i) h[kHeaderDestSocketOffset + i] = uint8_t(destination[i]);
  return h;
}

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A register or remove needs exactly 8 bytes of name that are not empty. A send needs a whole
// header, a destination and exactly as many message bytes as the header says, 2260 at most: length
// 3 with two or four bytes behind it is refused. The card and monitor commands take no argument.
TEST(DeviceFrames, CommandPayloadRules) {
  const Bytes file = {'f', 'i', 'l', 'e', 0, 0, 0, 0};
  struct Case {
    const char* what;
    Bytes payload;
    int16_t expected;
  };
  const Case cases[] = {
      {"register", Payload(kRegister, file), kAccepted},
      {"remove", Payload(kRemove, file), kAccepted},
      {"register, empty name", Payload(kRegister, Bytes(8, 0)), kNotUnderstood},
      {"register, 7-byte name field", Payload(kRegister, Bytes(7, 'a')), kNotUnderstood},
      {"register, 9 bytes", Payload(kRegister, Bytes(9, 'a')), kNotUnderstood},
      {"send", Payload(kSend, Join(Header(3, "mail"), {1, 2, 3})), kAccepted},
      {"send, the longest", Payload(kSend, Join(Header(2260, "mail"), Bytes(2260, 9))), kAccepted},
      {"send, too long", Payload(kSend, Join(Header(2261, "mail"), Bytes(2261, 9))), kNotUnderstood},
      {"send, a byte short", Payload(kSend, Join(Header(3, "mail"), {1, 2})), kNotUnderstood},
      {"send, a byte over", Payload(kSend, Join(Header(3, "mail"), {1, 2, 3, 4})), kNotUnderstood},
      {"send, no destination", Payload(kSend, Join(Header(3, ""), {1, 2, 3})), kNotUnderstood},
      {"send, half a header", Payload(kSend, Bytes(43, 0)), kNotUnderstood},
      {"start card", Payload(kStartCard, {}), kAccepted},
      {"monitor rem", Payload(kMonitorRem, {}), kAccepted},
      {"stop card with bytes after it", Payload(kStopCard, {0}), kNotUnderstood},
      {"an unknown kind", Payload(8, {}), kNotUnderstood},
      {"no kind", Bytes{7, 0, 0, 0, 1}, kNotUnderstood},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedCommand parsed;
    EXPECT_EQ(ParseCommand(c.payload.data(), c.payload.size(), parsed), c.expected);
    // After a refusal nothing is expected of the parsed fields, so a caller should look at them
    // only when the command was accepted.
    if (c.expected != kAccepted) continue;
    EXPECT_EQ(parsed.session, 7u);
    EXPECT_EQ(parsed.kind, GetWord(c.payload.data() + kCommandKindOffset));
    if (parsed.kind == kRegister || parsed.kind == kRemove) {
      EXPECT_EQ(parsed.socket, "file");
    }
    if (parsed.kind == kSend) {
      // The header and message are pointers into the payload, not copies, so the payload must live
      // as long as the parsed command is used.
      EXPECT_EQ(parsed.header, c.payload.data() + kCommandArgumentOffset);
      EXPECT_EQ(parsed.message, parsed.header + kPacketHeaderSize);
      // What is left after 6 bytes of session and kind and the 44-byte header: the 53-byte payload
      // of "send" leaves 3.
      EXPECT_EQ(parsed.length, c.payload.size() - kCommandArgumentOffset - kPacketHeaderSize);
    }
  }
}

}  // namespace
}  // namespace tq::tqnet
