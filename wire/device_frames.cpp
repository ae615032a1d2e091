#include "wire/device_frames.h"

namespace tq::tqnet {

bool ParseStatusInfo(const uint8_t* payload, size_t size, StatusInfo& info) {
  if (payload == nullptr || size < kStatusInfoSize) return false;
  info.state = GetWord(payload + kInfoStateOffset);
  info.tick_ms = GetWord(payload + kInfoTickOffset);
  if (info.tick_ms == 0) info.tick_ms = kDefaultTickMs;
  info.session = GetLong(payload + kInfoSessionOffset);
  info.station = FieldText(payload + kInfoStationOffset, kStationNameSize - 1);
  return true;
}

bool PutStatusInfo(Frame& frame, const StatusInfo& info) {
  std::array<uint8_t, kStatusInfoSize> bytes{};
  PutWord(&bytes[kInfoStateOffset], info.state);
  PutWord(&bytes[kInfoTickOffset], info.tick_ms);
  PutLong(&bytes[kInfoSessionOffset], info.session);
  PutField(&bytes[kInfoStationOffset], kStationNameSize, info.station, true);
  return frame.Append(bytes.data(), bytes.size());
}

void PutCommandHead(uint8_t* head, uint32_t session, uint16_t kind) {
  PutWord(head, kCommand);
  PutWord(head + 2, 0);
  PutLong(head + kFrameHeadSize + kCommandSessionOffset, session);
  PutWord(head + kFrameHeadSize + kCommandKindOffset, kind);
}

int16_t ParseCommand(const uint8_t* payload, size_t size, ParsedCommand& out) {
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
