/*
 * Turns text from one character set to the other with iconv and probes the user's locale to learn
 * whether such conversion is wanted. Convert puts the bytes held in pending_ before the new ones,
 * so calls on one converter must come in stream order, and Flush ends the stream.
 * WriteTerminalText joins the two halves: it probes the locale once, then converts and writes a
 * whole text in one call.
 */
#include "platform/text_converter.h"

#include <langinfo.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

namespace tq {
namespace {

constexpr size_t kChunk = 512;

bool IsLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
bool IsTrailByte(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

TextConverter::TextConverter(Direction direction)
    : direction_(direction),
      descriptor_(direction == Direction::kCp932ToUtf8 ? iconv_open("UTF-8", "CP932") : iconv_open("CP932", "UTF-8")) {}

TextConverter::~TextConverter() {
  if (Ready()) iconv_close(descriptor_);
}

// How many bytes one unconvertible character takes, so that it becomes a
// single "?": a whole double-byte pair or a whole UTF-8 sequence when its
// bytes are well formed, else one byte.
size_t TextConverter::InvalidLength(const char* bytes, size_t count) const {
  // Reads bytes[0] unchecked, so count must be at least 1; Convert calls this only while input is
  // left.
  auto lead = static_cast<unsigned char>(bytes[0]);
  if (direction_ == Direction::kCp932ToUtf8) {
    return (IsLeadByte(lead) && count >= 2 && IsTrailByte(static_cast<unsigned char>(bytes[1]))) ? 2 : 1;
  }
  // Leads that cannot start a well-formed sequence (0x80 to 0xC1, 0xF5 and up) fall through to 1.
  // For example 0xE3 gives 3, and becomes one "?" only if two continuation bytes follow.
  size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 1;
  if (length > count) return 1;
  for (size_t i = 1; i < length; ++i) {
    if (!IsContinuation(static_cast<unsigned char>(bytes[i]))) return 1;
  }
  return length;
}

void TextConverter::Convert(const char* bytes, size_t count, std::string& out) {
  if (!Ready()) {
    out.append(bytes, count);
    return;
  }
  // The joined text lives in a local string, so pending_ can be assigned from it below while in
  // still points into it.
  std::string input = std::move(pending_);
  pending_.clear();
  input.append(bytes, count);
  char* in = input.data();
  size_t in_left = input.size();
  std::array<char, kChunk> chunk;
  while (in_left > 0) {
    char* out_pointer = chunk.data();
    size_t out_left = chunk.size();
    size_t result = iconv(descriptor_, &in, &in_left, &out_pointer, &out_left);
    // Taken at once, since the append below may allocate and change errno.
    int error = errno;
    // Done before the result is looked at: iconv may have converted good characters before it
    // stopped at a bad one.
    out.append(chunk.data(), chunk.size() - out_left);
    if (result != static_cast<size_t>(-1)) break;
    // Only the chunk was full; in and in_left already stand past what was converted, so the loop
    // goes on from there.
    if (error == E2BIG) continue;
    if (error == EINVAL) {
      pending_.assign(in, in_left);  // the start of a character: wait for the rest
      break;
    }
    // EILSEQ (or anything else): one "?" for the character, then go on.
    size_t skip = InvalidLength(in, in_left);
    in += skip;
    in_left -= skip;
    out.push_back('?');
    iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
  }
}

// One "?" stands for the character however many bytes of it were held, and a second Flush adds
// nothing.
void TextConverter::Flush(std::string& out) {
  if (pending_.empty()) return;
  pending_.clear();
  out.push_back('?');
  if (Ready()) iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
}

bool IsUtf8Codeset(const char* codeset) {
  if (codeset == nullptr) return false;
  std::string letters;
  for (const char* p = codeset; *p != 0; ++p) {
    // Hyphens and underscores are skipped and letters raised, so "utf-8", "UTF_8" and "utf8" all
    // compare as "UTF8".
    if (*p == '-' || *p == '_') continue;
    letters.push_back(*p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 'a' + 'A') : *p);
  }
  return letters == "UTF8";
}

bool LocaleUsesUtf8() { return ProbeUserLocale().utf8; }

UserLocale ProbeUserLocale() {
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  // A copy is needed because a later setlocale may overwrite the string it returned.
  std::string saved = current != nullptr ? current : "C";
  UserLocale locale;
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    locale.installed = true;
    // nl_langinfo answers for the locale in force, so it must be asked before the program's own is
    // put back.
    locale.utf8 = IsUtf8Codeset(nl_langinfo(CODESET));
  }
  // Byte classification elsewhere in the program must not change with the
  // user's locale: put the program's own back.
  std::setlocale(LC_CTYPE, saved.c_str());
  return locale;
}

const char* RequestedLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "";
}

void WriteTerminalText(int fd, const char* text, size_t count) {
  static const bool utf8 = ProbeUserLocale().utf8;
  std::string converted;
  if (utf8) {
    // The converter lasts for this call only, so each text must end on a whole character; half a
    // pair comes out as "?".
    TextConverter converter(TextConverter::Direction::kCp932ToUtf8);
    converter.Convert(text, count, converted);
    converter.Flush(converted);
    text = converted.data();
    count = converted.size();
  }
  while (count > 0) {
    ssize_t n = ::write(fd, text, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    count -= static_cast<size_t>(n);
  }
}

}  // namespace tq
