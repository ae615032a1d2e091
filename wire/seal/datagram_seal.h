// Sealed datagrams: with a LAN key (wire/seal/lan_key.h) every datagram a
// station sends carries the receiver's epoch, the sender's own epoch, a
// counter and a MAC, and a station takes only datagrams whose MAC is right,
// that carry an epoch of its own current start that is at most
// kMaxDatagramAge old, and whose counter it has not taken before
// (wire/replay_check.h).
//
// A sealed datagram is the datagram of wire/station_datagram.h with version
// 4 in place of 1 (versions 2 and 3, the seals without epochs and without
// ports, are no longer taken), followed by
//
//   offset  size  field
//        n     8  the receiver's epoch, as the sender knows it (0 in an
//                 epoch request, which asks for it), little-endian
//    n + 8     8  the sender's own epoch, little-endian
//   n + 16     8  counter, little-endian
//   n + 24     2  the UDP port it is sent to, little-endian
//   n + 26     2  the UDP port it is sent from, little-endian
//   n + 28    32  HMAC-SHA256, under the LAN key, of every byte before it
//
// where n is the size of the datagram (56 plus its message length).  The
// MAC covers the stations, the sockets, the length, the message, both
// epochs, the counter and both ports, so none of them can be changed, and
// a datagram cannot be passed off to another station or as coming from
// another one.  A receiver takes a datagram only on the socket whose port
// it was sealed for and only from the port it was sealed at
// (wire/seal/datagram_acceptance.h): the daemon and the sessions of one station
// each take only their own, so none takes what another one took, and a
// reply goes to where its request really came from.  (Nothing may rewrite
// ports between sealed stations.)
//
// The counter: all senders of one station (the daemon and its programs'
// sessions, through a page they share) draw from one sequence, an atomic
// word, and each datagram takes the next number (TakeCounter).  So a
// receiver's window of kReplayWindow counters (wire/replay_window.h) spans
// that many datagrams of the station, however long they took: one held
// back while up to kReplayWindow later ones of the station overtook it is
// still taken.  The daemon starts the sequence at the real-time clock's
// microseconds when it starts, so that a restarted station starts above
// every counter it sent before: its sequence grows by one a datagram, the
// clock by one a microsecond, and no station seals and sends a datagram a
// microsecond for all of its run.  (A clock set back across the restart
// costs what it did before: the receivers drop the station's datagrams as
// below their windows until their next epoch, at most 10 s.)

// The MAC is prepared once per key: the inner and outer SHA-256 states of
// HMAC (RFC 2104) after the padded key are kept, and each datagram starts
// from a copy of them (a plain struct: nothing is allocated or looked up per
// datagram; in OpenSSL 3.0 copying an HMAC_CTX or EVP_MAC_CTX allocates).
#ifndef TQ_WIRE_SEAL_DATAGRAM_SEAL_H_
#define TQ_WIRE_SEAL_DATAGRAM_SEAL_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "wire/seal/lan_key.h"
#include "wire/station_datagram.h"

namespace tq::tqnet {

constexpr uint8_t kSealedDatagramVersion = 4;
constexpr size_t kEpochSize = 8;
constexpr size_t kCounterSize = 8;
constexpr size_t kPortSize = 2;
constexpr size_t kMacSize = 32;
constexpr size_t kSealSize = 2 * kEpochSize + kCounterSize + 2 * kPortSize + kMacSize;
// The seal's fields, counted from the end of the plain datagram (n above).
constexpr size_t kSealToEpochOffset = 0;
constexpr size_t kSealFromEpochOffset = kSealToEpochOffset + kEpochSize;
constexpr size_t kSealCounterOffset = kSealFromEpochOffset + kEpochSize;
constexpr size_t kSealToPortOffset = kSealCounterOffset + kCounterSize;
constexpr size_t kSealFromPortOffset = kSealToPortOffset + kPortSize;
constexpr size_t kSealMacOffset = kSealFromPortOffset + kPortSize;
static_assert(kSealSize == kSealMacOffset + kMacSize);
constexpr size_t kMaxSealedDatagram = kMaxDatagram + kSealSize;

using SealedDatagram = std::array<uint8_t, kMaxSealedDatagram>;

// What a seal carries besides the datagram.
struct SealFields {
  uint64_t to_epoch = 0;    // the receiver's epoch (0: not known, asking)
  uint64_t from_epoch = 0;  // the sender's own
  uint64_t counter = 0;
  uint16_t to_port = 0;    // the receiving socket's port
  uint16_t from_port = 0;  // the sending socket's port
};

// The next counter of the sequence whose last counter is `last`: one more.
// Safe for several senders sharing `last`.  0 when the sequence is used up
// (the last counter is the highest there is): nothing may be sealed then,
// as a counter never repeats.
uint64_t TakeCounter(std::atomic<uint64_t>& last);

class DatagramSeal {
 public:
  // Prepares the MAC of the key, which must not be empty (else nothing is
  // sealed or opened).  Nothing of the key is kept but the prepared states,
  // which are wiped with the seal.
  explicit DatagramSeal(const LanKey& key);
  // The same, with the prepared states kept in the caller's storage of
  // StateSize() bytes, aligned for StateAlign() (e.g. memory left out of
  // core dumps), which must outlive the seal; it is wiped when the seal
  // ends.
  DatagramSeal(const LanKey& key, void* storage);
  static size_t StateSize();
  static size_t StateAlign();
  ~DatagramSeal();
  DatagramSeal(const DatagramSeal&) = delete;
  DatagramSeal& operator=(const DatagramSeal&) = delete;

  // Seals the datagram (size bytes, version 1) into out; its sealed size,
  // or 0 when it is not a datagram that fits.
  size_t Seal(const uint8_t* datagram, size_t size, const SealFields& fields, SealedDatagram& out) const;

  // Checks a sealed datagram: its form and its MAC.  On success the bytes
  // are turned back into the plain datagram (version 1) of plain_size bytes
  // and fields holds its seal; the caller still asks its ReplayCheck.
  // False for anything else, unsealed datagrams included; nothing is
  // changed then.
  bool Unseal(uint8_t* bytes, size_t size, size_t& plain_size, SealFields& fields) const;

 private:
  struct Prepared;
  bool Mac(const uint8_t* bytes, size_t size, uint8_t* mac) const;
  void Prepare(const LanKey& key, Prepared* into);

  Prepared* prepared_ = nullptr;  // null without a key
  bool owned_ = false;            // made here (else the caller's storage)
};

}  // namespace tq::tqnet

#endif  // TQ_WIRE_SEAL_DATAGRAM_SEAL_H_
