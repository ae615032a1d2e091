/*
 * Keeps bound UDP sockets in a map that one mutex guards, from the finding of a port to the start
 * of a daemon. FreeUdpPort puts a socket in, HandOverHeldPort takes it out while it rewrites the
 * arguments, and PassSocketToChild then gives it its agreed number in the child.
 */
#include "tests/support/held_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace tq::testing {
namespace {

std::mutex held_mutex;
std::map<int, int>& Held() {  // port -> socket
  static std::map<int, int> held;
  return held;
}

}  // namespace

int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, so the kernel picks a free one, and getsockname reads back which.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  int port = ntohs(address.sin_port);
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
  // dup2 onto the same number changes nothing and would leave close-on-exec set, so the flag is
  // cleared directly.
  if (socket == kInheritedSocket) return fcntl(socket, F_SETFD, 0) == 0;
  return dup2(socket, kInheritedSocket) == kInheritedSocket;
}

}  // namespace tq::testing
