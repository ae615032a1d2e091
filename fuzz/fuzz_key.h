// The LAN key the sealing targets seal and open with: fixed, so that the
// seeds in fuzz/corpus pass the seal.
#ifndef TQ_FUZZ_FUZZ_KEY_H_
#define TQ_FUZZ_FUZZ_KEY_H_

#include <string>

#include "wire/seal/lan_key.h"

namespace tq::fuzzing {

inline const tqnet::LanKey& FuzzKey() {
  static const tqnet::LanKey* key = [] {
    auto* k = new tqnet::LanKey;
    const std::string digits(64, 'c');
    k->Parse(digits.data(), digits.size());
    return k;
  }();
  return *key;
}

}  // namespace tq::fuzzing

#endif  // TQ_FUZZ_FUZZ_KEY_H_
