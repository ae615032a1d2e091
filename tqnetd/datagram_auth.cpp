/*
 * Seals outgoing datagrams and checks incoming ones under one shared key. Seal copies the
 * datagram, adds a counter from the clock and a MAC; Unseal verifies the MAC in place and hands
 * back the counter. Fresh must come after a successful Unseal, since before that neither sender
 * nor counter is proven, and it alone changes what is remembered of senders.
 */
#include "tqnetd/datagram_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <ctime>
#include <utility>

namespace tq::station {
namespace {

constexpr size_t kVersionOffset = 4;

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t RealTimeMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

DatagramAuth::DatagramAuth(const LanKey& key, Clock clock) : key_(key), clock_(std::move(clock)) {
  start_ = Now();
}

uint64_t DatagramAuth::Now() const { return clock_ ? clock_() : RealTimeMicroseconds(); }

bool DatagramAuth::Mac(const uint8_t* bytes, size_t size, uint8_t* mac) const {
  if (key_.empty()) return false;
  unsigned int length = 0;
  return HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), bytes, size, mac, &length) !=
             nullptr &&
         length == kMacSize;
}

size_t DatagramAuth::Seal(const uint8_t* datagram, size_t size, SealedDatagram& out) {
  if (datagram == nullptr || size < kDatagramHeadSize || size > kMaxDatagram ||
      datagram[kVersionOffset] != kDatagramVersion) {
    return 0;
  }
  const uint64_t now = Now();
  // With 500 sent last, a clock at 500 gives 501, and one set back to 300 then gives 502.
  const uint64_t counter = now > last_sent_ ? now : last_sent_ + 1;
  std::memcpy(out.data(), datagram, size);
  // Set before the MAC is computed, so the MAC covers version 2; Unseal therefore restores version
  // 1 only after its check.
  out[kVersionOffset] = kSealedDatagramVersion;
  Put64(out.data() + size, counter);
  if (!Mac(out.data(), size + kCounterSize, out.data() + size + kCounterSize)) return 0;
  last_sent_ = counter;
  return size + kSealSize;
}

bool DatagramAuth::Unseal(uint8_t* bytes, size_t size, size_t& plain_size, uint64_t& counter) const {
  // The lower bound also keeps the unsigned subtractions below from wrapping.
  if (bytes == nullptr || size < kDatagramHeadSize + kSealSize || size > kMaxSealedDatagram ||
      bytes[kVersionOffset] != kSealedDatagramVersion) {
    return false;
  }
  const size_t signed_size = size - kMacSize;
  std::array<uint8_t, kMacSize> expected{};
  if (!Mac(bytes, signed_size, expected.data())) return false;
  // In constant time: how much of a forged MAC is right must not show.
  const bool authentic = CRYPTO_memcmp(expected.data(), bytes + signed_size, kMacSize) == 0;
  OPENSSL_cleanse(expected.data(), expected.size());
  if (!authentic) return false;
  plain_size = size - kSealSize;
  counter = Get64(bytes + plain_size);
  bytes[kVersionOffset] = kDatagramVersion;
  return true;
}

DatagramAuth::Freshness DatagramAuth::Fresh(const std::string& sender, uint64_t counter) {
  auto highest = highest_.find(sender);
  if (highest == highest_.end()) {
    // The first comparison keeps start_ minus the slack from wrapping below zero when the clock
    // reads less than the slack.
    if (start_ > kFirstCounterSlack && counter < start_ - kFirstCounterSlack) {
      return Freshness::kBeforeStart;
    }
    highest_.emplace(sender, counter);
    return Freshness::kFresh;
  }
  if (counter <= highest->second) return Freshness::kReplayed;
  highest->second = counter;
  return Freshness::kFresh;
}

}  // namespace tq::station
