// Byte order and fixed text fields of everything that travels or is
// stored: little-endian 16-, 32- and 64-bit numbers, and name fields of a
// fixed size, NUL-padded.  Every format of wire/ reads and writes through
// these; nothing here calls the operating system.
#ifndef TQ_WIRE_BYTE_ORDER_H_
#define TQ_WIRE_BYTE_ORDER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tq {

inline uint16_t GetWord(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline void PutWord(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

inline uint32_t GetLong(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutLong(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

inline uint64_t GetQuad(const uint8_t* p) {
  return uint64_t(GetLong(p)) | (uint64_t(GetLong(p + 4)) << 32);
}
inline void PutQuad(uint8_t* p, uint64_t v) {
  PutLong(p, uint32_t(v));
  PutLong(p + 4, uint32_t(v >> 32));
}

// A name field of `size` bytes: the text up to its first NUL, or all of
// the field when it has none.
inline std::string FieldText(const uint8_t* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// Copies text into a field of `size` bytes, NUL-padded; false (and the
// field untouched) when it does not fit.  A field that is to end in a NUL
// needs room for it.
inline bool PutField(uint8_t* field, size_t size, const std::string& text, bool needs_nul) {
  if (text.size() + (needs_nul ? 1 : 0) > size) return false;
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
  return true;
}

}  // namespace tq

#endif  // TQ_WIRE_BYTE_ORDER_H_
