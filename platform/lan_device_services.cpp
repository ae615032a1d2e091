#include <atomic>

#include "platform/lan_device.h"
#include "platform/posix_lan_device.h"

namespace tq {
namespace {

std::atomic<LanDevice*> installed{nullptr};

}  // namespace

LanDevice& TheLanDevice() {
  LanDevice* device = installed.load(std::memory_order_acquire);
  if (device != nullptr) return *device;
  // Never destroyed: its receiving thread may still be inside a routine
  // when the process ends, and the system ends the session then anyway.
  static PosixLanDevice* posix = new PosixLanDevice();
  return *posix;
}

void InstallLanDevice(LanDevice* device) { installed.store(device, std::memory_order_release); }

}  // namespace tq
