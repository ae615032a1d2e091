// A LAN command as LanCall built it (wire/lan_command.h), its far addresses
// resolved to what they point at: what the POSIX LAN device hands to its
// daemon or, for a packet to a peer on a sealed LAN, sends itself.
#ifndef TQ_PLATFORM_RESIDENT_COMMAND_H_
#define TQ_PLATFORM_RESIDENT_COMMAND_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/device_frames.h"
#include "wire/far_pointer.h"

namespace tq {

struct DecodedCommand {
  tqnet::CommandKind kind = tqnet::kStartCard;
  std::string socket;                // kRegister, kRemove
  FarAddress routine;                // kRegister
  const uint8_t* header = nullptr;   // kSend: 44 bytes
  const uint8_t* message = nullptr;  // kSend: header's length of bytes
  uint16_t length = 0;
};

// kAccepted, or kNotUnderstood for a command whose addresses lead nowhere
// or whose packet is longer than any station carries.
int16_t ResolveCommand(const uint8_t* bytes, size_t count, DecodedCommand& out);

// The command as a kCommand frame for the daemon (the MS-DOS path's).
bool BuildCommandFrame(const DecodedCommand& command, uint32_t session, tqnet::Frame& frame);

}  // namespace tq

#endif  // TQ_PLATFORM_RESIDENT_COMMAND_H_
