// IP socket addresses as a receiver compares them: the host (family and
// address) and the port.  Only IPv4 and IPv6 addresses name a host; any
// other family matches nothing and has port 0.
// Plain reads of the address structures: no system call.
#ifndef TQ_WIRE_SOCKET_ADDRESS_H_
#define TQ_WIRE_SOCKET_ADDRESS_H_

#include <sys/socket.h>

#include <cstdint>

namespace tq::tqnet {

// The same host: address family and address; the port is not compared.
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b);
// The port of an IPv4 or IPv6 address, in host order; 0 for anything else.
uint16_t PortOf(const sockaddr_storage& address);

}  // namespace tq::tqnet

#endif  // TQ_WIRE_SOCKET_ADDRESS_H_
