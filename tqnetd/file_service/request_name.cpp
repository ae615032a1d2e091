#include "tqnetd/file_service/request_name.h"

#include "platform/dos_names.h"

#include <cstring>

namespace tq::station {
namespace {

constexpr std::string_view kMailPrefix = "MLBOXFIL";  // before the dot

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool HasMailPrefix(std::string_view name) {
  if (name.size() < kMailPrefix.size()) return false;
  for (size_t i = 0; i < kMailPrefix.size(); ++i) {
    if (Upper(name[i]) != kMailPrefix[i]) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Upper(c);
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsMailFileName(std::string_view name) {
  if (!HasMailPrefix(name) || name.size() < kMailPrefix.size() + 2) return false;
  if (name[kMailPrefix.size()] != '.') return false;
  const std::string_view digits = name.substr(kMailPrefix.size() + 1);
  if (digits.size() > 3) return false;
  for (char c : digits) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

bool IsMailPattern(std::string_view name) {
  return name.size() == kMailPrefix.size() + 2 && HasMailPrefix(name) &&
         name[kMailPrefix.size()] == '.' && name[kMailPrefix.size() + 1] == '*';
}

bool MatchesMailPattern(std::string_view name) {
  // A mail's own name, "MLBOXFIL." and three hexadecimal digits (nearly
  // every name a listing looks at), is an 8.3 name the pattern matches;
  // told without the copy and the general matching below.
  if (name.size() == kMailPrefix.size() + 4 && name[kMailPrefix.size()] == '.' && HasMailPrefix(name) &&
      HexValue(name[9]) >= 0 && HexValue(name[10]) >= 0 && HexValue(name[11]) >= 0) {
    return true;
  }
  // The same matching as the program's own directory search.
  const std::string text(name);
  return FitsDosName(text.c_str()) && MatchesDosPattern("MLBOXFIL.*", text.c_str());
}

bool StartsWithMailPrefix(std::string_view name) {
  return HasMailPrefix(name) && name.size() > kMailPrefix.size() && name[kMailPrefix.size()] == '.';
}

bool SplitRequestName(const uint8_t* field, size_t size, RequestName& name) {
  const void* nul = std::memchr(field, 0, size);
  if (nul == nullptr) return false;
  // Filled in place: a request costs no allocation once the strings have
  // grown to the longest name.
  const char* text = reinterpret_cast<const char*>(field);
  const size_t length = size_t(static_cast<const uint8_t*>(nul) - field);
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (length == 0 || !separator(text[0])) return false;
  size_t slash = length - 1;
  while (!separator(text[slash])) --slash;
  name.directory.assign(text, slash == 0 ? 1 : slash);
  for (char& c : name.directory) {
    if (c == '\\') c = '/';
  }
  name.last.assign(text + slash + 1, length - slash - 1);
  return !name.last.empty();
}

}  // namespace tq::station
