/*
 * Fills the key from hexadecimal text or raw bytes, wiping the old content first; size_ is set
 * last, so a refused input leaves the key empty.
 */
#include "wire/seal/lan_key.h"

#include <openssl/crypto.h>

#include <cstring>

namespace tq::tqnet {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

LanKey::~LanKey() { Clear(); }

void LanKey::Clear() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  size_ = 0;
}

bool LanKey::Parse(const char* text, size_t size) {
  Clear();
  size_t digits = 0;
  // The pending high digit, -1 when there is none: '4' then 'f' store 0x4f, even with blanks
  // between them.
  int high = -1;
  for (size_t i = 0; i < size; ++i) {
    if (IsSpace(text[i])) continue;
    int value = HexDigit(text[i]);
    // The 129th digit is refused before it could be written past bytes_.
    if (value < 0 || digits == 2 * kMaxKeyBytes) {
      Clear();
      return false;
    }
    if (high < 0) {
      high = value;
    } else {
      bytes_[digits / 2] = static_cast<uint8_t>((high << 4) | value);
      high = -1;
    }
    ++digits;
  }
  // A pending digit means an odd count; Clear also wipes the bytes already stored.
  if (high >= 0 || digits < 2 * kMinKeyBytes) {
    Clear();
    return false;
  }
  size_ = digits / 2;
  return true;
}

bool LanKey::Assign(const uint8_t* bytes, size_t size) {
  Clear();
  if (bytes == nullptr || size < kMinKeyBytes || size > kMaxKeyBytes) return false;
  std::memcpy(bytes_.data(), bytes, size);
  size_ = size;
  return true;
}

}  // namespace tq::tqnet
