/*
 * Turns UTF-8 into text a header line can hold, taking the plainest form that reads back the same.
 * UnstructuredText and DisplayName first test whether the text can stand as it is, and DisplayName
 * then tries a quoted string. Both fall back on EncodedWords, which cuts the text at character
 * boundaries and passes each part to Base64.
 */
#include "tools/maildir/header_text.h"

#include <cstdint>
#include <cstring>

namespace tq {
namespace {

constexpr size_t kLineLimit = 998;
// "=?UTF-8?B?" + 60 characters of base64 + "?=" makes 72 of the 75 an
// encoded word may have.
constexpr size_t kWordBytes = 45;

// Bytes of 0x80 and up fail whether char is signed (below 0x20) or not (above 0x7E). Empty text
// passes.
bool IsPrintableAscii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool IsAtomText(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter && std::strchr("!#$%&'*+-/=?^_`{|}~", c) == nullptr) return false;
  }
  return true;
}

// The length of the UTF-8 character that starts with this byte (1 for a
// byte that starts none), so that no encoded word splits a character.
size_t CharacterLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

std::string EncodedWords(std::string_view utf8) {
  std::string words;
  size_t at = 0;
  // Each turn takes at least one character, as none is longer than 4 bytes, so the loop ends.
  // Twenty characters of 3 bytes give two words, of 45 and 15 bytes.
  do {
    size_t end = at;
    while (end < utf8.size()) {
      size_t next = end + CharacterLength(static_cast<unsigned char>(utf8[end]));
      // A character cut short by the end of the text must not carry the word past it.
      if (next > utf8.size()) next = utf8.size();
      if (next - at > kWordBytes) break;
      end = next;
    }
    if (!words.empty()) words += "\n ";
    words += "=?UTF-8?B?" + Base64(utf8.substr(at, end - at)) + "?=";
    at = end;
  } while (at < utf8.size());
  return words;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    // Padding stands for the bytes the last group lacks: one byte left gives two digits and "==",
    // two give three digits and "=".
    out += left > 1 ? kDigits[(group >> 6) & 63] : '=';
    out += left > 2 ? kDigits[group & 63] : '=';
  }
  return out;
}

std::string UnstructuredText(std::string_view utf8, size_t name_length) {
  // A line break is not printable, so text holding one is encoded and cannot end the header line.
  // After "Subject: " (9) up to 989 octets stay plain.
  if (IsPrintableAscii(utf8) && utf8.find("=?") == std::string_view::npos &&
      name_length + utf8.size() <= kLineLimit) {
    return std::string(utf8);
  }
  return EncodedWords(utf8);
}

std::string DisplayName(std::string_view utf8) {
  // "=" and "?" are both atom characters, so IsAtomText alone would let an encoded word's opening
  // through.
  const bool looks_encoded = utf8.find("=?") != std::string_view::npos;
  if (IsAtomText(utf8) && !looks_encoded) return std::string(utf8);
  if (IsPrintableAscii(utf8) && !looks_encoded) {
    std::string quoted = "\"";
    for (char c : utf8) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted + "\"";
  }
  return EncodedWords(utf8);
}

}  // namespace tq
