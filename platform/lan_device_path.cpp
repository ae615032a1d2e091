#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/lan_device.h"

namespace tq {

// The per-user runtime directory when the session has one (systemd gives
// it 0700), else a directory of the user's own under /tmp.  The daemon
// creates the directory 0700 and refuses one that other users can enter.
std::string DefaultDevicePath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/tqnet/device";
  return "/tmp/tqnet-" + std::to_string(static_cast<unsigned long>(getuid())) + "/device";
}

}  // namespace tq
