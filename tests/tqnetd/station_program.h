// A program of a station as the daemon tests drive it: its own device, and
// the LanCall library pointed at it.
#ifndef TQ_TESTS_TQNETD_STATION_PROGRAM_H_
#define TQ_TESTS_TQNETD_STATION_PROGRAM_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lan/lan_call.h"
#include "lan/tick_counter.h"
#include "platform/far_address.h"
#include "platform/posix_lan_device.h"
#include "tests/support/packet_catcher.h"
#include "tests/support/station_daemon.h"
#include "transfer/packets.h"

namespace tq::testing {

class Program {
 public:
  explicit Program(const StationDaemon& daemon)
      : device_(std::make_unique<PosixLanDevice>(daemon.device())) {
    PumpedDevices().push_back(device_.get());
  }
  ~Program() {
    auto& pumped = PumpedDevices();
    pumped.erase(std::remove(pumped.begin(), pumped.end(), device_.get()), pumped.end());
    InstallLanDevice(nullptr);
    StrategyEntry.segment = InterruptEntry.segment = kUnknownSegment;
    TickCounterAddress = FarAddress{};
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The status query of start-up: from here on LanCall and the waits use
  // this station.  The record is static because every far address needs a
  // registry window, and a stack object at a new depth would take a new one.
  int16_t Use() {
    InstallLanDevice(device_.get());
    static DriverStatus status{};
    int16_t result = LanCall(kLanStatus, FarAddressOf(status.data()), FarAddress{});
    if (result == 0) TickCounterAddress = LoadFarAddress(status.data() + kStatusTickCounterOffset);
    return result;
  }
  int16_t Register(const char* name, FarAddress routine) {
    return LanCall(kLanRegisterSocket, FarAddressOf(name), routine);
  }
  int16_t Send(const char* machine, const char* socket, const char* from, const std::string& text) {
    header_.fill(0);
    PutWord(&header_[kHeaderLengthOffset], static_cast<uint16_t>(text.size()));
    std::strncpy(reinterpret_cast<char*>(&header_[kHeaderMachineOffset]), machine, 16);
    std::strncpy(reinterpret_cast<char*>(&header_[kHeaderDestSocketOffset]), socket, 8);
    std::strncpy(reinterpret_cast<char*>(&header_[kHeaderSourceSocketOffset]), from, 8);
    message_.assign(text.begin(), text.end());
    message_.resize(std::max<size_t>(message_.size(), 1));
    return LanCall(kLanSendPacket, FarAddressOf(header_.data()), FarAddressOf(message_.data()));
  }

  PosixLanDevice& device() { return *device_; }

 private:
  std::unique_ptr<PosixLanDevice> device_;
  PacketHeader header_{};
  std::vector<uint8_t> message_;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_TQNETD_STATION_PROGRAM_H_
