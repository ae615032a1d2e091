// Socket addresses as a receiver compares them: hosts by family and
// address alone, ports in host order.
#include "wire/socket_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <string>

namespace tq::tqnet {
namespace {

sockaddr_storage Address(const std::string& host, uint16_t port) {
  sockaddr_storage s{};
  if (host.find(':') != std::string::npos) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr);
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(s);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &in.sin_addr);
  }
  return s;
}

TEST(SocketAddress, AHostIsItsFamilyAndAddressWhateverThePort) {
  EXPECT_TRUE(SameHost(Address("10.0.0.2", 7000), Address("10.0.0.2", 40000)));
  EXPECT_FALSE(SameHost(Address("10.0.0.2", 7000), Address("10.0.0.3", 7000)));
  EXPECT_TRUE(SameHost(Address("fd00::2", 7000), Address("fd00::2", 1)));
  EXPECT_FALSE(SameHost(Address("fd00::2", 7000), Address("fd00::3", 7000)));
  // The IPv4-mapped form is another family: not the same host here.
  EXPECT_FALSE(SameHost(Address("10.0.0.2", 7000), Address("::ffff:10.0.0.2", 7000)));
  sockaddr_storage unix_address{};
  unix_address.ss_family = AF_UNIX;
  // Both arguments are one object, equal in every byte, so the false can only come from the
  // family.
  EXPECT_FALSE(SameHost(unix_address, unix_address)) << "only IP addresses name a host";
}

TEST(SocketAddress, ThePortIsInHostOrder) {
  EXPECT_EQ(PortOf(Address("10.0.0.2", 47101)), 47101);
  // 258 is 0x0102; with its two bytes swapped it would read 513, so a port left in network order
  // shows on a little-endian machine.
  EXPECT_EQ(PortOf(Address("fd00::2", 258)), 258);
  sockaddr_storage unix_address{};
  unix_address.ss_family = AF_UNIX;
  // An address that is not an IP one gives 0 as its port.
  EXPECT_EQ(PortOf(unix_address), 0);
}

}  // namespace
}  // namespace tq::tqnet
