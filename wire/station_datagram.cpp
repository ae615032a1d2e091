/*
 * Converts between a Packet and its fixed head plus message. EncodeDatagram fills a caller's
 * buffer and returns the size, or 0 when the packet cannot be encoded; DecodeDatagram checks size,
 * magic, version and length before it reads the names, and may leave the Packet partly filled when
 * it returns false. A decoded message is not copied, so it is valid only as long as the received
 * bytes are.
 */
#include "wire/station_datagram.h"

#include <cstring>

#include "wire/byte_order.h"

namespace tq::tqnet {
namespace {

// A station field must hold its NUL: a name that fills all 16 bytes is not
// one this daemon would send.
bool StationField(const uint8_t* field, std::string& name) {
  if (std::memchr(field, 0, kStationNameSize) == nullptr) return false;
  name = FieldText(field, kStationNameSize);
  return !name.empty();
}

}  // namespace

size_t EncodeDatagram(const Packet& p, std::array<uint8_t, kMaxDatagram>& out) {
  if (p.length > kMaxMessage || (p.length > 0 && p.message == nullptr)) return 0;
  // Clears what an earlier datagram left in the buffer, so bytes that no field writes go out as
  // zero.
  out.fill(0);
  std::memcpy(&out[kDatagramMagicOffset], kDatagramMagic, sizeof kDatagramMagic);
  out[kDatagramVersionOffset] = kDatagramVersion;
  if (p.kind > kLastDatagramKind) return 0;
  out[kDatagramKindOffset] = p.kind;
  if (!PutField(&out[kDatagramSourceStationOffset], kStationNameSize, p.source_station, true) ||
      !PutField(&out[kDatagramDestinationStationOffset], kStationNameSize, p.destination_station, true) ||
      !PutField(&out[kDatagramDestinationSocketOffset], kSocketNameSize, p.destination_socket, false) ||
      !PutField(&out[kDatagramSourceSocketOffset], kSocketNameSize, p.source_socket, false)) {
    return 0;
  }
  PutWord(&out[kDatagramLengthOffset], static_cast<uint16_t>(p.length));
  if (p.length > 0) std::memcpy(&out[kDatagramHeadSize], p.message, p.length);
  return kDatagramHeadSize + p.length;
}

bool DecodeDatagram(const uint8_t* bytes, size_t size, Packet& p) {
  if (size < kDatagramHeadSize || size > kMaxDatagram) return false;
  if (std::memcmp(bytes + kDatagramMagicOffset, kDatagramMagic, sizeof kDatagramMagic) != 0 ||
      bytes[kDatagramVersionOffset] != kDatagramVersion) {
    return false;
  }
  size_t length = GetWord(bytes + kDatagramLengthOffset);
  // The size must match exactly: length 10 needs 66 bytes, and 65 or 67 are refused.
  if (length > kMaxMessage || size != kDatagramHeadSize + length) return false;
  if (!StationField(bytes + kDatagramSourceStationOffset, p.source_station) ||
      !StationField(bytes + kDatagramDestinationStationOffset, p.destination_station)) {
    return false;
  }
  p.destination_socket = FieldText(bytes + kDatagramDestinationSocketOffset, kSocketNameSize);
  p.source_socket = FieldText(bytes + kDatagramSourceSocketOffset, kSocketNameSize);
  p.kind = bytes[kDatagramKindOffset];
  // Only a packet must name its destination socket; the other kinds may leave it empty.
  if (p.kind > kLastDatagramKind || (p.kind == kPacketDatagram && p.destination_socket.empty())) return false;
  p.message = bytes + kDatagramHeadSize;
  p.length = length;
  return true;
}

}  // namespace tq::tqnet
