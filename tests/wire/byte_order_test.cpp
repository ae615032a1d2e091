// The shared formats' bytes, against literal bytes: the order of every
// number, the bounds of the text fields, the far address and status record,
// and the mail names.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/wire.h"

namespace tq {
namespace {

using Bytes = std::vector<uint8_t>;

// Each case runs both ways on the same literal bytes, so 0x1234 must be written as 34 12 and 34 12
// must read back as 0x1234. Values such as 0x8001 set the top and bottom bits together, which
// shows up a swapped byte order or a lost high bit.
TEST(ByteOrderTest, NumbersAreLittleEndian) {
  struct Case {
    int width;  // 2, 4 or 8 bytes
    uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {2, 0x0000, {0x00, 0x00}},
      {2, 0x1234, {0x34, 0x12}},
      {2, 0x8001, {0x01, 0x80}},
      {2, 0xFFFF, {0xFF, 0xFF}},
      {4, 0x00000000, {0x00, 0x00, 0x00, 0x00}},
      {4, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {4, 0x80000001, {0x01, 0x00, 0x00, 0x80}},
      {4, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
      {8, 0x0123456789ABCDEFull, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
      {8, 0x8000000000000001ull, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
      {8, 0xFFFFFFFF00000000ull, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " bytes, 0x" << std::hex << c.value);
    // One guard byte on each side shows that nothing is written past the field.
    Bytes out(size_t(c.width) + 2, 0xAA);
    switch (c.width) {
      case 2: PutWord(out.data() + 1, uint16_t(c.value)); break;
      case 4: PutLong(out.data() + 1, uint32_t(c.value)); break;
      default: PutQuad(out.data() + 1, c.value); break;
    }
    // The expected buffer is the field between its two guard bytes: a 2-byte case compares four
    // bytes, AA 34 12 AA for 0x1234.
    Bytes expected = c.bytes;
    expected.insert(expected.begin(), 0xAA);
    expected.push_back(0xAA);
    EXPECT_EQ(out, expected);

    // The read starts from the literal bytes and not from what was just written, so the same
    // mistake in a Put and its Get cannot cancel out.
    uint64_t read = 0;
    switch (c.width) {
      case 2: read = GetWord(c.bytes.data()); break;
      case 4: read = GetLong(c.bytes.data()); break;
      default: read = GetQuad(c.bytes.data()); break;
    }
    EXPECT_EQ(read, c.value);
  }
}

// PutField writes the whole field or nothing. The text must fit, plus one byte for the NUL when
// needs_nul is set: "abcd" in 4 bytes fails with the NUL (5 needed) and fills the field exactly
// without it. Shorter text is padded with zeros to the field's end, and a refused text leaves the
// old bytes alone.
TEST(ByteOrderTest, FieldsAreBoundedAndPadded) {
  struct Case {
    size_t size;
    const char* text;
    bool needs_nul;
    bool fits;
    Bytes field;  // the field afterwards (0xAA: untouched)
  };
  const Case cases[] = {
      {4, "ab", true, true, {'a', 'b', 0, 0}},
      {4, "abc", true, true, {'a', 'b', 'c', 0}},
      {4, "abcd", true, false, {0xAA, 0xAA, 0xAA, 0xAA}},
      {4, "abcd", false, true, {'a', 'b', 'c', 'd'}},
      {4, "abcde", false, false, {0xAA, 0xAA, 0xAA, 0xAA}},
      {4, "", true, true, {0, 0, 0, 0}},
      {1, "", true, true, {0}},
      {0, "", true, false, {}},
      {0, "", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " '" << c.text << "' nul " << c.needs_nul);
    // The extra byte guards the end of the field. It also gives the size 0 cases a real buffer, in
    // which a stray write would show.
    Bytes out(c.size + 1, 0xAA);
    EXPECT_EQ(PutField(out.data(), c.size, c.text, c.needs_nul), c.fits);
    Bytes expected = c.field;
    expected.push_back(0xAA);
    EXPECT_EQ(out, expected);
  }

  // The text ends at the first NUL, so the 'x' behind it is ignored.
  const uint8_t padded[] = {'P', 'C', '0', '1', 0, 'x', 0, 0};
  EXPECT_EQ(FieldText(padded, sizeof padded), "PC01");
  const uint8_t full[] = {'f', 's', 'e', 'r', 'v', 'i', 'c', 'e'};
  EXPECT_EQ(FieldText(full, sizeof full), "fservice");  // no NUL: the whole field
  // The size passed in is the bound, even where the array goes on: 5 of the 8 bytes give "fserv".
  EXPECT_EQ(FieldText(full, 5), "fserv");
}

// The offset takes the first two bytes and the segment the next two, each low byte first: 0x1234
// and 0xBEEF become 34 12 EF BE. Loading is checked on other literal bytes, apart from the store.
TEST(ByteOrderTest, FarAddressIsOffsetThenSegment) {
  std::array<uint8_t, 6> out;
  out.fill(0xAA);
  StoreFarAddress(out.data() + 1, FarAddress{0x1234, 0xBEEF});
  EXPECT_EQ(out, (std::array<uint8_t, 6>{0xAA, 0x34, 0x12, 0xEF, 0xBE, 0xAA}));
  const uint8_t bytes[] = {0x53, 0x00, 0x07, 0x01};
  EXPECT_EQ(LoadFarAddress(bytes), (FarAddress{0x0053, 0x0107}));
}

TEST(ByteOrderTest, DriverStatusRecordLayout) {
  DriverStatus status;
  // The record is filled with AA first, so the zeros expected below show that PutDriverStatus also
  // clears the bytes between its fields.
  status.fill(0xAA);
  PutDriverStatus(status, 0x0107, FarAddress{0x0010, 0x0107}, 1, FarAddress{0x0060, 0x0107});
  // Of the 20 bytes, the driver's segment is at 2, the station name's address at 8, the state word
  // at 14 and the tick counter's address at 16. The rest is zero.
  const DriverStatus expected = {0, 0, 0x07, 0x01, 0, 0, 0, 0, 0x10, 0x00,
                                 0x07, 0x01, 0, 0, 0x01, 0x00, 0x60, 0x00, 0x07, 0x01};
  EXPECT_EQ(status, expected);
  // The readers work on the literal record, so they are checked independently of PutDriverStatus.
  EXPECT_EQ(DriverSegment(expected), 0x0107);
  EXPECT_EQ(DriverState(expected), kDriverRunning);
  EXPECT_EQ(DriverStationName(expected), (FarAddress{0x0010, 0x0107}));
  EXPECT_EQ(DriverTickCounter(expected), (FarAddress{0x0060, 0x0107}));
}

TEST(ByteOrderTest, PacketHeaderOffsets) {
  // The offsets every side relies on, spelled as numbers once more.
  EXPECT_EQ(kPacketHeaderSize, 44u);
  // The offsets fit together: the length's two bytes end at 12, 16 bytes of machine name end at
  // 28, and two socket names of 8 bytes end at 36 and at 44, the header's size.
  EXPECT_EQ(kHeaderLengthOffset, 10u);
  EXPECT_EQ(kHeaderMachineOffset, 12u);
  EXPECT_EQ(kHeaderDestSocketOffset, 28u);
  EXPECT_EQ(kHeaderSourceSocketOffset, 36u);
  EXPECT_EQ(kSocketNameSize, 8u);
  EXPECT_EQ(kStationNameSize, 16u);
  EXPECT_EQ(kMaxMessage, 2260u);
  EXPECT_STREQ(kFileSocket, "file");
  EXPECT_STREQ(kServiceSocket, "fserv");
}

// Only the low 12 bits of the number reach the name: 0x1234 gives "234", and 0x1000 gives the same
// name as 0. Numbers 0x1000 apart therefore share a file name.
TEST(MailNameTest, FileNamesAreThreeLowerCaseDigits) {
  struct Case {
    unsigned number;
    const char* name;
  };
  const Case cases[] = {
      {0, "MLBOXFIL.000"}, {10, "MLBOXFIL.00a"}, {0xABC, "MLBOXFIL.abc"},
      {0xFFF, "MLBOXFIL.fff"}, {0x1000, "MLBOXFIL.000"}, {0x1234, "MLBOXFIL.234"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MailFileName(c.number), c.name) << c.number;
    // Twelve characters and the NUL. The 'x' filling makes sure the NUL at index 12 was written by
    // the call and was not there before.
    std::array<char, 13> name;
    name.fill('x');
    FormatMailFileName(c.number, name);
    EXPECT_EQ(std::string(name.data()), c.name);
    EXPECT_EQ(name[12], '\0');
  }
}

// The number is up to three hex digits of either case after the first dot. Reading stops at the
// first character that is no hex digit, so ".1G" gives 1 and ".fff1" gives 0xFFF. No digit at all
// gives -1. The part before the dot is not checked, as "OTHER.001" shows.
TEST(MailNameTest, NumbersAsTheClientReadsThem) {
  struct Case {
    std::string name;
    int number;
  };
  const Case cases[] = {
      {"MLBOXFIL.ABC", 0xABC},    {"MLBOXFIL.1", 1},          {"MLBOXFIL.XYZ", -1},
      {"MLBOXFIL", -1},           {"MLBOXFIL.1G", 1},         {"MLBOXFIL.00a.bak", 0x00A},
      {"MLBOXFIL.fff1", 0xFFF},   {"mlboxfil.abc", 0xABC},    {"MLBOXFIL.", -1},
      {"OTHER.001", 1},           {std::string("MLBOX\0.12", 9), -1},  // the name ends at its NUL
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MailNumberOf(c.name.data(), c.name.size()), c.number) << c.name;
    EXPECT_EQ(MailNumberOf(std::string_view(c.name)), c.number) << c.name;
  }
  // A 12-byte listing field without a NUL: the size bounds the name.
  const char field[12] = {'M', 'L', 'B', 'O', 'X', 'F', 'I', 'L', '.', '0', '0', '7'};
  EXPECT_EQ(MailNumberOf(field, sizeof field), 7);
  // Ten bytes end the name after "MLBOXFIL.0", so only the first digit counts and the 7 is not
  // seen.
  EXPECT_EQ(MailNumberOf(field, 10), 0);
}

}  // namespace
}  // namespace tq
