#include "lan/lan_call.h"

#include <array>
#include <cstring>

#include "platform/lan_device.h"

namespace tq {

FarAddress StrategyEntry{kStrategyOffset, kUnknownSegment};
FarAddress InterruptEntry{kInterruptOffset, kUnknownSegment};

namespace {

constexpr size_t kCommandBufferSize = 32;
constexpr size_t kRequestHeaderSize = 22;
constexpr size_t kRequestCommandOffset = 2;
constexpr size_t kRequestTransferOffset = 14;
constexpr size_t kRequestCountOffset = 18;
constexpr uint8_t kIoctlOutput = 12;

// One command at a time: LanCall is called from the main flow only.
std::array<uint8_t, kCommandBufferSize> CommandBuffer;

// The request header of the direct path.  It is static rather than on the
// stack because every far address needs a registry window, and a stack
// object at a new depth would register a new one each time.
std::array<uint8_t, kRequestHeaderSize> RequestHeader;

struct CommandLayout {
  int16_t code;
  const char* keyword;  // copied without its NUL
  int16_t p1_offset;    // -1: p1 is not carried
  int16_t p2_offset;    // -1: p2 is not carried
  uint16_t length;
};

constexpr CommandLayout kCommands[] = {
    {kLanRegisterSocket, "RegisterSocket:", 15, 19, 23},
    {kLanRemoveSocket, "RemoveSocket:", 13, -1, 17},
    {kLanSendPacket, "SendPacket:", 11, 15, 19},
    {kLanStartCard, "StartCard:", -1, -1, 10},
    {kLanStopCard, "StopCard:", -1, -1, 9},
    // Bytes 11 to 14 stay zero: the one address goes at 15.
    {kLanMonitorReg, "MonitorReg:", 15, -1, 19},
    {kLanMonitorRem, "MonitorRem:", -1, -1, 11},
};

const CommandLayout* FindCommand(int16_t code) {
  for (const CommandLayout& c : kCommands) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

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
  RequestHeader.fill(0);
  RequestHeader[kRequestCommandOffset] = kIoctlOutput;
  StoreFarAddress(&RequestHeader[kRequestTransferOffset], command);
  RequestHeader[kRequestCountOffset] = static_cast<uint8_t>(length);
  RequestHeader[kRequestCountOffset + 1] = static_cast<uint8_t>(length >> 8);
  FarAddress header = FarAddressOf(RequestHeader.data());
  // Entry routines that are not there cannot leave a result: the driver is
  // not reachable, whatever the result word happens to hold.
  if (!CallFarEntry(StrategyEntry, header)) return -1;
  if (!CallFarEntry(InterruptEntry, header)) return -1;
  FarAddress result{static_cast<uint16_t>(InterruptEntry.offset - 2), InterruptEntry.segment};
  const uint8_t* word = static_cast<const uint8_t*>(ResolveFar(result));
  if (word == nullptr) return -1;
  return static_cast<int16_t>(word[0] | (word[1] << 8));
}

}  // namespace

int16_t LanCall(int16_t code, FarAddress p1, FarAddress p2) {
  CommandBuffer.fill(0);
  if (code == kLanStatus) return ReadDriverStatus(p1);
  const CommandLayout* layout = FindCommand(code);
  if (layout == nullptr) return 1;
  std::memcpy(CommandBuffer.data(), layout->keyword, std::strlen(layout->keyword));
  if (layout->p1_offset >= 0) StoreFarAddress(&CommandBuffer[layout->p1_offset], p1);
  if (layout->p2_offset >= 0) StoreFarAddress(&CommandBuffer[layout->p2_offset], p2);
  return DeliverLanCommand(FarAddressOf(CommandBuffer.data()), layout->length);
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
  uint16_t segment = static_cast<uint16_t>(bytes[kStatusSegmentOffset] |
                                           (bytes[kStatusSegmentOffset + 1] << 8));
  StrategyEntry.segment = segment;
  InterruptEntry.segment = segment;
  return 0;
}

}  // namespace tq
