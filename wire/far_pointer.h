// Far addresses as they travel: 4 bytes, the 16-bit offset then the 16-bit
// segment, both little-endian.  What memory a segment stands for is the
// platform's business (platform/far_address.h); here is only the value and
// its bytes.
#ifndef TQ_WIRE_FAR_POINTER_H_
#define TQ_WIRE_FAR_POINTER_H_

#include <cstddef>
#include <cstdint>

#include "wire/byte_order.h"

namespace tq {

struct FarAddress {
  uint16_t offset = 0;
  uint16_t segment = 0;
  bool IsNull() const { return offset == 0 && segment == 0; }
  bool operator==(const FarAddress&) const = default;
};

constexpr size_t kFarAddressSize = 4;
constexpr size_t kFarOffsetOffset = 0;   // 16-bit
constexpr size_t kFarSegmentOffset = 2;  // 16-bit

// The 4-byte wire form: offset low, offset high, segment low, segment high.
inline void StoreFarAddress(uint8_t* destination, FarAddress address) {
  PutWord(destination + kFarOffsetOffset, address.offset);
  PutWord(destination + kFarSegmentOffset, address.segment);
}
inline FarAddress LoadFarAddress(const uint8_t* source) {
  return FarAddress{GetWord(source + kFarOffsetOffset), GetWord(source + kFarSegmentOffset)};
}

}  // namespace tq

#endif  // TQ_WIRE_FAR_POINTER_H_
