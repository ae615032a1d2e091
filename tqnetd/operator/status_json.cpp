/*
 * Builds the JSON report by joining strings, without a JSON library. StatusJson writes the
 * station's members and calls Peer for each peer; both use Drops for the counts, and texts pass
 * through String, which escapes control characters, so a line end inside a name cannot break the
 * single line. Nothing is kept between calls.
 */
#include "tqnetd/operator/status_json.h"

#include <array>
#include <cstdio>

namespace tq::station {
namespace {

// Decodes each character in full, since the right bit patterns alone can still spell a forbidden
// value. An empty text passes.
bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length; 0 marks bytes that cannot start a character: continuation
    // bytes, C0, C1 and everything from F5 up.
    size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    // Keeps the lead byte's value bits. For C3 A9 the length is 2 and the mask 0x1F, leaving 3;
    // the next byte adds 0x29, and (3 << 6) | 0x29 is 0xE9.
    uint32_t value = length == 1 ? c : c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // The least value that needs each length, with index 0 as filler. It refuses characters
    // written longer than necessary: E0 80 80 decodes to 0, below 0x800.
    constexpr std::array<uint32_t, 5> kLeast = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The text is judged as a whole: one bad byte makes all bytes from 0x80 up escapes, even those
// that form good characters.
std::string String(const std::string& text) {
  const bool utf8 = IsUtf8(text);
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
      std::array<char, 8> escape{};
      std::snprintf(escape.data(), escape.size(), "\\u%04x", static_cast<unsigned>(c));
      out += escape.data();
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string Number(uint64_t n) { return std::to_string(n); }

// The member names follow from the words for the drop kinds, so changing those words changes the
// JSON too.
std::string Key(const std::string& kind) {
  std::string key = kind;
  for (char& c : key) {
    if (c == ' ') c = '_';
  }
  return key;
}

std::string Drops(const std::vector<StatusFacts::Count>& counts) {
  std::string out = "{";
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) out += ",";
    out += String(Key(counts[i].kind)) + ":" + Number(counts[i].count);
  }
  return out + "}";
}

std::string Peer(const StatusFacts::PeerFacts& p) {
  std::string out = "{";
  out += "\"name\":" + String(p.name);
  out += ",\"address\":" + String(p.address);
  out += ",\"in\":" + Number(p.in);
  out += ",\"out\":" + Number(p.out);
  out += std::string(",\"heard\":") + (p.heard ? "true" : "false");
  // The flag decides, not the number, so 0 means less than a second ago while null means never.
  out += ",\"heard_seconds_ago\":" + (p.heard ? Number(p.heard_seconds_ago) : "null");
  out += ",\"round_trip_us\":" + (p.timed ? Number(p.round_trip_us) : "null");
  out += ",\"round_trip_seconds_ago\":" + (p.timed ? Number(p.round_trip_seconds_ago) : "null");
  out += ",\"dropped\":" + Drops(p.dropped);
  return out + "}";
}

}  // namespace

std::string StatusJson(const StatusFacts& facts) {
  std::string out = "{";
  // Scripts rely on the order and the names from here on; new members need a higher
  // kStatusJsonVersion.
  out += "\"version\":" + std::to_string(kStatusJsonVersion);
  out += ",\"station\":" + String(facts.station);
  out += ",\"listen\":" + String(facts.listen);
  out += std::string(",\"sealed\":") + (facts.sealed ? "true" : "false");
  out += ",\"up_seconds\":" + Number(facts.up_seconds);
  out += ",\"sessions\":" + Number(facts.sessions);
  out += ",\"mails_received\":" + Number(facts.mails_received);
  out += ",\"mails_published\":" + Number(facts.mails_published);
  out += ",\"mail_size_limit\":" + Number(facts.mail_size_limit);
  out += ",\"mails_over_size_limit\":" + Number(facts.mails_over_size_limit);
  out += ",\"dropped\":" + Drops(facts.dropped);
  out += ",\"peers\":[";
  for (size_t i = 0; i < facts.peers.size(); ++i) {
    if (i > 0) out += ",";
    out += Peer(facts.peers[i]);
  }
  return out + "]}";
}

}  // namespace tq::station
