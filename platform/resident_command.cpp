/*
 * Decodes the bytes of a LAN command into a DecodedCommand and packs such a command into a frame
 * for the daemon. ResolveCommand checks the addresses and the message length. It keeps only
 * pointers to header and message, so the memory behind them must stay unchanged until the frame is
 * built or the packet sent.
 */
#include "platform/resident_command.h"

#include <array>
#include <cstring>

#include "platform/far_address.h"
#include "wire/lan_command.h"

namespace tq {
namespace {

using namespace tqnet;

// A socket name behind a far address: up to its NUL, at most 8 bytes.
bool ReadSocketName(FarAddress address, std::string& name) {
  const uint8_t* p = static_cast<const uint8_t*>(ResolveFar(address));
  if (p == nullptr) return false;
  name = FieldText(p, kSocketNameSize);
  return !name.empty();
}

}  // namespace

int16_t ResolveCommand(const uint8_t* bytes, size_t count, DecodedCommand& out) {
  DecodedLanCommand decoded;
  if (!DecodeLanCommand(bytes, count, decoded)) return kNotUnderstood;
  out.kind = decoded.layout->kind;
  switch (out.kind) {
    case kRegister:
      if (!ReadSocketName(decoded.p1, out.socket)) return kNotUnderstood;
      out.routine = decoded.p2;
      if (out.routine.IsNull()) return kNotUnderstood;
      return kAccepted;
    case kRemove:
      return ReadSocketName(decoded.p1, out.socket) ? kAccepted : kNotUnderstood;
    case kSend: {
      out.header = static_cast<const uint8_t*>(ResolveFar(decoded.p1));
      if (out.header == nullptr) return kNotUnderstood;
      out.length = GetWord(out.header + kHeaderLengthOffset);
      if (out.length > kMaxMessage) return kNotUnderstood;
      // With length 0 the second address is not looked at, so an empty message may come with an
      // address that leads nowhere.
      if (out.length > 0) {
        out.message = static_cast<const uint8_t*>(ResolveFar(decoded.p2));
        if (out.message == nullptr) return kNotUnderstood;
      }
      return kAccepted;
    }
    default:
      return kAccepted;
  }
}

bool BuildCommandFrame(const DecodedCommand& c, uint32_t session, Frame& frame) {
  PutCommandHead(frame.bytes.data(), session, c.kind);
  frame.size = kCommandHeadSize;
  bool ok = true;
  if (c.kind == kRegister || c.kind == kRemove) {
    // A shorter name is padded with zeros to the full field. The copy has no check of its own: the
    // name must not exceed kSocketNameSize bytes.
    std::array<uint8_t, kSocketNameSize> name{};
    std::memcpy(name.data(), c.socket.data(), c.socket.size());
    ok = ok && frame.Append(name.data(), name.size());
  } else if (c.kind == kSend) {
    ok = ok && frame.Append(c.header, kPacketHeaderSize) && frame.Append(c.message, c.length);
  }
  return ok;
}

}  // namespace tq
