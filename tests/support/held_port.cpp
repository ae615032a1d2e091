#include "tests/support/held_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

namespace tq::testing {
namespace {

std::mutex held_mutex;
std::map<int, int>& Held() {  // port -> socket
  static std::map<int, int> held;
  return held;
}

// A UDP socket bound to the port of 127.0.0.1 (0: one the system picks),
// and its port; -1 when it cannot be bound.
int BindLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  // With port 0 the system chose the number, so it is read back from the socket, where it stands
  // in network byte order.
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int FreeUdpPort() {
  int port = 0;
  const int fd = BindLoopback(port);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> lock(held_mutex);
  Held()[port] = fd;
  return port;
}

int TakeHeldSocket(int port) {
  std::lock_guard<std::mutex> lock(held_mutex);
  auto found = Held().find(port);
  if (found == Held().end()) return -1;
  int fd = found->second;
  Held().erase(found);
  return fd;
}

int FreeConsecutiveUdpPorts(int count) {
  int first_ephemeral = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> first_ephemeral;
  // Keeps the whole run under the ephemeral range: with 32768 and a count of 4, highest is 32764
  // and the last port tried 32767.
  const int highest = std::max(first_ephemeral, 12000) - count;
  std::mt19937 random(static_cast<unsigned>(getpid()) ^
                      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(std::min(10000, highest), highest);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int base = pick(random);
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
      int port = base + i;
      const int fd = BindLoopback(port);
      if (fd < 0) break;
      sockets.push_back(fd);
    }
    const bool free = static_cast<int>(sockets.size()) == count;
    // Closed whether or not the run was complete, so a failed attempt leaves no descriptor behind.
    for (const int fd : sockets) close(fd);
    if (free) return base;
  }
  return 0;
}

int HandOverHeldPort(std::vector<std::string>& argv) {
  static const std::string kLoopback = "127.0.0.1:";
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "--listen" || argv[i + 1].rfind(kLoopback, 0) != 0) continue;
    int fd = TakeHeldSocket(std::atoi(argv[i + 1].c_str() + kLoopback.size()));
    if (fd < 0) return -1;
    argv[i] = "--listen-fd";
    argv[i + 1] = std::to_string(kInheritedSocket);
    return fd;
  }
  return -1;
}

bool PassSocketToChild(int socket) {
  if (socket < 0) return true;
  // dup2 onto the same number would change nothing and leave close-on-exec set, so the flag is
  // cleared by hand; a real dup2 copy starts without it.
  if (socket == kInheritedSocket) return fcntl(socket, F_SETFD, 0) == 0;
  return dup2(socket, kInheritedSocket) == kInheritedSocket;
}

}  // namespace tq::testing
