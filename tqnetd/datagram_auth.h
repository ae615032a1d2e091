// Sealed datagrams: with a LAN key (tqnetd/lan_key.h) every datagram a
// station sends carries a counter and a MAC, and a station takes only
// datagrams whose MAC is right and whose counter is newer than any it has
// taken from that sender.
//
// A sealed datagram is the datagram of tqnetd/datagram.h with version 2 in
// place of 1, followed by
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
// The counter: each daemon counts in microseconds of the real-time clock.
// A datagram's counter is the clock's reading when it is sealed, or one
// more than the last counter sent when the clock has not moved on (or went
// back), so the counters of one sender only grow, also across its restarts
// while its clock keeps to the time.
//
// The receiver keeps, per sender, the highest counter it has taken, and
// drops every datagram whose counter is not above it: a replay, a
// duplicate, or one overtaken by a later datagram.  The transfer repeats
// what goes unanswered, so a dropped duplicate or straggler costs nothing
// but a retry.  Before it has taken any datagram of a sender (after its own
// start) it takes only counters from at most kFirstCounterSlack before its
// start, so a datagram recorded earlier cannot be replayed to a station
// that has just restarted (stations' clocks must agree to within that).
#ifndef TQ_TQNETD_DATAGRAM_AUTH_H_
#define TQ_TQNETD_DATAGRAM_AUTH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "tqnetd/datagram.h"
#include "tqnetd/lan_key.h"

namespace tq::station {

constexpr uint8_t kSealedDatagramVersion = 2;
constexpr size_t kCounterSize = 8;
constexpr size_t kMacSize = 32;
constexpr size_t kSealSize = kCounterSize + kMacSize;
constexpr size_t kMaxSealedDatagram = kMaxDatagram + kSealSize;
// Ten minutes, in microseconds.
constexpr uint64_t kFirstCounterSlack = 600ull * 1000 * 1000;

using SealedDatagram = std::array<uint8_t, kMaxSealedDatagram>;

class DatagramAuth {
 public:
  // Microseconds since the epoch; empty: the real-time clock.
  using Clock = std::function<uint64_t()>;

  // key must outlive this object and must not be empty.
  explicit DatagramAuth(const LanKey& key, Clock clock = {});

  // Seals the datagram (size bytes, version 1) into out; its sealed size,
  // or 0 when it is not a datagram that fits.
  size_t Seal(const uint8_t* datagram, size_t size, SealedDatagram& out);

  // Checks a sealed datagram: its form and its MAC.  On success the bytes
  // are turned back into the plain datagram (version 1) of plain_size bytes
  // and counter holds its counter; the caller still asks Fresh.  False for
  // anything else, unsealed datagrams included; nothing is changed then.
  bool Unseal(uint8_t* bytes, size_t size, size_t& plain_size, uint64_t& counter) const;

  enum class Freshness { kFresh, kReplayed, kBeforeStart };
  // Whether a counter of an authentic datagram from sender is to be taken;
  // kFresh records it as the sender's highest.
  Freshness Fresh(const std::string& sender, uint64_t counter);

 private:
  uint64_t Now() const;
  bool Mac(const uint8_t* bytes, size_t size, uint8_t* mac) const;

  const LanKey& key_;
  Clock clock_;
  uint64_t start_ = 0;
  uint64_t last_sent_ = 0;
  std::map<std::string, uint64_t> highest_;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_DATAGRAM_AUTH_H_
