#include "lan/lan_call.h"

#include "platform/lan_device.h"
#include "wire/byte_order.h"

namespace tq {

FarAddress StrategyEntry{kStrategyOffset, kUnknownSegment};
FarAddress InterruptEntry{kInterruptOffset, kUnknownSegment};

namespace {

// One command at a time: LanCall is called from the main flow only.
LanCommandBuffer CommandBuffer;

// The request header of the direct path.  It is static rather than on the
// stack because every far address needs a registry window, and a stack
// object at a new depth would register a new one each time.
DosRequest Request;

int16_t DeliverThroughDevice(FarAddress command, uint16_t length) {
  const void* bytes = ResolveFar(command);
  if (bytes == nullptr) return -1;
  LanDevice& device = TheLanDevice();
  int16_t handle = device.Open(kDeviceName);
  if (handle < 0) return -1;
  if (device.IoctlWrite(handle, bytes, length) < 0) {
    // The handle is given back even so: a handle lost per failed command
    // would run the process out of them.
    device.Close(handle);
    return -1;
  }
  if (device.Close(handle) < 0) return -1;
  return 0;
}

int16_t DeliverThroughEntries(FarAddress command, uint16_t length) {
  BuildIoctlOutputRequest(command, length, Request);
  FarAddress header = FarAddressOf(Request.data());
  // Entry routines that are not there cannot leave a result: the driver is
  // not reachable, whatever the result word happens to hold.
  if (!CallFarEntry(StrategyEntry, header)) return -1;
  if (!CallFarEntry(InterruptEntry, header)) return -1;
  FarAddress result{static_cast<uint16_t>(InterruptEntry.offset - 2), InterruptEntry.segment};
  const uint8_t* word = static_cast<const uint8_t*>(ResolveFar(result));
  if (word == nullptr) return -1;
  return static_cast<int16_t>(GetWord(word));
}

}  // namespace

int16_t LanCall(int16_t code, FarAddress p1, FarAddress p2) {
  CommandBuffer.fill(0);
  if (code == kLanStatus) return ReadDriverStatus(p1);
  uint16_t length = EncodeLanCommand(code, p1, p2, CommandBuffer);
  if (length == 0) return 1;
  return DeliverLanCommand(FarAddressOf(CommandBuffer.data()), length);
}

int16_t DeliverLanCommand(FarAddress command, uint16_t length) {
  if (StrategyEntry.segment == kUnknownSegment) return DeliverThroughDevice(command, length);
  return DeliverThroughEntries(command, length);
}

int16_t ReadDriverStatus(FarAddress record) {
  uint8_t* bytes = static_cast<uint8_t*>(ResolveFar(record));
  if (bytes == nullptr) return -1;
  LanDevice& device = TheLanDevice();
  int16_t handle = device.Open(kDeviceName);
  if (handle < 0) return -1;
  // A short record would leave the segment word undefined: only a complete
  // one counts as read.
  int16_t count = device.IoctlRead(handle, bytes, kDriverStatusSize);
  if (count != static_cast<int16_t>(kDriverStatusSize)) {
    device.Close(handle);
    return -1;
  }
  if (device.Close(handle) < 0) return -1;
  uint16_t segment = GetWord(bytes + kStatusSegmentOffset);
  StrategyEntry.segment = segment;
  InterruptEntry.segment = segment;
  return 0;
}

}  // namespace tq
