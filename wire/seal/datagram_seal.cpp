/*
 * Builds and checks the MAC trailer that turns a plain datagram into a sealed one. The
 * constructors run Prepare once to hash the padded key into two states; Mac copies those for each
 * datagram and leaves them untouched. Seal and Unseal both go through Mac and mirror each other:
 * one writes the version and the seal's fields before the MAC is taken, the other reads the fields
 * only after it has matched. If preparation fails, prepared_ stays null and both refuse
 * everything.
 */
#include "wire/seal/datagram_seal.h"

// The SHA-256 states are plain structs that copy without allocating; the
// interface is marked deprecated in OpenSSL 3.0 but kept there.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <new>

#include "wire/byte_order.h"

namespace tq::tqnet {
namespace {

constexpr size_t kBlock = SHA256_CBLOCK;  // 64

}  // namespace

struct DatagramSeal::Prepared {
  SHA256_CTX inner;  // after the key ^ ipad
  SHA256_CTX outer;  // after the key ^ opad
};

// A failed exchange reloads seen, so the limit is tested again on each pass. Relaxed order is
// enough, as only the number itself must be unique: two senders that both read 7 end up with 8 and
// 9.
uint64_t TakeCounter(std::atomic<uint64_t>& last) {
  uint64_t seen = last.load(std::memory_order_relaxed);
  do {
    if (seen == UINT64_MAX) return 0;
  } while (!last.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
  return seen + 1;
}

DatagramSeal::DatagramSeal(const LanKey& key) {
  if (key.empty() || key.size() > kBlock) return;
  Prepared* prepared = new Prepared;
  owned_ = true;
  Prepare(key, prepared);
  // The destructor returns early on a null prepared_, so a state that failed to prepare must be
  // freed here.
  if (prepared_ == nullptr) delete prepared;
}

DatagramSeal::DatagramSeal(const LanKey& key, void* storage) {
  if (storage == nullptr || key.empty() || key.size() > kBlock) return;
  Prepare(key, new (storage) Prepared);
}

size_t DatagramSeal::StateSize() { return sizeof(Prepared); }
size_t DatagramSeal::StateAlign() { return alignof(Prepared); }

void DatagramSeal::Prepare(const LanKey& key, Prepared* prepared) {
  std::array<uint8_t, kBlock> pad{};
  bool ok = true;
  for (auto [ctx, byte] : {std::pair{&prepared->inner, uint8_t{0x36}}, std::pair{&prepared->outer, uint8_t{0x5c}}}) {
    pad.fill(byte);
    // Positions past the key keep the bare pad byte, which equals a key padded with zeros to 64
    // bytes.
    for (size_t i = 0; i < key.size(); ++i) pad[i] ^= key.data()[i];
    ok = ok && SHA256_Init(ctx) == 1 && SHA256_Update(ctx, pad.data(), pad.size()) == 1;
  }
  OPENSSL_cleanse(pad.data(), pad.size());
  if (!ok) {
    OPENSSL_cleanse(prepared, sizeof *prepared);
    return;
  }
  prepared_ = prepared;
}

DatagramSeal::~DatagramSeal() {
  if (prepared_ == nullptr) return;
  OPENSSL_cleanse(prepared_, sizeof *prepared_);
  if (owned_) delete prepared_;
}

bool DatagramSeal::Mac(const uint8_t* bytes, size_t size, uint8_t* mac) const {
  if (prepared_ == nullptr) return false;
  SHA256_CTX ctx = prepared_->inner;
  std::array<uint8_t, SHA256_DIGEST_LENGTH> inner{};
  bool ok = SHA256_Update(&ctx, bytes, size) == 1 && SHA256_Final(inner.data(), &ctx) == 1;
  ctx = prepared_->outer;
  ok = ok && SHA256_Update(&ctx, inner.data(), inner.size()) == 1 && SHA256_Final(mac, &ctx) == 1;
  OPENSSL_cleanse(&ctx, sizeof ctx);
  OPENSSL_cleanse(inner.data(), inner.size());
  return ok;
}

size_t DatagramSeal::Seal(const uint8_t* datagram, size_t size, const SealFields& fields,
                          SealedDatagram& out) const {
  // Counter 0 is what TakeCounter gives when its sequence is used up, so it is never sealed.
  if (datagram == nullptr || size < kDatagramHeadSize || size > kMaxDatagram ||
      datagram[kDatagramVersionOffset] != kDatagramVersion || fields.counter == 0) {
    return 0;
  }
  std::memcpy(out.data(), datagram, size);
  out[kDatagramVersionOffset] = kSealedDatagramVersion;
  uint8_t* seal = out.data() + size;
  PutQuad(seal + kSealToEpochOffset, fields.to_epoch);
  PutQuad(seal + kSealFromEpochOffset, fields.from_epoch);
  PutQuad(seal + kSealCounterOffset, fields.counter);
  PutWord(seal + kSealToPortOffset, fields.to_port);
  PutWord(seal + kSealFromPortOffset, fields.from_port);
  // For a 56-byte datagram the fields fill bytes 56 to 83, the MAC covers the first 84 bytes and
  // lands at 84, and 116 is returned.
  const size_t signed_size = size + kSealMacOffset;
  if (!Mac(out.data(), signed_size, out.data() + signed_size)) return 0;
  return size + kSealSize;
}

bool DatagramSeal::Unseal(uint8_t* bytes, size_t size, size_t& plain_size, SealFields& fields) const {
  if (bytes == nullptr || size < kDatagramHeadSize + kSealSize || size > kMaxSealedDatagram ||
      bytes[kDatagramVersionOffset] != kSealedDatagramVersion) {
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
  const uint8_t* seal = bytes + plain_size;
  fields.to_epoch = GetQuad(seal + kSealToEpochOffset);
  fields.from_epoch = GetQuad(seal + kSealFromEpochOffset);
  fields.counter = GetQuad(seal + kSealCounterOffset);
  fields.to_port = GetWord(seal + kSealToPortOffset);
  fields.from_port = GetWord(seal + kSealFromPortOffset);
  // Only now, since the MAC was computed over the sealed version; DecodeDatagram accepts the plain
  // one alone.
  bytes[kDatagramVersionOffset] = kDatagramVersion;
  return true;
}

}  // namespace tq::tqnet
