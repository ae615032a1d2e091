/*
 * Turns an upload's station and mail name into one file name and back; hexadecimal keeps '-' out
 * of both parts, so the first dash after the prefix divides them.
 */
#include "tqnetd/file_service/staging.h"

namespace tq::station {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

void AppendHex(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    // Unsigned, or a byte from 0x80 up could go negative and index before kDigits; 'M' (0x4D)
    // becomes "4d".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
}

// Takes lower case only, as AppendHex writes it, so a key has just one spelling.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool DecodeHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.resize(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = Nibble(hex[2 * i]);
    const int low = Nibble(hex[2 * i + 1]);
    // By now out is resized and may be partly overwritten.
    if (high < 0 || low < 0) return false;
    out[i] = char((high << 4) | low);
  }
  return true;
}

}  // namespace

std::string StagingFileName(std::string_view station, std::string_view name) {
  std::string file_name;
  file_name.reserve(kStagingPrefix.size() + 2 * station.size() + 1 + 2 * name.size());
  file_name.append(kStagingPrefix);
  AppendHex(file_name, station);
  file_name += '-';
  AppendHex(file_name, name);
  return file_name;
}

bool ParseStagingFileName(std::string_view file_name, std::string& station, std::string& name) {
  if (file_name.substr(0, kStagingPrefix.size()) != kStagingPrefix) return false;
  const std::string_view key = file_name.substr(kStagingPrefix.size());
  const size_t dash = key.find('-');
  if (dash == std::string_view::npos) return false;
  // An empty station passes, an empty name does not: ".tqstage--4d" gives "" and "M".
  return DecodeHex(key.substr(0, dash), station) && DecodeHex(key.substr(dash + 1), name) &&
         !name.empty();
}

}  // namespace tq::station
