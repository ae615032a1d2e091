// The station's UDP socket: datagrams to and from the other stations.
#ifndef TQ_TQNETD_UDP_LINK_H_
#define TQ_TQNETD_UDP_LINK_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tqnetd/options.h"
#include "wire/seal/datagram_seal.h"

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

  // What one call took from the socket: up to kBatch datagrams, each cut by
  // its buffer (a size above the buffer's tells it was cut).
  static constexpr size_t kBatch = 16;
  struct Received {
    std::array<uint8_t, tqnet::kMaxSealedDatagram> bytes;
    size_t size = 0;
    sockaddr_storage from{};
    socklen_t from_length = 0;
  };
  // Takes the datagrams that wait, at most kBatch, in one call without
  // waiting: how many (0 when none waits).  Fewer than kBatch means the
  // socket had no more at that moment, so a readiness costs one call, not
  // a second one that finds nothing.
  size_t ReceiveWaiting();
  Received& received(size_t i) { return received_[i]; }

 private:
  int fd_ = -1;
  std::array<Received, kBatch> received_;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_UDP_LINK_H_
