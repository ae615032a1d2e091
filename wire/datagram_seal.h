// Sealed datagrams: with a LAN key (wire/lan_key.h) every datagram a
// station sends carries a counter and a MAC, and a station takes only
// datagrams whose MAC is right and whose counter is newer than any it has
// taken from that sender (wire/replay_check.h).
//
// A sealed datagram is the datagram of wire/station_datagram.h with version
// 2 in place of 1, followed by
//
//   offset  size  field
//        n     8  counter, little-endian
//    n + 8    32  HMAC-SHA256, under the LAN key, of every byte before it
//
// where n is the size of the datagram (56 plus its message length).  The
// MAC covers the stations, the sockets, the length, the message and the
// counter, so none of them can be changed, and a datagram cannot be passed
// off to another station or as coming from another one.
//
// The counter: each sender counts in microseconds of the real-time clock,
// which the caller reads and hands to Seal.  A datagram's counter is the
// clock's reading when it is sealed, or one more than the last counter sent
// when the clock has not moved on (or went back), so the counters of one
// sender only grow, also across its restarts while its clock keeps to the
// time.
#ifndef TQ_WIRE_DATAGRAM_SEAL_H_
#define TQ_WIRE_DATAGRAM_SEAL_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/lan_key.h"
#include "wire/station_datagram.h"

namespace tq::tqnet {

constexpr uint8_t kSealedDatagramVersion = 2;
constexpr size_t kCounterSize = 8;
constexpr size_t kMacSize = 32;
constexpr size_t kSealSize = kCounterSize + kMacSize;
constexpr size_t kMaxSealedDatagram = kMaxDatagram + kSealSize;

using SealedDatagram = std::array<uint8_t, kMaxSealedDatagram>;

class DatagramSeal {
 public:
  // key must outlive this object and must not be empty.
  explicit DatagramSeal(const LanKey& key) : key_(key) {}

  // Seals the datagram (size bytes, version 1) into out with the counter
  // now_us (microseconds since the epoch) or, when that is not above the last
  // counter sealed, the last one and 1.  Its sealed size, or 0 when it is
  // not a datagram that fits.
  size_t Seal(const uint8_t* datagram, size_t size, uint64_t now_us, SealedDatagram& out);

  // Checks a sealed datagram: its form and its MAC.  On success the bytes
  // are turned back into the plain datagram (version 1) of plain_size bytes
  // and counter holds its counter; the caller still asks its ReplayCheck.
  // False for anything else, unsealed datagrams included; nothing is
  // changed then.
  bool Unseal(uint8_t* bytes, size_t size, size_t& plain_size, uint64_t& counter) const;

 private:
  bool Mac(const uint8_t* bytes, size_t size, uint8_t* mac) const;

  const LanKey& key_;
  uint64_t last_sent_ = 0;
};

}  // namespace tq::tqnet

#endif  // TQ_WIRE_DATAGRAM_SEAL_H_
