/*
 * Turns a stream of terminal bytes into key bytes with a small state machine. Feed moves the state
 * by one byte and passes bytes that belong to no sequence to Plain, while Timeout closes whatever
 * is still open. The state lasts between calls, so a decoder belongs to one input stream.
 */
#include "platform/key_decoder.h"

namespace tq {
namespace {

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kDel = 0x7F;
constexpr uint8_t kBackspace = 0x08;

bool IsPrintableAscii(uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }

}  // namespace

void KeyDecoder::Plain(uint8_t byte, bool after_cr, KeyBytes& keys) {
  switch (byte) {
    case kEsc:
      state_ = State::kEscape;
      return;
    case kCr:
      after_cr_ = true;
      keys.Add(kCr);
      return;
    case kLf:
      if (!after_cr) keys.Add(kCr);
      return;
    case kDel:
      keys.Add(kBackspace);
      return;
    default:
      keys.Add(byte);
  }
}

KeyBytes KeyDecoder::Feed(uint8_t byte) {
  KeyBytes keys;
  bool after_cr = after_cr_;
  // The mark lives for one byte: CR LF gives one 0x0D, but CR, x, LF gives 0x0D, x, 0x0D.
  after_cr_ = false;
  switch (state_) {
    case State::kNormal:
      Plain(byte, after_cr, keys);
      break;
    case State::kEscape:
      if (byte == '[') {
        state_ = State::kCsiStart;
      } else if (byte == 'O') {
        state_ = State::kFinalByte;
      } else if (byte == kEsc) {
        // The state stays kEscape, so the second Esc can still open a sequence: Esc Esc [ A gives
        // one Esc.
        keys.Add(kEsc);  // Esc pressed twice: the first stands alone
      } else if (IsPrintableAscii(byte)) {
        state_ = State::kNormal;  // an Alt-prefixed key
      } else {
        keys.Add(kEsc);
        state_ = State::kNormal;
        Plain(byte, false, keys);
      }
      break;
    case State::kCsiStart:
    case State::kCsi:
      if (state_ == State::kCsiStart && byte == '[') {
        state_ = State::kFinalByte;  // Linux console function keys
      } else if (byte >= 0x20 && byte <= 0x3F) {
        state_ = State::kCsi;  // parameter and intermediate bytes
      } else if (byte >= 0x40 && byte <= 0x7E) {
        state_ = State::kNormal;  // final byte: the whole sequence is dropped
      } else {
        // Set before Plain, which moves on to kEscape when the byte is an Esc.
        state_ = State::kNormal;
        Plain(byte, false, keys);
      }
      break;
    case State::kFinalByte:
      state_ = State::kNormal;
      if (!IsPrintableAscii(byte)) Plain(byte, false, keys);
      break;
  }
  return keys;
}

KeyBytes KeyDecoder::Timeout() {
  KeyBytes keys;
  if (state_ == State::kEscape) keys.Add(kEsc);
  state_ = State::kNormal;
  return keys;
}

}  // namespace tq
