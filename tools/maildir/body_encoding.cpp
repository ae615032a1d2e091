/*
 * Chooses how a body travels in one pass over its bytes and rewrites it only when it must.
 * EncodeBody copies the text unchanged unless a byte or a line's length rules that out; then
 * QuotedPrintable encodes the whole text from its start.
 */
#include "tools/maildir/body_encoding.h"

#include <array>

namespace tq {
namespace {

constexpr size_t kLineLimit = 998;
constexpr size_t kQuotedLineLimit = 76;

}  // namespace

std::string QuotedPrintable(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t column = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += '\n';
      column = 0;
      continue;
    }
    // The end of the text counts as a break too: "a " becomes "a=20".
    const bool before_break = i + 1 == text.size() || text[i + 1] == '\n';
    const bool literal = (c >= 0x21 && c <= 0x7E && c != '=') || ((c == ' ' || c == '\t') && !before_break);
    std::array<char, 4> piece{};
    size_t length = 1;
    if (literal) {
      piece[0] = static_cast<char>(c);
    } else {
      piece[0] = '=';
      piece[1] = kHex[c >> 4];
      piece[2] = kHex[c & 0x0F];
      length = 3;
    }
    // A soft break leaves room for its "=" on the line it ends.
    if (column + length > kQuotedLineLimit - 1) {
      out += "=\n";
      column = 0;
    }
    // The piece goes in whole, so an escape is never split: at column 73 three more characters
    // would make 76, over the 75 allowed, and "=3D" starts the next line.
    out.append(piece.data(), length);
    column += length;
  }
  return out;
}

EncodedBody EncodeBody(std::string_view text) {
  bool eight_bit = false;
  bool plain = true;
  size_t line = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      line = 0;
      continue;
    }
    // Octets are counted since the last LF: the 998th passes, the 999th ends the scan.
    if (c == '\0' || c == '\r' || ++line > kLineLimit) {
      plain = false;
      break;
    }
    if (c >= 0x80) eight_bit = true;
  }
  if (plain) return EncodedBody{eight_bit ? "8bit" : "7bit", std::string(text)};
  return EncodedBody{"quoted-printable", QuotedPrintable(text)};
}

}  // namespace tq
