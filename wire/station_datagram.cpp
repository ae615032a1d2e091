/*
 * Converts between a Packet and its flat byte layout, both directions sharing one set of offsets.
 * Encoding copies the message into the caller's buffer; decoding leaves it in place, so a decoded
 * Packet's message is usable only while the received bytes live. No state is kept between calls.
 */
#include "wire/station_datagram.h"

#include <cstring>

#include "wire/byte_order.h"

namespace tq::tqnet {
namespace {

constexpr uint8_t kMagic[4] = {'T', 'Q', 'N', 'T'};
constexpr size_t kSourceStation = 6;
constexpr size_t kDestinationStation = 22;
constexpr size_t kDestinationSocket = 38;
constexpr size_t kSourceSocket = 46;
constexpr size_t kLength = 54;

// A station field must hold its NUL: a name that fills all 16 bytes is not
// one this daemon would send.
bool StationField(const uint8_t* field, std::string& name) {
  if (std::memchr(field, 0, kStationNameSize) == nullptr) return false;
  name = FieldText(field, kStationNameSize);
  return !name.empty();
}

}  // namespace

size_t EncodeDatagram(const Packet& p, std::array<uint8_t, kMaxDatagram>& out) {
  // A null message is accepted only with length 0. The 0 returned on failure is unambiguous, since
  // even an empty message yields 56.
  if (p.length > kMaxMessage || (p.length > 0 && p.message == nullptr)) return 0;
  out.fill(0);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  out[4] = kDatagramVersion;
  if (p.kind > kLastDatagramKind) return 0;
  out[5] = p.kind;
  if (!PutField(&out[kSourceStation], kStationNameSize, p.source_station, true) ||
      !PutField(&out[kDestinationStation], kStationNameSize, p.destination_station, true) ||
      !PutField(&out[kDestinationSocket], kSocketNameSize, p.destination_socket, false) ||
      !PutField(&out[kSourceSocket], kSocketNameSize, p.source_socket, false)) {
    return 0;
  }
  PutWord(&out[kLength], static_cast<uint16_t>(p.length));
  if (p.length > 0) std::memcpy(&out[kDatagramHeadSize], p.message, p.length);
  return kDatagramHeadSize + p.length;
}

bool DecodeDatagram(const uint8_t* bytes, size_t size, Packet& p) {
  if (size < kDatagramHeadSize || size > kMaxDatagram) return false;
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0 || bytes[4] != kDatagramVersion) return false;
  size_t length = GetWord(bytes + kLength);
  // The size must match exactly: a length field of 4 passes only with 60 bytes, which keeps the
  // message span inside what was received.
  if (length > kMaxMessage || size != kDatagramHeadSize + length) return false;
  if (!StationField(bytes + kSourceStation, p.source_station) ||
      !StationField(bytes + kDestinationStation, p.destination_station)) {
    return false;
  }
  p.destination_socket = FieldText(bytes + kDestinationSocket, kSocketNameSize);
  p.source_socket = FieldText(bytes + kSourceSocket, kSocketNameSize);
  p.kind = bytes[5];
  // The names and kind are already stored by now, so a false return can leave p partly
  // overwritten; message and length are set only on success.
  if (p.kind > kLastDatagramKind || (p.kind == kPacketDatagram && p.destination_socket.empty())) return false;
  p.message = bytes + kDatagramHeadSize;
  p.length = length;
  return true;
}

}  // namespace tq::tqnet
