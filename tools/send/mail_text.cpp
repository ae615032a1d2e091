#include "tools/send/mail_text.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace tq {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The well-formed UTF-8 sequence at the start of bytes: its length and code
// point, or 0 when it is not one (an overlong form, a surrogate, a stray
// continuation byte, a sequence cut short).
size_t DecodeUtf8(std::string_view bytes, uint32_t& code_point) {
  auto lead = static_cast<unsigned char>(bytes[0]);
  size_t length;
  uint32_t value;
  uint32_t least;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (!IsContinuation(c)) return 0;
    value = (value << 6) | (c & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

// Line and column of a byte offset of UTF-8 text (characters counted as
// whole sequences, anything else a byte at a time).
void Locate(std::string_view input, size_t offset, TextProblem& problem) {
  problem.offset = offset;
  problem.line = 1;
  problem.column = 1;
  size_t i = 0;
  while (i < offset) {
    if (input[i] == '\n') {
      ++problem.line;
      problem.column = 1;
      ++i;
      continue;
    }
    uint32_t ignored;
    size_t length = DecodeUtf8(input.substr(i), ignored);
    i += length == 0 ? 1 : length;
    ++problem.column;
  }
}

void Refuse(std::string_view input, size_t offset, TextProblem& problem) {
  Locate(input, offset, problem);
  uint32_t code_point = 0;
  size_t length = DecodeUtf8(input.substr(offset), code_point);
  std::array<char, 96> what{};
  if (length == 0) {
    std::snprintf(what.data(), what.size(), "the byte 0x%02X is not UTF-8 text",
                  static_cast<unsigned>(static_cast<unsigned char>(input[offset])));
    problem.what = what.data();
  } else {
    std::snprintf(what.data(), what.size(), " (U+%04X) cannot be written in code page 932",
                  static_cast<unsigned>(code_point));
    // A control or blank character would not show between the quotes.
    bool shown = code_point >= 0x20 && code_point != 0x7F && !(code_point >= 0x80 && code_point < 0xA0);
    problem.what = "the character";
    if (shown) problem.what += " '" + std::string(input.substr(offset, length)) + "'";
    problem.what += what.data();
  }
}

// Converts UTF-8 to code page 932; false with problem at the first
// character that does not go.
bool FromUtf8(std::string_view input, std::string& out, TextProblem& problem) {
  iconv_t descriptor = iconv_open("CP932", "UTF-8");
  if (descriptor == reinterpret_cast<iconv_t>(-1)) {
    problem = TextProblem{};
    problem.what = "this system has no conversion from UTF-8 to code page 932";
    return false;
  }
  std::string source(input);
  char* in = source.data();
  size_t in_left = source.size();
  std::array<char, 4096> chunk;
  bool whole = true;
  while (in_left > 0) {
    char* out_pointer = chunk.data();
    size_t out_left = chunk.size();
    size_t result = iconv(descriptor, &in, &in_left, &out_pointer, &out_left);
    int error = errno;
    out.append(chunk.data(), chunk.size() - out_left);
    if (result != static_cast<size_t>(-1)) continue;
    if (error == E2BIG) continue;
    // EILSEQ, or EINVAL for a sequence cut short at the end.
    Refuse(input, static_cast<size_t>(in - source.data()), problem);
    whole = false;
    break;
  }
  iconv_close(descriptor);
  return whole;
}

}  // namespace

bool ImportMailText(std::string_view input, bool utf8, std::string& text, TextProblem& problem) {
  text.clear();
  std::string converted;
  if (utf8) {
    if (!FromUtf8(input, converted, problem)) return false;
  } else {
    converted.assign(input);
  }
  // Code page 932 never uses the bytes of CR and LF inside a character.
  text.reserve(converted.size() + converted.size() / 32);
  for (size_t i = 0; i < converted.size(); ++i) {
    if (converted[i] == '\n' && (i == 0 || converted[i - 1] != '\r')) text.push_back('\r');
    text.push_back(converted[i]);
  }
  return true;
}

std::string DescribeProblem(const TextProblem& problem) {
  if (problem.line == 0) return problem.what;
  return "line " + std::to_string(problem.line) + ", column " + std::to_string(problem.column) + " (byte " +
         std::to_string(problem.offset) + "): " + problem.what;
}

}  // namespace tq
