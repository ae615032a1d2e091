// The shared LAN key: one secret that every station of the LAN holds and
// with which each seals the datagrams it sends (wire/seal/datagram_seal.h).
//
// Its text (a key file's, see tqnetd/lan_key_file.h) is hexadecimal digits, 64 to
// 128 of them (32 to 64 bytes), in either case; blanks, tabs and line ends
// may stand anywhere and are ignored, nothing else may.
//
// Nothing derived from the key (its bytes, its digits, its length) ever
// appears in a message or a log line.
#ifndef TQ_WIRE_SEAL_LAN_KEY_H_
#define TQ_WIRE_SEAL_LAN_KEY_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace tq::tqnet {

constexpr size_t kMinKeyBytes = 32;
constexpr size_t kMaxKeyBytes = 64;

class LanKey {
 public:
  LanKey() = default;
  ~LanKey();  // the bytes are wiped
  LanKey(const LanKey&) = delete;
  LanKey& operator=(const LanKey&) = delete;

  bool empty() const { return size_ == 0; }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return size_; }

  // Takes the key from the text of a key file; false (and the key left
  // empty) when the text is not 64 to 128 hexadecimal digits with nothing
  // but blanks and line ends besides.
  bool Parse(const char* text, size_t size);
  // Takes the key's bytes themselves (as a session gets them from its
  // daemon); false (and the key left empty) for a size out of bounds.
  bool Assign(const uint8_t* bytes, size_t size);
  void Clear();

 private:
  std::array<uint8_t, kMaxKeyBytes> bytes_{};
  size_t size_ = 0;
};

}  // namespace tq::tqnet

#endif  // TQ_WIRE_SEAL_LAN_KEY_H_
