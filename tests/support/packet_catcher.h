// Receiving routines for tests: each Catcher<N> is a routine of its own
// that keeps a copy of every packet the driver hands it.  The driver hands
// packets over while the program waits for them (LanDevice::WaitForEvent),
// so WaitCount waits as a program does.
#ifndef TQ_TESTS_SUPPORT_PACKET_CATCHER_H_
#define TQ_TESTS_SUPPORT_PACKET_CATCHER_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/far_address.h"
#include "platform/lan_device.h"
#include "tests/support/station_daemon.h"

namespace tq::testing {

// The devices whose waits hand the tests' packets over: a test that drives
// several programs' devices in one process names them here (station_
// program.h's Program does); else the installed device is the one.
inline std::vector<LanDevice*>& PumpedDevices() {
  static std::vector<LanDevice*> devices;
  return devices;
}
// One wait of each, as the programs would wait.
inline void PumpDevices() {
  if (PumpedDevices().empty()) {
    TheLanDevice().WaitForEvent();
    return;
  }
  for (LanDevice* device : PumpedDevices()) device->WaitForEvent();
}
// WaitFor while the devices wait.
inline bool WaitPumping(const std::function<bool()>& condition, double seconds = 10) {
  return WaitFor(
      [&] {
        if (condition()) return true;
        PumpDevices();
        return condition();
      },
      seconds);
}

// One packet, copied out of the driver's memory so that a test can read it later. The three name
// fields fill bytes 12 to 43 of the header.
struct CaughtPacket {
  std::array<uint8_t, 44> header{};
  std::vector<uint8_t> message;

  // Low byte first: 0x2C at 10 and 0x01 at 11 give 300.
  uint16_t Length() const { return uint16_t(header[10] | (header[11] << 8)); }
  std::string Field(size_t offset, size_t size) const {
    // Stops at the first zero or at the field's full size, so a name that fills its field needs no
    // terminator.
    size_t n = 0;
    while (n < size && header[offset + n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(&header[offset]), n);
  }
  std::string Machine() const { return Field(12, 16); }
  std::string DestinationSocket() const { return Field(28, 8); }
  std::string SourceSocket() const { return Field(36, 8); }
  std::string Text() const { return std::string(message.begin(), message.end()); }
};

template <int N>
class Catcher {
 public:
  static void Routine(FarAddress header, FarAddress message) {
    const uint8_t* h = static_cast<const uint8_t*>(ResolveFar(header));
    const uint8_t* m = static_cast<const uint8_t*>(ResolveFar(message));
    CaughtPacket p;
    if (h != nullptr) std::memcpy(p.header.data(), h, p.header.size());
    if (m != nullptr) p.message.assign(m, m + p.Length());
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(std::move(p));
  }
  static FarAddress Address() { return FarAddressOfRoutine(&Routine); }
  static void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.clear();
  }
  static size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
  }
  static bool WaitCount(size_t n) { return WaitPumping([n] { return Count() >= n; }); }
  static CaughtPacket At(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.at(i);
  }

 private:
  static inline std::mutex mutex_;
  static inline std::vector<CaughtPacket> packets_;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_PACKET_CATCHER_H_
