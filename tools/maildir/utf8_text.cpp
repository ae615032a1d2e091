#include "tools/maildir/utf8_text.h"

#include <iconv.h>

#include <array>
#include <cerrno>

namespace tq {
namespace {

bool IsLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
bool IsTrailByte(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

// How many bytes one unconvertible character takes: a well-formed pair
// that the code page leaves empty goes whole, anything else one byte.
size_t UnconvertibleLength(const char* bytes, size_t count) {
  return IsLeadByte(static_cast<unsigned char>(bytes[0])) && count >= 2 &&
                 IsTrailByte(static_cast<unsigned char>(bytes[1]))
             ? 2
             : 1;
}

}  // namespace

std::string Utf8KeepingBytes(std::string_view sjis, std::vector<size_t>& kept) {
  kept.clear();
  std::string out;
  out.reserve(sjis.size() + sjis.size() / 2);
  iconv_t descriptor = iconv_open("UTF-8", "CP932");
  if (descriptor == reinterpret_cast<iconv_t>(-1)) {
    // Without the conversion every byte above ASCII is one kept.
    for (size_t i = 0; i < sjis.size(); ++i) {
      if (static_cast<unsigned char>(sjis[i]) >= 0x80) kept.push_back(i);
    }
    return std::string(sjis);
  }
  std::string source(sjis);
  char* in = source.data();
  size_t in_left = source.size();
  std::array<char, 4096> chunk;
  while (in_left > 0) {
    char* out_pointer = chunk.data();
    size_t out_left = chunk.size();
    const size_t result = iconv(descriptor, &in, &in_left, &out_pointer, &out_left);
    const int error = errno;
    out.append(chunk.data(), chunk.size() - out_left);
    if (result != static_cast<size_t>(-1) || error == E2BIG) continue;
    // EILSEQ, or EINVAL for a lead byte that ends the text.
    const size_t length = UnconvertibleLength(in, in_left);
    kept.push_back(static_cast<size_t>(in - source.data()));
    out.append(in, length);
    in += length;
    in_left -= length;
    iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(descriptor);
  return out;
}

}  // namespace tq
