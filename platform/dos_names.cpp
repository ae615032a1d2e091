/*
 * Judges, matches and orders file names by MS-DOS rules. MatchesDosPattern expands pattern and
 * name into 11-byte blank-padded forms through FcbForm and FillPart, then compares them byte by
 * byte. IsReportableName strips a leading dot through NameForMatching before FitsDosName counts
 * the parts. CompareDosNames folds copies of both names instead. All work is on the caller's
 * strings and local buffers, so no state is shared.
 */
#include "platform/dos_names.h"

#include <array>
#include <cstring>

namespace tq {
namespace {

constexpr size_t kBaseLength = 8;
constexpr size_t kExtensionLength = 3;
constexpr size_t kFcbLength = kBaseLength + kExtensionLength;
// The 13-byte name field of the find data holds 12 characters and a NUL.
constexpr size_t kMaxStoredName = 12;

bool IsLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

bool IsInvalidNameByte(unsigned char c) {
  // This test must come first: strchr also finds the terminating NUL, and it is ruled out here.
  if (c <= 0x20 || c == 0x7F) return true;
  return std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr;
}

unsigned char Fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c; }

// Case-folds name into folded (NUL-terminated, cut to the buffer), leaving
// the second byte of a double-byte character as it is.
template <size_t N>
void FoldName(const char* name, std::array<unsigned char, N>& folded) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  // One byte is kept back for the NUL.
  while (*p != 0 && i + 1 < N) {
    if (IsLeadByte(*p) && p[1] != 0) {
      folded[i++] = *p++;
      // A double-byte character at the cut keeps its lead byte and loses the second.
      if (i + 1 >= N) break;
      folded[i++] = *p++;
    } else {
      folded[i++] = Fold(*p++);
    }
  }
  folded[i] = 0;
}

// Fills one part (base or extension) of the 11-character form from text,
// which stops at a dot or the end.  Returns where the text stopped.
const unsigned char* FillPart(const unsigned char* text, bool pattern, unsigned char* part, size_t width) {
  size_t i = 0;
  bool star = false;
  while (*text != 0 && *text != '.') {
    if (pattern && *text == '*') star = true;
    if (!star && i < width) {
      // A lead byte directly before a dot or the end is taken as a single byte; otherwise the
      // separator would be swallowed.
      if (IsLeadByte(*text) && text[1] != 0 && text[1] != '.') {
        part[i++] = *text++;
        // Bytes beyond the width are dropped, but the text pointer still moves past them, so the
        // extension is found after an overlong base.
        if (i < width) part[i++] = *text;
        ++text;
        continue;
      }
      part[i++] = Fold(*text);
    }
    ++text;
  }
  if (star) {
    for (; i < width; ++i) part[i] = '?';
  }
  return text;
}

std::array<unsigned char, kFcbLength> FcbForm(const char* text, bool pattern) {
  std::array<unsigned char, kFcbLength> form;
  form.fill(' ');
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  p = FillPart(p, pattern, form.data(), kBaseLength);
  // Without a dot the extension stays blank, so the pattern "*" matches names with no extension,
  // while "*.*" matches those with one too. Text from a second dot on is ignored.
  if (*p == '.') FillPart(p + 1, pattern, form.data() + kBaseLength, kExtensionLength);
  return form;
}

}  // namespace

bool FitsDosName(const char* name) {
  size_t base = 0;
  size_t extension = 0;
  bool dot = false;
  for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    if (*p == '.') {
      if (dot) return false;
      dot = true;
      continue;
    }
    if (IsInvalidNameByte(*p)) return false;
    ++(dot ? extension : base);
  }
  if (base < 1 || base > kBaseLength) return false;
  // A trailing dot with nothing after it is refused, as in "FOO.".
  if (dot && (extension < 1 || extension > kExtensionLength)) return false;
  return true;
}

bool IsReportableName(const char* name) {
  // The leading dot counts here: ".MLBOXFIL.001" has 13 characters and is refused, although the
  // name without it is 8.3.
  if (std::strlen(name) > kMaxStoredName) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return FitsDosName(NameForMatching(name));
}

const char* NameForMatching(const char* name) { return name[0] == '.' ? name + 1 : name; }

bool MatchesDosPattern(const char* pattern, const char* name) {
  if (pattern[0] == 0) return false;
  auto want = FcbForm(pattern, true);
  auto have = FcbForm(name, false);
  for (size_t i = 0; i < kFcbLength; ++i) {
    // A "?" in the name is an ordinary character; wildcards count in the pattern alone.
    if (want[i] != '?' && want[i] != have[i]) return false;
  }
  return true;
}

int CompareDosNames(const char* left, const char* right) {
  std::array<unsigned char, 256> a;
  std::array<unsigned char, 256> b;
  FoldName(left, a);
  FoldName(right, b);
  int folded = std::strcmp(reinterpret_cast<const char*>(a.data()), reinterpret_cast<const char*>(b.data()));
  if (folded != 0) return folded;
  // Names that differ in case alone are told apart here: "ABC" comes before "abc". Zero therefore
  // means identical bytes.
  return std::strcmp(left, right);
}

}  // namespace tq
