/*
 * Reads host and port from a sockaddr_storage by looking at its family first, since that decides
 * which structure the bytes hold.
 */
#include "wire/socket_address.h"

#include <netinet/in.h>

#include <cstring>

namespace tq::tqnet {

bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  // An IPv4 address and the same one mapped into IPv6 therefore count as different hosts.
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

uint16_t PortOf(const sockaddr_storage& address) {
  // The port is stored in network order.
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

}  // namespace tq::tqnet
