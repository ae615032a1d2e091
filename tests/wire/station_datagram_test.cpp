/*
 * Pins down the plain datagram format from both sides. A sample packet is encoded and its bytes
 * compared at fixed offsets, then decoded again and compared field by field. Packets with one
 * field too long must encode to size 0, and a valid datagram damaged in one way per case must be
 * refused by the decoder. The largest packet that fits goes through both directions.
 */
#include "wire/station_datagram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace tq::tqnet {
namespace {

// The length is given because a plain C string would end at the NUL: 9 characters, the NUL and 10
// more make 20.
const std::string kMessage("a message\0with a NUL", 20);

// The packet points into kMessage without copying it, which works because kMessage lives as long
// as the program.
Packet Sample() {
  Packet p;
  p.source_station = "PC01";
  p.destination_station = "PC02";
  p.destination_socket = "fserv";
  p.source_socket = "file";
  p.message = reinterpret_cast<const uint8_t*>(kMessage.data());
  p.length = kMessage.size();
  return p;
}

TEST(DatagramTest, TheLayoutOnTheWire) {
  std::array<uint8_t, kMaxDatagram> out;
  size_t size = EncodeDatagram(Sample(), out);
  ASSERT_EQ(size, 56 + kMessage.size());
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "TQNT");
  EXPECT_EQ(out[4], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(&out[6]), "PC01");
  EXPECT_STREQ(reinterpret_cast<const char*>(&out[22]), "PC02");
  EXPECT_STREQ(reinterpret_cast<const char*>(&out[38]), "fserv");
  EXPECT_STREQ(reinterpret_cast<const char*>(&out[46]), "file");
  // Little-endian: the 20 bytes of the sample give 20 at offset 54 and 0 at 55.
  EXPECT_EQ(out[54] | (out[55] << 8), static_cast<int>(kMessage.size()));
  EXPECT_EQ(std::string(out.begin() + 56, out.begin() + size), kMessage);
}

TEST(DatagramTest, DecodesWhatItEncodes) {
  std::array<uint8_t, kMaxDatagram> out;
  size_t size = EncodeDatagram(Sample(), out);
  Packet back;
  ASSERT_TRUE(DecodeDatagram(out.data(), size, back));
  EXPECT_EQ(back.source_station, "PC01");
  EXPECT_EQ(back.destination_station, "PC02");
  EXPECT_EQ(back.destination_socket, "fserv");
  EXPECT_EQ(back.source_socket, "file");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.message), back.length), kMessage);
}

TEST(DatagramTest, FieldsThatDoNotFitAreNotEncoded) {
  std::array<uint8_t, kMaxDatagram> out;
  std::vector<std::function<void(Packet&)>> spoil = {
      [](Packet& p) { p.source_station = std::string(16, 'S'); },
      [](Packet& p) { p.destination_station = std::string(16, 'D'); },
      [](Packet& p) { p.destination_socket = "ninechars"; },
      [](Packet& p) { p.length = 2261; },
  };
  for (size_t i = 0; i < spoil.size(); ++i) {
    Packet p = Sample();
    // Gives the 2261-byte case real memory behind its length; the other cases keep the sample's
    // 20, so just their own field is at fault.
    static std::vector<uint8_t> big(3000);
    p.message = big.data();
    spoil[i](p);
    EXPECT_EQ(EncodeDatagram(p, out), 0u) << "case " << i;
  }
  Packet full = Sample();
  // Eight characters fill a socket field with no NUL, which is allowed, whereas a station name
  // must leave room for one in its 16 bytes.
  full.destination_socket = "eightchr";
  std::vector<uint8_t> largest(2260, 0x5A);
  full.message = largest.data();
  full.length = largest.size();
  size_t size = EncodeDatagram(full, out);
  ASSERT_EQ(size, kMaxDatagram);
  Packet back;
  ASSERT_TRUE(DecodeDatagram(out.data(), size, back));
  EXPECT_EQ(back.destination_socket, "eightchr");
  EXPECT_EQ(back.length, 2260u);
}

struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> apply;
};

class MalformedDatagram : public ::testing::TestWithParam<Damage> {};

TEST_P(MalformedDatagram, IsNotAPacket) {
  std::array<uint8_t, kMaxDatagram> out;
  size_t size = EncodeDatagram(Sample(), out);
  std::vector<uint8_t> bytes(out.begin(), out.begin() + size);
  GetParam().apply(bytes);
  Packet p;
  EXPECT_FALSE(DecodeDatagram(bytes.data(), bytes.size(), p));
}

const Damage kDamages[] = {
    {"Empty", [](auto& b) { b.clear(); }},
    {"HeadOnly", [](auto& b) { b.resize(55); }},
    {"Magic", [](auto& b) { b[0] = 'X'; }},
    {"Version", [](auto& b) { b[4] = 2; }},
    {"LengthTooSmall", [](auto& b) { b[54] -= 1; }},
    {"LengthTooLarge", [](auto& b) { b[54] += 1; }},
    {"ExtraByte", [](auto& b) { b.push_back(0); }},
    {"LengthAboveTheLimit",
     [](auto& b) {
       // Size and length field agree here, 8 * 256 + 213 = 2261, so only the limit of 2260 can
       // refuse it.
       b.resize(56 + 2261);
       b[54] = 2261 & 0xFF;
       b[55] = 2261 >> 8;
     }},
    {"SourceStationWithoutNul", [](auto& b) { std::memset(&b[6], 'A', 16); }},
    {"DestinationStationWithoutNul", [](auto& b) { std::memset(&b[22], 'B', 16); }},
    {"EmptySourceStation", [](auto& b) { std::memset(&b[6], 0, 16); }},
    {"EmptyDestinationSocket", [](auto& b) { std::memset(&b[38], 0, 8); }},
};

INSTANTIATE_TEST_SUITE_P(Table, MalformedDatagram, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tq::tqnet
