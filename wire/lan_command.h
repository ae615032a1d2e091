// The LAN driver's commands as a program hands them over: a keyword with
// its colon, then 4-byte far addresses (wire/far_pointer.h) at fixed
// offsets, in a buffer of at most 32 bytes; and the MS-DOS request header
// that carries a command to the driver's entry routines.
//
// kLanCommands below is the layout of each.  Code 6 (Status) is no
// command: it reads the driver status record (wire/driver_status.h)
// through the device.
//
// The request header (22 bytes): the command code at 2 (12, IOCTL
// output), the command's far address at 14, its length (16-bit) at 18;
// every other byte zero.
#ifndef TQ_WIRE_LAN_COMMAND_H_
#define TQ_WIRE_LAN_COMMAND_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/device_frames.h"
#include "wire/far_pointer.h"

namespace tq {

// Function codes.
constexpr int16_t kLanRegisterSocket = 2;
constexpr int16_t kLanRemoveSocket = 3;
constexpr int16_t kLanSendPacket = 4;
constexpr int16_t kLanStatus = 6;
constexpr int16_t kLanStartCard = 10;
constexpr int16_t kLanStopCard = 11;
constexpr int16_t kLanMonitorReg = 13;
constexpr int16_t kLanMonitorRem = 14;

constexpr size_t kLanCommandBufferSize = 32;
using LanCommandBuffer = std::array<uint8_t, kLanCommandBufferSize>;

struct LanCommandLayout {
  int16_t code;
  const char* keyword;     // with its colon; copied without its NUL
  tqnet::CommandKind kind; // the device frames' name of the command
  int16_t p1_offset;       // -1: p1 is not carried
  int16_t p2_offset;       // -1: p2 is not carried
  uint16_t length;         // keyword and arguments
};

inline constexpr std::array<LanCommandLayout, 7> kLanCommands = {{
    // code               keyword            kind                p1  p2  length
    {kLanRegisterSocket, "RegisterSocket:", tqnet::kRegister,   15, 19, 23},  // p1 socket name, p2 routine
    {kLanRemoveSocket,   "RemoveSocket:",   tqnet::kRemove,     13, -1, 17},  // p1 socket name
    {kLanSendPacket,     "SendPacket:",     tqnet::kSend,       11, 15, 19},  // p1 PacketHeader, p2 message
    {kLanStartCard,      "StartCard:",      tqnet::kStartCard,  -1, -1, 10},
    {kLanStopCard,       "StopCard:",       tqnet::kStopCard,   -1, -1, 9},
    // Bytes 11 to 14 stay zero: the one address goes at 15.
    {kLanMonitorReg,     "MonitorReg:",     tqnet::kMonitorReg, 15, -1, 19},
    {kLanMonitorRem,     "MonitorRem:",     tqnet::kMonitorRem, -1, -1, 11},
}};

// The layout of a function code; nullptr for a code that is no command.
const LanCommandLayout* FindLanCommand(int16_t code);

// Lays the command down in `buffer` (all of it written, the rest zero);
// its length, or 0 for a code that is no command.
uint16_t EncodeLanCommand(int16_t code, FarAddress p1, FarAddress p2, LanCommandBuffer& buffer);

struct DecodedLanCommand {
  const LanCommandLayout* layout = nullptr;
  FarAddress p1;  // null where the layout carries none
  FarAddress p2;
};

// The command in `count` bytes: a keyword of the table at the start and
// at least its length of bytes, at most kLanCommandBufferSize.  The far
// addresses are read, not resolved.  False for anything else.
bool DecodeLanCommand(const uint8_t* bytes, size_t count, DecodedLanCommand& out);

// The request header.
constexpr size_t kDosRequestSize = 22;
constexpr size_t kDosRequestCommandOffset = 2;
constexpr size_t kDosRequestTransferOffset = 14;
constexpr size_t kDosRequestCountOffset = 18;
constexpr uint8_t kIoctlOutput = 12;
using DosRequest = std::array<uint8_t, kDosRequestSize>;

void BuildIoctlOutputRequest(FarAddress command, uint16_t length, DosRequest& header);
// An IOCTL output request's command address and length; false for any
// other request (or none).
bool ReadIoctlOutputRequest(const uint8_t* request, FarAddress& command, uint16_t& length);

}  // namespace tq

#endif  // TQ_WIRE_LAN_COMMAND_H_
