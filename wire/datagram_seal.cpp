/*
 * Turns plain datagrams into sealed ones and back with OpenSSL's HMAC-SHA256. Seal and Unseal both
 * go through Mac over the same span, the datagram with version 2 plus its counter. Seal alone
 * changes state, the last counter sent, so the counters of a sender grow only as long as it keeps
 * using one object.
 */
#include "wire/datagram_seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "wire/byte_order.h"

namespace tq::tqnet {
namespace {

constexpr size_t kVersionOffset = 4;

}  // namespace

// With an empty key no MAC is made, so Seal gives 0 and Unseal false.
bool DatagramSeal::Mac(const uint8_t* bytes, size_t size, uint8_t* mac) const {
  if (key_.empty()) return false;
  unsigned int length = 0;
  return HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), bytes, size, mac, &length) !=
             nullptr &&
         length == kMacSize;
}

size_t DatagramSeal::Seal(const uint8_t* datagram, size_t size, uint64_t now_us, SealedDatagram& out) {
  if (datagram == nullptr || size < kDatagramHeadSize || size > kMaxDatagram ||
      datagram[kVersionOffset] != kDatagramVersion) {
    return 0;
  }
  // With last_sent_ at 1000, a clock of 1500 gives 1500, while 1000 or 900 gives 1001.
  const uint64_t counter = now_us > last_sent_ ? now_us : last_sent_ + 1;
  std::memcpy(out.data(), datagram, size);
  out[kVersionOffset] = kSealedDatagramVersion;
  PutQuad(out.data() + size, counter);
  if (!Mac(out.data(), size + kCounterSize, out.data() + size + kCounterSize)) return 0;
  // Stored only once the MAC is made, so a failed seal uses up no counter.
  last_sent_ = counter;
  return size + kSealSize;
}

bool DatagramSeal::Unseal(uint8_t* bytes, size_t size, size_t& plain_size, uint64_t& counter) const {
  if (bytes == nullptr || size < kDatagramHeadSize + kSealSize || size > kMaxSealedDatagram ||
      bytes[kVersionOffset] != kSealedDatagramVersion) {
    return false;
  }
  // For 100 bytes received, 68 are signed, the plain datagram is 60 and the counter lies at 60 to
  // 67.
  const size_t signed_size = size - kMacSize;
  std::array<uint8_t, kMacSize> expected{};
  if (!Mac(bytes, signed_size, expected.data())) return false;
  // In constant time: how much of a forged MAC is right must not show.
  const bool authentic = CRYPTO_memcmp(expected.data(), bytes + signed_size, kMacSize) == 0;
  OPENSSL_cleanse(expected.data(), expected.size());
  if (!authentic) return false;
  plain_size = size - kSealSize;
  counter = GetQuad(bytes + plain_size);
  // The MAC covers version 2, so the byte may go back to 1 only after the check.
  bytes[kVersionOffset] = kDatagramVersion;
  return true;
}

}  // namespace tq::tqnet
