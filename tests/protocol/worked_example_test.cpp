// docs/protocol.md's worked example: the bytes of its hex dump are what the
// encoder and the seal make of the example's list request, and its MAC is
// any HMAC-SHA256's of them under the example key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/protocol/protocol_doc.h"
#include "wire/byte_order.h"
#include "wire/seal/datagram_seal.h"
#include "wire/file_service_message.h"
#include "wire/seal/lan_key.h"
#include "wire/station_datagram.h"

namespace tq::protocol_doc {
namespace {

using Bytes = std::vector<uint8_t>;

// Sixteen bytes a line behind a hex offset of at least four digits, the layout Undump reads, so
// that a failing comparison prints a dump that can be set against the document's. The second line
// starts with 0010.
std::string Dump(const Bytes& bytes) {
  std::string text;
  for (size_t line = 0; line < bytes.size(); line += 16) {
    char offset[24];
    std::snprintf(offset, sizeof offset, "%04zx ", line);
    text += offset;
    for (size_t i = line; i < bytes.size() && i < line + 16; ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, " %02x", bytes[i]);
      text += byte;
    }
    text += '\n';
  }
  return text;
}

// The text with its line ends and runs of blanks as single blanks.
std::string OneLine(const std::string& text) {
  std::string line;
  for (char c : text) {
    const char blank = (c == '\n' || c == ' ') ? ' ' : c;
    // Only a blank after a blank is dropped: a line end followed by an indent shrinks to one
    // blank, and a phrase wrapped in the document can be found as one string.
    if (blank == ' ' && !line.empty() && line.back() == ' ') continue;
    line += blank;
  }
  return line;
}

// The dump's lines ("0000  54 51 ...") as bytes; a line whose offset is not
// where the bytes before it end fails.
Bytes Undump(const std::vector<std::string>& lines) {
  Bytes bytes;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string offset;
    in >> offset;
    // A line that starts at 0010 needs exactly 16 bytes before it. An offset or byte that does not
    // start as a hex number makes stoul throw, which ends the test as a failure.
    EXPECT_EQ(std::stoul(offset, nullptr, 16), bytes.size()) << line;
    for (std::string byte; in >> byte;) bytes.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
  }
  return bytes;
}

TEST(WorkedExample, TheDumpIsTheSealedListRequestTheCodeMakes) {
  const std::vector<std::string> key_block = IndentedBlock("The key file");
  ASSERT_EQ(key_block.size(), 1u);
  tqnet::LanKey key;
  ASSERT_TRUE(key.Parse(key_block[0].data(), key_block[0].size()));

  const std::string pattern = "/srv/tq/pc01\\MLBOXFIL.*";
  // Head fields not set below stay 0, and the copied pattern brings no closing zero of its own.
  Bytes request(kMessageHeadSize, 0);
  PutWord(&request[kMsgCommandOffset], kCommandListDirectory);
  PutWord(&request[kMsgCountOffset], kListBatchEntries);
  PutLong(&request[kMsgPositionOffset], 0);
  std::copy(pattern.begin(), pattern.end(), request.begin() + kMsgNameOffset);
  PutWord(&request[kMsgFlagsOffset], kListAttributeMask);

  tqnet::Packet packet;
  packet.source_station = "PC02";
  packet.destination_station = "PC01";
  packet.destination_socket = kServiceSocket;
  packet.source_socket = kFileSocket;
  packet.message = request.data();
  packet.length = request.size();
  std::array<uint8_t, tqnet::kMaxDatagram> plain{};
  const size_t n = tqnet::EncodeDatagram(packet, plain);
  ASSERT_EQ(n, tqnet::kDatagramHeadSize + kMessageHeadSize);

  // Fixed epochs, counter and ports make the sealed bytes repeatable. 47101 belongs to PC01 and
  // 47102 to PC02, the sender; the epochs and ports are spelled out again as text in the figures
  // at the end and have to change together with these.
  const tqnet::SealFields fields{0x1122334455667788, 0x0123456789ABCDEF, 1700000000000001, 47101, 47102};
  tqnet::DatagramSeal seal(key);
  tqnet::SealedDatagram out{};
  const size_t size = seal.Seal(plain.data(), n, fields, out);
  ASSERT_EQ(size, n + tqnet::kSealSize);
  const Bytes sealed(out.begin(), out.begin() + size);

  const Bytes documented = Undump(IndentedBlock("A worked example"));
  EXPECT_EQ(documented, sealed) << "the dump the code makes:\n" << Dump(sealed);

  std::array<uint8_t, 32> mac{};
  unsigned mac_size = 0;
  // The MAC covers the n plain bytes and the seal's fields ahead of it, and is computed here
  // without DatagramSeal. Comparing it with everything from the MAC's offset to the end also shows
  // that it is 32 bytes long and comes last.
  HMAC(EVP_sha256(), key.data(), int(key.size()), sealed.data(), n + tqnet::kSealMacOffset, mac.data(), &mac_size);
  EXPECT_EQ(Bytes(mac.begin(), mac.end()),
            Bytes(sealed.begin() + std::ptrdiff_t(n + tqnet::kSealMacOffset), sealed.end()));

  // The figures the text gives with it.
  const std::string text = OneLine(Section("A worked example"));
  // The semicolon after N keeps a longer number that begins with the same digits from matching.
  for (const std::string& figure :
       std::vector<std::string>{"N = " + std::to_string(n) + ";", std::to_string(size) + " bytes",
                                "port 47102 of `PC02`", "port 47101 of `PC01`", "epoch is 0x1122334455667788",
                                "own 0x0123456789ABCDEF", "counter " + std::to_string(fields.counter)}) {
    EXPECT_NE(text.find(figure), std::string::npos) << "the example's text does not say \"" << figure << "\"";
  }
}

}  // namespace
}  // namespace tq::protocol_doc
