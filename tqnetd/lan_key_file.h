// The key file of the shared LAN key (wire/seal/lan_key.h): the hexadecimal
// digits of the key, blanks and line ends aside.  It must be a regular file
// (not a link), owned by the daemon's user and readable by that user alone:
// mode 0600 or 0400.  One way to make one:
//
//   (umask 077; head -c 32 /dev/urandom | xxd -p -c 64 > lan.key)
//
// Nothing derived from the key (its bytes, its digits, its length) ever
// appears in a message or a log line.
#ifndef TQ_TQNETD_LAN_KEY_FILE_H_
#define TQ_TQNETD_LAN_KEY_FILE_H_

#include <cstddef>
#include <string>

#include "wire/seal/lan_key.h"

namespace tq::station {

// A key file is never read past this many bytes.
constexpr size_t kMaxKeyFileSize = 4096;

// Reads the key file at path into key.  False with a one-line reason in
// error when the file cannot be read, is not a regular file of the daemon's
// user with mode 0600 or 0400, or holds no key.
bool LoadLanKey(const std::string& path, tqnet::LanKey& key, std::string& error);

}  // namespace tq::station

#endif  // TQ_TQNETD_LAN_KEY_FILE_H_
