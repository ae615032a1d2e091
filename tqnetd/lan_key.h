// The shared LAN key: one secret that every station of the LAN holds and
// with which each seals the datagrams it sends (tqnetd/datagram_auth.h).
//
// The key file holds the key as hexadecimal digits, 64 to 128 of them (32
// to 64 bytes), in either case; blanks, tabs and line ends may stand
// anywhere and are ignored, nothing else may.  It must be a regular file
// (not a link), owned by the daemon's user and readable by that user alone:
// mode 0600 or 0400.  One way to make one:
//
//   (umask 077; head -c 32 /dev/urandom | xxd -p -c 64 > lan.key)
//
// Nothing derived from the key (its bytes, its digits, its length) ever
// appears in a message or a log line.
#ifndef TQ_TQNETD_LAN_KEY_H_
#define TQ_TQNETD_LAN_KEY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tq::station {

constexpr size_t kMinKeyBytes = 32;
constexpr size_t kMaxKeyBytes = 64;
// A key file is never read past this many bytes.
constexpr size_t kMaxKeyFileSize = 4096;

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
  void Clear();

 private:
  std::array<uint8_t, kMaxKeyBytes> bytes_{};
  size_t size_ = 0;
};

// Reads the key file at path into key.  False with a one-line reason in
// error when the file cannot be read, is not a regular file of the daemon's
// user with mode 0600 or 0400, or holds no key.
bool LoadLanKey(const std::string& path, LanKey& key, std::string& error);

}  // namespace tq::station

#endif  // TQ_TQNETD_LAN_KEY_H_
