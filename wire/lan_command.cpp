/*
 * Turns a function code and two far addresses into the bytes of a LAN command and back, and packs
 * a command's address and length into a request header and out again. Encoding and decoding both
 * follow the rows of kLanCommands, which hold the keywords, offsets and lengths. Decoding needs at
 * least as many bytes as the length that encoding returned.
 */
#include "wire/lan_command.h"

#include <cstring>
#include <string>

#include "wire/byte_order.h"

namespace tq {

namespace {

// An address must start at or after the keyword's end and finish within the length: "SendPacket:"
// has 11 characters, so p1 takes bytes 11 to 14, p2 bytes 15 to 18, and the length is 19.
constexpr bool TableFits() {
  for (const LanCommandLayout& c : kLanCommands) {
    size_t keyword = std::char_traits<char>::length(c.keyword);
    if (c.length > kLanCommandBufferSize || keyword > c.length) return false;
    if (c.p1_offset >= 0 && (c.p1_offset < int16_t(keyword) || c.p1_offset + 4 > c.length)) return false;
    if (c.p2_offset >= 0 && (c.p2_offset < int16_t(keyword) || c.p2_offset + 4 > c.length)) return false;
  }
  return true;
}

}  // namespace

const LanCommandLayout* FindLanCommand(int16_t code) {
  for (const LanCommandLayout& c : kLanCommands) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

uint16_t EncodeLanCommand(int16_t code, FarAddress p1, FarAddress p2, LanCommandBuffer& buffer) {
  static_assert(TableFits(), "every command fits its buffer, its addresses its length");
  buffer.fill(0);
  const LanCommandLayout* layout = FindLanCommand(code);
  // Code 6 ends here, with the buffer all zero.
  if (layout == nullptr) return 0;
  std::memcpy(buffer.data(), layout->keyword, std::strlen(layout->keyword));
  if (layout->p1_offset >= 0) StoreFarAddress(&buffer[layout->p1_offset], p1);
  if (layout->p2_offset >= 0) StoreFarAddress(&buffer[layout->p2_offset], p2);
  return layout->length;
}

bool DecodeLanCommand(const uint8_t* bytes, size_t count, DecodedLanCommand& out) {
  out = DecodedLanCommand{};
  if (bytes == nullptr || count > kLanCommandBufferSize) return false;
  for (const LanCommandLayout& c : kLanCommands) {
    // The length test comes first so that the comparison and the address reads stay inside count;
    // bytes beyond the command's length are ignored.
    if (count < c.length || std::memcmp(bytes, c.keyword, std::strlen(c.keyword)) != 0) continue;
    out.layout = &c;
    if (c.p1_offset >= 0) out.p1 = LoadFarAddress(bytes + c.p1_offset);
    if (c.p2_offset >= 0) out.p2 = LoadFarAddress(bytes + c.p2_offset);
    return true;
  }
  return false;
}

void BuildIoctlOutputRequest(FarAddress command, uint16_t length, DosRequest& header) {
  header.fill(0);
  header[kDosRequestCommandOffset] = kIoctlOutput;
  StoreFarAddress(&header[kDosRequestTransferOffset], command);
  PutWord(&header[kDosRequestCountOffset], length);
}

bool ReadIoctlOutputRequest(const uint8_t* request, FarAddress& command, uint16_t& length) {
  if (request == nullptr || request[kDosRequestCommandOffset] != kIoctlOutput) return false;
  command = LoadFarAddress(request + kDosRequestTransferOffset);
  length = GetWord(request + kDosRequestCountOffset);
  return true;
}

}  // namespace tq
