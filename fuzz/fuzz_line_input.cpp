// LineInput under any key stream.  The first bytes choose the field length
// (1 to 60), the keep-display flag and the terminator set (one of those the
// program uses, or one made from the input); the rest are the keys.  When
// they run out, the set's first terminator is typed, which ends any call.
//
// The field buffer is exactly length + 1 bytes, so a write past it is
// reported.  On return the text must be at most length bytes before its NUL,
// made of whole characters, and the key must be one of the set.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/core/line_input.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/fake_console.h"

namespace {

using tq::fuzzing::Fail;

bool IsLead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool IsTrail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
bool IsSingle(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF); }

// The sets of the program's fields: the menu and the yes/no answers (CR),
// the recipient numbers (Esc, CR), the mail list command.
const std::vector<std::vector<uint8_t>> kProgramSets = {
    {'\r', 0xFF},
    {0x1B, '\r', 0xFF},
    {'Q', 'q', 'N', 'n', 'B', 'b', '\r', 0xFF},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tq::fuzzing::AbortOnDoubleFailure();
  // The first bytes: field length, keep-display flag, column, row, the
  // terminator set; a missing byte counts as 0.
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  const int16_t length = static_cast<int16_t>(1 + next() % 60);
  const int16_t keep_display = static_cast<int16_t>(next() % 3);
  const int16_t column = static_cast<int16_t>(1 + next() % 80);
  const int16_t row = static_cast<int16_t>(1 + next() % 25);

  std::vector<uint8_t> terminators;
  const size_t choice = next() % (kProgramSets.size() + 1);
  if (choice < kProgramSets.size()) {
    terminators = kProgramSets[choice];
  } else {
    // A set of one to eight bytes; 0xFF ends it and is never a member.
    const size_t members = 1 + next() % 8;
    for (size_t i = 0; i < members; ++i) {
      uint8_t b = next();
      terminators.push_back(b == 0xFF ? '\r' : b);
    }
    terminators.push_back(0xFF);
  }
  const std::string keys(reinterpret_cast<const char*>(data) + at, size - at);

  tq::testing::FakeConsole console;
  console.Type(keys);
  console.OnIdle([&] { console.Type(std::string(1, static_cast<char>(terminators[0]))); });

  // The buffer holds length + 1 bytes and nothing more; the bytes start as
  // a value no key produces, so that untouched bytes stand out.
  std::vector<char> buffer(static_cast<size_t>(length) + 1, '\x7f');
  const uint16_t key = tq::LineInput(column, row, length, terminators.data(), buffer.data(), keep_display);

  tq::fuzzing::Trace("length %d, keep %d: key %04x, text \"%.*s\"", length, keep_display, key, length, buffer.data());
  const uint8_t low = static_cast<uint8_t>(key & 0xFF);
  bool member = false;
  for (size_t i = 0; terminators[i] != 0xFF; ++i) member = member || terminators[i] == low;
  if (!member) Fail("LineInput returned the key %04x, whose low byte is no terminator", key);
  if (key > 0xFF && !IsLead(static_cast<uint8_t>(key >> 8))) Fail("a two-byte key %04x without a lead byte", key);

  const void* nul = std::memchr(buffer.data(), '\0', buffer.size());
  if (nul == nullptr) Fail("no NUL within the %d + 1 bytes of the field", length);
  const size_t text_length = static_cast<size_t>(static_cast<const char*>(nul) - buffer.data());
  if (text_length > static_cast<size_t>(length)) Fail("%zu bytes stored in a field of %d", text_length, length);
  // The text is whole characters: displayable single bytes and complete
  // double-byte characters, never half of one.
  for (size_t i = 0; i < text_length;) {
    const uint8_t b = static_cast<uint8_t>(buffer[i]);
    if (IsLead(b)) {
      if (i + 1 >= text_length || !IsTrail(static_cast<uint8_t>(buffer[i + 1]))) {
        Fail("the field text holds half a double-byte character at %zu", i);
      }
      i += 2;
    } else if (IsSingle(b)) {
      ++i;
    } else {
      Fail("the field text holds the byte %02x, which no key stores", b);
    }
  }
  // What is echoed on standard output is only ever typed text.
  for (char c : console.StdoutOutput()) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (!IsSingle(b) && !IsLead(b) && !IsTrail(b)) Fail("the echo holds the byte %02x", b);
  }
  return 0;
}
