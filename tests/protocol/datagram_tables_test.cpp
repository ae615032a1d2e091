// The datagram's tables of docs/protocol.md: the head, the kinds, the
// sizes, the seal's fields, the versions and the key file, each against the
// encoder, the seal and the acceptance path.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/protocol/protocol_doc.h"
#include "tests/protocol/sample_station.h"
#include "tqnetd/operator/drop_counts.h"
#include "tqnetd/operator/echo.h"
#include "tqnetd/lan_key_file.h"
#include "wire/byte_order.h"
#include "wire/seal/datagram_seal.h"
#include "wire/seal/lan_key.h"
#include "wire/peer_epoch.h"
#include "wire/station_datagram.h"

namespace tq::protocol_doc {
namespace {

using namespace tq::tqnet;

// Holds the document's layout, kind, size, version and key file tables against what the code
// produces. The layout tests build a datagram with known contents, cut out the bytes at the offset
// and width a row gives, and compare them with the field encoded here independently, by Padded for
// names and LittleEndian for numbers. ExpectContiguous then makes sure the rows leave no gap or
// overlap. The kinds and versions tests send datagrams through SampleStation and compare the
// verdict with the row, while the key file test runs the parser at the limits the document states.
std::string Padded(const std::string& text, size_t width) {
  std::string field(width, '\0');
  field.replace(0, text.size(), text);
  return field;
}

// Takes the lowest byte first: 0x3132 in two bytes becomes 0x32, 0x31. The width may be at most 8,
// since shifting a 64-bit value by 64 or more is undefined.
std::string LittleEndian(uint64_t value, size_t width) {
  std::string bytes;
  for (size_t i = 0; i < width; ++i) bytes += char(value >> (8 * i));
  return bytes;
}

// The rows of a layout table lie one after the other from offset 0.
void ExpectContiguous(const Table& table, uint64_t end, const char* heading) {
  // The offset the next row has to have: the end of the row before it.
  uint64_t at = 0;
  for (size_t row = 0; row < table.size(); ++row) {
    const std::string offset = table.Cell(row, "Offset");
    const std::vector<double> numbers = Numbers(offset);
    // The last number in the cell is the offset, so one written as "N + 8" counts as 8 and a bare
    // "N", which has no number, as 0. That lets the seal's table, which counts from the end of the
    // datagram it seals, use the same check.
    const uint64_t relative = numbers.empty() ? 0 : uint64_t(numbers.back());
    EXPECT_EQ(relative, at) << heading << ", row " << table.Cell(row, "Field");
    // A width that is no number, such as the message's "n", counts as 0. The head's table
    // therefore ends at kDatagramHeadSize, where the message begins, whatever the message's
    // length.
    const std::optional<uint64_t> width =
        Numbers(table.Cell(row, "Width")).empty() ? std::optional<uint64_t>(0) : Integer(table.Cell(row, "Width"));
    at = relative + width.value_or(0);
  }
  EXPECT_EQ(at, end) << heading << ": the rows end elsewhere than the layout";
}

TEST(DatagramHeadTable, EachFieldLiesWhereTheEncoderPutsIt) {
  const Bytes message = {'h', 'e', 'l', 'l', 'o'};
  // Source and destination get different names, so that two swapped fields would not compare
  // equal.
  const Bytes datagram = SampleStation::Plain(kPacketDatagram, "SOURCE", "TARGET", message, "fserv");
  ASSERT_EQ(datagram.size(), kDatagramHeadSize + message.size());
  const std::string bytes(datagram.begin(), datagram.end());

  // What the encoder wrote for each field of the sample packet.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"magic", std::string(reinterpret_cast<const char*>(kDatagramMagic), sizeof kDatagramMagic)},
      {"version", std::string(1, char(kDatagramVersion))},
      {"kind", std::string(1, char(kPacketDatagram))},
      {"source station", Padded("SOURCE", kStationNameSize)},
      {"destination station", Padded("TARGET", kStationNameSize)},
      {"destination socket", Padded("fserv", kSocketNameSize)},
      {"source socket", Padded("file", kSocketNameSize)},
      {"message length", LittleEndian(message.size(), 2)},
      {"message", "hello"},
  };
  const Table table = TableUnder("The datagram head");
  ASSERT_EQ(table.size(), fields.size());
  for (size_t row = 0; row < fields.size(); ++row) {
    const auto& [name, expected] = fields[row];
    // Rows must come in the order of the list above. The checks of the Value column after the loop
    // rest on this too, as they pick their rows by number.
    ASSERT_EQ(table.Cell(row, "Field"), name);
    const uint64_t offset = Integer(table.Cell(row, "Offset")).value_or(0);
    // The message's width is its length, n.
    const uint64_t width =
        table.Cell(row, "Width") == "n" ? message.size() : Integer(table.Cell(row, "Width")).value_or(0);
    // substr throws when the offset lies past the end and silently shortens a width that does.
    // Stopping here names the field instead.
    ASSERT_LE(offset + width, bytes.size()) << name;
    EXPECT_EQ(bytes.substr(offset, width), expected) << name << " at offset " << offset;
  }
  ExpectContiguous(table, kDatagramHeadSize, "The datagram head");

  EXPECT_EQ(Quoted(table.RawCell(0, "Value")), std::vector<std::string>{"TQNT"});
  std::vector<double> magic;
  // The bytes are widened to double to compare with what Numbers reads from the cell, which gives
  // the magic both as text and as numbers.
  for (uint8_t b : kDatagramMagic) magic.push_back(b);
  EXPECT_EQ(Numbers(table.Cell(0, "Value")), magic);
  EXPECT_EQ(Numbers(table.Cell(1, "Value")), (std::vector<double>{kDatagramVersion, kSealedDatagramVersion}));
  // A range is written as its first and last value, so the cell must yield exactly 0 and the last
  // kind. Row 7, the message length, is read the same way.
  EXPECT_EQ(Numbers(table.Cell(2, "Value")), (std::vector<double>{0, kLastDatagramKind}));
  EXPECT_EQ(Numbers(table.Cell(7, "Value")), (std::vector<double>{0, kMaxMessage}));
}

TEST(DatagramKindsTable, EveryKindWithItsMessageAndWhereItIsTaken) {
  const std::vector<std::pair<uint8_t, std::string>> kinds = {
      {kPacketDatagram, "packet"},      {kEchoRequest, "echo request"}, {kEchoReply, "echo reply"},
      {kEpochRequest, "epoch request"}, {kEpochReply, "epoch reply"},   {kEpochNotice, "epoch notice"},
  };
  // The message each kind carries, as the daemon and the echo make them.
  const std::map<uint8_t, std::vector<double>> message_bytes = {
      {kPacketDatagram, {0, kMaxMessage}},       {kEchoRequest, {station::kEchoMessageSize}},
      {kEchoReply, {station::kEchoMessageSize}}, {kEpochRequest, {kEpochNonceSize}},
      {kEpochReply, {kEpochNonceSize}},          {kEpochNotice, {0}},
  };
  const Table table = TableUnder("Datagram kinds");
  // The kinds count from 0, so there is one row more than the number of the last kind. The rows
  // also index the list above, which must therefore grow along with kLastDatagramKind.
  ASSERT_EQ(table.size(), size_t{kLastDatagramKind} + 1);
  for (size_t row = 0; row < table.size(); ++row) {
    const auto& [kind, name] = kinds[row];
    EXPECT_EQ(Integer(table.Cell(row, "Kind")), kind);
    EXPECT_EQ(table.Cell(row, "Name"), name);
    EXPECT_EQ(Numbers(table.Cell(row, "Message bytes")), message_bytes.at(kind)) << name;

    // Whether a daemon without a key takes a well-formed datagram of it.
    const std::string unsealed = table.Cell(row, "On an unsealed LAN");
    ASSERT_TRUE(unsealed == "yes" || unsealed == "no") << unsealed;
    SampleStation station(false);
    Acceptance verdict;
    // A packet may have any length up to kMaxMessage and is sent with 82 bytes. The other kinds
    // have one fixed size, which is sent exactly, down to an empty message for the epoch notice,
    // so that a refusal cannot be due to the length.
    const Bytes message(size_t(message_bytes.at(kind).back() == kMaxMessage ? 82 : message_bytes.at(kind)[0]), 0x33);
    const bool taken =
        station.Take(SampleStation::Plain(kind, "PC02", "PC01", message), Address(kHostOf02, kListenPort), verdict);
    EXPECT_EQ(taken, unsealed == "yes") << name << ": " << verdict.detail;
    if (!taken) {
      // Without a key, a kind that belongs to sealed LANs is dropped as malformed, even though the
      // datagram itself is well formed.
      EXPECT_EQ(verdict.why, DropKind::kMalformed);
    }
    // On a sealed LAN every kind is taken by the daemon.
    SampleStation sealed(true);
    const Bytes plain = SampleStation::Plain(kind, "PC02", "PC01", message);
    EXPECT_TRUE(sealed.Take(sealed.Sealed(plain, sealed.FromPeer()), Address(kHostOf02, kListenPort), verdict))
        << name << ": " << verdict.detail;
  }
  // A kind past the last is no kind.
  Bytes beyond = SampleStation::Plain(kEchoRequest, "PC02", "PC01", Bytes(8, 0));
  // The datagram was a valid echo request until this byte changed, so the decoder has nothing but
  // the kind to refuse.
  beyond[kDatagramKindOffset] = kLastDatagramKind + 1;
  Packet packet;
  EXPECT_FALSE(DecodeDatagram(beyond.data(), beyond.size(), packet));
}

TEST(SizesTable, EverySizeIsTheCodes) {
  const std::map<std::string, size_t> sizes = {
      {"datagram head", kDatagramHeadSize},
      {"largest message", kMaxMessage},
      {"largest unsealed datagram", kMaxDatagram},
      {"seal", kSealSize},
      {"largest sealed datagram", kMaxSealedDatagram},
  };
  const Table table = TableUnder("Sizes");
  ASSERT_EQ(table.size(), sizes.size());
  for (size_t row = 0; row < table.size(); ++row) {
    const std::string name = table.Cell(row, "Size");
    // Rows are looked up by name and may stand in any order. An unknown name stops here, before
    // at() would throw.
    ASSERT_EQ(sizes.count(name), 1u) << name;
    EXPECT_EQ(Integer(table.Cell(row, "Bytes")), sizes.at(name)) << name;
  }
}

TEST(SealTable, EachFieldLiesWhereTheSealPutsItAndTheMacIsPlainHmacSha256) {
  SampleStation station(true);
  const Bytes plain = SampleStation::Plain(kPacketDatagram, "PC02", "PC01", Bytes(40, 0x5A));
  // No byte value occurs twice among these fields, so a field in the wrong place or in the wrong
  // byte order cannot match by chance. The datagram is only taken apart and never handed to Take,
  // so the epochs, counter and ports need not suit the station.
  const SealFields fields{0x0102030405060708, 0x1112131415161718, 0x2122232425262728, 0x3132, 0x4142};
  const Bytes sealed = station.Sealed(plain, fields);
  ASSERT_EQ(sealed.size(), plain.size() + kSealSize);
  const std::string bytes(sealed.begin(), sealed.end());
  // This is the N of the document's table: the seal begins where the plain datagram ends.
  const size_t n = plain.size();

  // The MAC as any HMAC-SHA256 makes it, over everything before it.
  std::array<uint8_t, 32> mac{};
  unsigned mac_size = 0;
  // The MAC is computed here straight from OpenSSL, not by the seal's own code. Its input is the
  // whole datagram and the seal's fields up to the MAC, with the version byte as Sealed left it.
  HMAC(EVP_sha256(), station.key.data(), int(station.key.size()), sealed.data(), n + kSealMacOffset, mac.data(),
       &mac_size);
  ASSERT_EQ(mac_size, kMacSize);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"receiver epoch", LittleEndian(fields.to_epoch, 8)}, {"sender epoch", LittleEndian(fields.from_epoch, 8)},
      {"counter", LittleEndian(fields.counter, 8)},         {"destination port", LittleEndian(fields.to_port, 2)},
      {"source port", LittleEndian(fields.from_port, 2)},   {"MAC", std::string(mac.begin(), mac.end())},
  };
  const Table table = TableUnder("The seal's fields");
  ASSERT_EQ(table.size(), expected.size());
  for (size_t row = 0; row < table.size(); ++row) {
    const auto& [name, field] = expected[row];
    ASSERT_EQ(table.Cell(row, "Field"), name);
    const std::string offset = table.Cell(row, "Offset");
    // A search from the back that may start no later than position 0 can match only at the
    // beginning, so this asks whether the cell starts with N.
    ASSERT_EQ(offset.rfind("N", 0), 0u) << "a seal's offset counts from N: " << offset;
    const std::vector<double> numbers = Numbers(offset);
    const size_t relative = numbers.empty() ? 0 : size_t(numbers.back());
    const size_t width = size_t(Integer(table.Cell(row, "Width")).value_or(0));
    EXPECT_EQ(bytes.substr(n + relative, width), field) << name;
  }
  ExpectContiguous(table, kSealSize, "The seal's fields");
  // "of the bytes 0 to N + 27": everything before the MAC.
  EXPECT_EQ(Numbers(table.Cell(5, "Value")), (std::vector<double>{0, kSealMacOffset - 1}));
  // The version byte under the MAC is the sealed version.
  EXPECT_EQ(sealed[kDatagramVersionOffset], kSealedDatagramVersion);
}

TEST(VersionsTable, EachVersionIsTakenOrDroppedAsTheTableSays) {
  const Table table = TableUnder("Versions");
  ASSERT_EQ(table.size(), 4u);
  for (size_t row = 0; row < table.size(); ++row) {
    const uint8_t version = uint8_t(Integer(table.Cell(row, "Version")).value_or(0));
    // The versions run from 1 to 4 in row order; a cell that is no number reads as 0 and fails.
    EXPECT_EQ(version, row + 1);
    const std::vector<std::string> drop = Quoted(table.RawCell(row, "The datagram"));
    SampleStation sealed(true);
    SampleStation plain(false);
    Acceptance verdict;
    const Bytes datagram = SampleStation::Plain(kPacketDatagram, "PC02", "PC01", Bytes(82, 1));
    // A row that quotes no kind of drop describes a version that is taken. Such a version must be
    // one of the two the code knows, and it goes to the station of the matching sort.
    if (drop.empty()) {
      // A version either LAN takes: the unsealed one or the sealed one.
      ASSERT_TRUE(version == kDatagramVersion || version == kSealedDatagramVersion) << int(version);
      if (version == kDatagramVersion) {
        EXPECT_TRUE(plain.Take(datagram, Address(kHostOf02, kListenPort), verdict)) << verdict.detail;
      } else {
        EXPECT_TRUE(sealed.Take(sealed.Sealed(datagram, sealed.FromPeer()), Address(kHostOf02, kListenPort), verdict))
            << verdict.detail;
      }
      continue;
    }
    // An older seal: the head of a sealed datagram under that version.
    Bytes older = sealed.Sealed(datagram, sealed.FromPeer());
    // The MAC covers this byte and no longer holds once it is changed. That the datagram is
    // dropped would prove little, so the kind it is dropped as is compared with the row.
    older[kDatagramVersionOffset] = version;
    EXPECT_FALSE(sealed.Take(older, Address(kHostOf02, kListenPort), verdict));
    EXPECT_EQ(drop, std::vector<std::string>{station::DropWords(verdict.why)}) << "version " << int(version);
  }
}

TEST(KeyFileTable, TheBoundsAreTheParsersAndTheExampleKeyIsItsBytes) {
  const Table table = TableUnder("The key file");
  ASSERT_EQ(table.size(), 3u);
  std::map<std::string, uint64_t> rules;
  for (size_t row = 0; row < table.size(); ++row) {
    rules[table.Cell(row, "Rule")] = Integer(table.Cell(row, "Value")).value_or(0);
  }
  // Two rows with the same rule would fall together in the map, so its size is checked as well as
  // the table's.
  ASSERT_EQ(rules.size(), 3u);
  const uint64_t fewest = rules["fewest hexadecimal digits"];
  const uint64_t most = rules["most hexadecimal digits"];
  // A byte of the key is two hexadecimal digits.
  EXPECT_EQ(fewest, 2 * kMinKeyBytes);
  EXPECT_EQ(most, 2 * kMaxKeyBytes);
  EXPECT_EQ(rules["largest file"], station::kMaxKeyFileSize);
  LanKey key;
  // Steps of two keep the number of digits even. Each text then stands for whole bytes, and its
  // length is the one thing that can get it refused.
  for (uint64_t digits : {fewest - 2, fewest, most, most + 2}) {
    const std::string text(digits, 'a');
    EXPECT_EQ(key.Parse(text.data(), text.size()), digits >= fewest && digits <= most) << digits << " digits";
  }
  // Blanks and line ends anywhere are no part of the key.
  const std::string spaced = std::string(32, 'b') + " \t\r\n" + std::string(32, 'b');
  EXPECT_TRUE(key.Parse(spaced.data(), spaced.size()));

  const std::vector<std::string> block = IndentedBlock("The key file");
  ASSERT_EQ(block.size(), 1u);
  // The same LanKey has just parsed another 32-byte key. The size checked next is right only if
  // Parse replaces the old key and does not add to it.
  ASSERT_TRUE(key.Parse(block[0].data(), block[0].size()));
  ASSERT_EQ(key.size(), 32u);
  // The document's example key is the bytes 0 to 31 in order, so a swapped pair of digits or a
  // byte out of place shows up at its index.
  for (size_t i = 0; i < key.size(); ++i) EXPECT_EQ(key.data()[i], i) << "byte " << i;
}

}  // namespace
}  // namespace tq::protocol_doc
