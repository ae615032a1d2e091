/*
 * Builds and reads the payloads of the device protocol: the driver status, the sealing part of a
 * hello reply, and commands. Each parser checks the payload's size before it reads the fields, and
 * each pair of writer and reader shares one set of offsets. PutSessionSealing depends on
 * PutStatusInfo having filled the frame first, while ParseStatusInfo and ParseSessionSealing can
 * both be run on the same hello reply payload.
 */
#include "wire/device_frames.h"

namespace tq::tqnet {

bool ParseStatusInfo(const uint8_t* payload, size_t size, StatusInfo& info) {
  if (payload == nullptr || size < kStatusInfoSize) return false;
  info.state = GetWord(payload + kInfoStateOffset);
  info.tick_ms = GetWord(payload + kInfoTickOffset);
  if (info.tick_ms == 0 || info.tick_ms > kMaxTickMs) info.tick_ms = kDefaultTickMs;
  info.session = GetLong(payload + kInfoSessionOffset);
  // Reads at most 15 bytes, so the name ends there even when the field's last byte is not NUL.
  info.station = FieldText(payload + kInfoStationOffset, kStationNameSize - 1);
  return true;
}

bool PutStatusInfo(Frame& frame, const StatusInfo& info) {
  std::array<uint8_t, kStatusInfoSize> bytes{};
  PutWord(&bytes[kInfoStateOffset], info.state);
  PutWord(&bytes[kInfoTickOffset], info.tick_ms);
  PutLong(&bytes[kInfoSessionOffset], info.session);
  // A name of 16 characters has no room for its NUL; PutField then leaves the zeros and the frame
  // is still sent off with an empty name.
  PutField(&bytes[kInfoStationOffset], kStationNameSize, info.station, true);
  return frame.Append(bytes.data(), bytes.size());
}

bool PutSessionSealing(Frame& frame, const SessionSealing& sealing) {
  // The frame must be exactly 28 bytes long, head and StatusInfo, so that p stands at payload
  // offset 24. The bare offsets below count from there: p + 66 is payload offset 90.
  if (frame.size != kFrameHeadSize + kStatusInfoSize || sealing.key_size == 0 ||
      sealing.key_size > kSealingKeySize || sealing.peer_count > kMaxSessionPeers) {
    return false;
  }
  uint8_t* p = frame.bytes.data() + frame.size;
  // The fixed part takes 92 bytes and each peer 36, so two peers make 164.
  const size_t size = kSealingPeersOffset - kSealingOffset + sealing.peer_count * kSealingPeerSize;
  if (size > frame.bytes.size() - frame.size) return false;
  std::memset(p, 0, size);
  PutWord(p, static_cast<uint16_t>(sealing.key_size));
  std::memcpy(p + 2, sealing.key.data(), sealing.key_size);
  PutLong(p + 66, sealing.drop_ppb);
  PutLong(p + 70, sealing.duplicate_ppb);
  PutLong(p + 74, sealing.delay_ms);
  PutLong(p + 78, sealing.jitter_ms);
  PutQuad(p + 82, sealing.seed);
  PutWord(p + 90, static_cast<uint16_t>(sealing.peer_count));  // payload offset 114
  for (size_t i = 0; i < sealing.peer_count; ++i) {
    const SessionPeer& peer = sealing.peers[i];
    uint8_t* q = p + (kSealingPeersOffset - kSealingOffset) + i * kSealingPeerSize;
    if (!PutField(q, kStationNameSize, peer.name, true)) return false;
    PutWord(q + 16, peer.family);
    PutWord(q + 18, peer.port);
    std::memcpy(q + 20, peer.address.data(), peer.address.size());
  }
  // The size grows only after the last peer is written, so a name that does not fit leaves the
  // frame as long as it was.
  frame.size += size;
  return true;
}

bool ParseSessionSealing(const uint8_t* payload, size_t size, SessionSealing& sealing) {
  // A hello reply with only its StatusInfo has 24 bytes and ends here, with sealing untouched.
  if (payload == nullptr || size < kSealingPeersOffset) return false;
  const uint8_t* p = payload + kSealingOffset;
  sealing.key_size = GetWord(p);
  sealing.peer_count = GetWord(p + 90);
  // The size must match the peer count exactly, 188 bytes for two peers. Together with the limit
  // on the count this keeps the loop below inside both the payload and the peers array.
  if (sealing.key_size == 0 || sealing.key_size > kSealingKeySize ||
      sealing.peer_count > kMaxSessionPeers ||
      size != kSealingPeersOffset + sealing.peer_count * kSealingPeerSize) {
    sealing.key_size = 0;
    sealing.peer_count = 0;
    return false;
  }
  // Copies the whole field with its padding; key_size tells how many bytes belong to the key.
  std::memcpy(sealing.key.data(), p + 2, kSealingKeySize);
  sealing.drop_ppb = GetLong(p + 66);
  sealing.duplicate_ppb = GetLong(p + 70);
  sealing.delay_ms = GetLong(p + 74);
  sealing.jitter_ms = GetLong(p + 78);
  sealing.seed = GetQuad(p + 82);
  for (size_t i = 0; i < sealing.peer_count; ++i) {
    const uint8_t* q = payload + kSealingPeersOffset + i * kSealingPeerSize;
    SessionPeer& peer = sealing.peers[i];
    // FieldText would accept a full field without a NUL, so the terminator is checked for here.
    if (std::memchr(q, 0, kStationNameSize) == nullptr) return false;
    peer.name = FieldText(q, kStationNameSize);
    peer.family = static_cast<uint8_t>(GetWord(q + 16));
    peer.port = GetWord(q + 18);
    std::memcpy(peer.address.data(), q + 20, peer.address.size());
    if (peer.name.empty() || (peer.family != 4 && peer.family != 6)) return false;
  }
  return true;
}

// Fills ten bytes: type at 0, zeros at 2, session at 4 and kind at 8. The caller provides room for
// kCommandHeadSize and puts the arguments right after.
void PutCommandHead(uint8_t* head, uint32_t session, uint16_t kind) {
  PutWord(head, kCommand);
  PutWord(head + 2, 0);
  PutLong(head + kFrameHeadSize + kCommandSessionOffset, session);
  PutWord(head + kFrameHeadSize + kCommandKindOffset, kind);
}

int16_t ParseCommand(const uint8_t* payload, size_t size, ParsedCommand& out) {
  // Cleared first, so nothing of an earlier command remains; session and kind are then set even
  // when the arguments are refused.
  out = ParsedCommand{};
  if (payload == nullptr || size < kCommandArgumentOffset) return kNotUnderstood;
  out.session = GetLong(payload + kCommandSessionOffset);
  out.kind = GetWord(payload + kCommandKindOffset);
  const uint8_t* argument = payload + kCommandArgumentOffset;
  size_t rest = size - kCommandArgumentOffset;
  switch (out.kind) {
    case kRegister:
    case kRemove:
      if (rest != kSocketNameSize) return kNotUnderstood;
      out.socket = FieldText(argument, kSocketNameSize);
      return out.socket.empty() ? kNotUnderstood : kAccepted;
    case kSend: {
      if (rest < kPacketHeaderSize) return kNotUnderstood;
      size_t length = GetWord(argument + kHeaderLengthOffset);
      // The header's length has to agree with what arrived: a 10-byte message needs a rest of 54,
      // and 53 or 55 is refused. Without this the message could reach past the payload.
      if (length > kMaxMessage || rest != kPacketHeaderSize + length) return kNotUnderstood;
      if (argument[kHeaderDestSocketOffset] == 0) return kNotUnderstood;  // no destination socket
      out.header = argument;
      out.message = argument + kPacketHeaderSize;
      out.length = length;
      return kAccepted;
    }
    case kStartCard:
    case kStopCard:
    case kMonitorReg:
    case kMonitorRem:
      return rest == 0 ? kAccepted : kNotUnderstood;
    default:
      return kNotUnderstood;
  }
}

}  // namespace tq::tqnet
