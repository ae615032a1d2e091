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
  // Never destroyed: a routine it called may still be running when the
  // process ends (a signal's exit), and the system ends the session then
  // anyway.
  static PosixLanDevice* posix = new PosixLanDevice();
  return *posix;
}

void InstallLanDevice(LanDevice* device) { installed.store(device, std::memory_order_release); }

}  // namespace tq
