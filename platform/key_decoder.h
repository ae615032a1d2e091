// Typed bytes to keys as a PC keyboard gives them.
//
// Enter arrives as 0x0D (a lone line feed too; the line feed of a CR LF
// pair is dropped), the Backspace key's 0x7F as 0x08, and a lone Esc as 27.
// The escape sequences that arrow, function and editing keys send are
// dropped whole: CSI (ESC "[" parameters, final byte 0x40-0x7E, including
// the Linux console's ESC "[[" x), SS3 (ESC "O" x) and Alt-prefixed
// printable keys (ESC x).  A control byte or a byte from 0x80 up inside a
// sequence ends it and counts as typed.
//
// An Esc is told from the start of a sequence by time: the caller feeds the
// bytes and, when no further byte came within a short wait while Pending(),
// calls Timeout().
#ifndef TQ_PLATFORM_KEY_DECODER_H_
#define TQ_PLATFORM_KEY_DECODER_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace tq {

// The key bytes one input byte can give: at most an Esc and the byte.
struct KeyBytes {
  std::array<uint8_t, 2> bytes{};
  size_t count = 0;
  void Add(uint8_t byte) {
    if (count < bytes.size()) bytes[count++] = byte;
  }
};

class KeyDecoder {
 public:
  static constexpr uint8_t kEsc = 0x1B;
  // How long an Esc waits for a following byte.
  static constexpr int kEscapeWaitMs = 40;

  KeyBytes Feed(uint8_t byte);
  // No byte followed within the wait: a lone Esc is a key; a sequence cut
  // short is dropped.
  KeyBytes Timeout();
  // True while the bytes so far may still be the start of a sequence.
  bool Pending() const { return state_ != State::kNormal; }

 private:
  enum class State : uint8_t { kNormal, kEscape, kCsiStart, kCsi, kFinalByte };
  void Plain(uint8_t byte, bool after_cr, KeyBytes& keys);

  State state_ = State::kNormal;
  bool after_cr_ = false;
};

}  // namespace tq

#endif  // TQ_PLATFORM_KEY_DECODER_H_
