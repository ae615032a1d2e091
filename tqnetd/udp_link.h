// The station's UDP socket: datagrams to and from the other stations.
#ifndef TQ_TQNETD_UDP_LINK_H_
#define TQ_TQNETD_UDP_LINK_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tqnetd/options.h"

namespace tq::station {

class UdpLink {
 public:
  UdpLink() = default;
  ~UdpLink();
  UdpLink(const UdpLink&) = delete;
  UdpLink& operator=(const UdpLink&) = delete;

  // Binds the listening address; false with a reason (e.g. the port is in
  // use).
  bool Open(const Endpoint& listen, std::string& error);
  // Takes a UDP socket bound already (handed down by whoever started the
  // daemon) as the link's own; it is closed with the link.
  bool Adopt(int fd, std::string& error);
  int fd() const { return fd_; }

  bool Send(const Endpoint& to, const uint8_t* bytes, size_t size);
  // One waiting datagram: its size, or -1 when none is waiting.  A datagram
  // larger than capacity is reported as capacity + 1 (and is cut).
  ssize_t Receive(uint8_t* buffer, size_t capacity, sockaddr_storage& from, socklen_t& from_length);

 private:
  int fd_ = -1;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_UDP_LINK_H_
