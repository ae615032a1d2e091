#include <atomic>

#include "platform/lan_device.h"

namespace tq {
namespace {

// Until the daemon's client is in place the device is simply absent, which
// is what a program started without its driver sees.
class AbsentLanDevice : public LanDevice {
 public:
  int16_t Open(const char*) override { return -1; }
  int16_t IoctlRead(int16_t, void*, uint16_t) override { return -1; }
  int16_t IoctlWrite(int16_t, const void*, uint16_t) override { return -1; }
  int16_t Close(int16_t) override { return -1; }
  void WaitForEvent() override {}
};

std::atomic<LanDevice*> installed{nullptr};

}  // namespace

LanDevice& TheLanDevice() {
  LanDevice* device = installed.load(std::memory_order_acquire);
  if (device != nullptr) return *device;
  static AbsentLanDevice absent;
  return absent;
}

void InstallLanDevice(LanDevice* device) { installed.store(device, std::memory_order_release); }

}  // namespace tq
