#include "tqnetd/operator/status_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace tq::station {
namespace {

// "N thing" or "N things".
std::string CountOf(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Duration(uint64_t seconds) {
  char text[48];
  const uint64_t days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60;
  if (days > 0) {
    std::snprintf(text, sizeof text, "%" PRIu64 "d %02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, days, hours,
                  minutes, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, hours, minutes,
                  seconds % 60);
  }
  return text;
}

// Bytes as the settings take them: 10M, 512K, or the bare number.
std::string ByteCount(uint64_t bytes) {
  if (bytes != 0 && bytes % (uint64_t(1) << 30) == 0) return std::to_string(bytes >> 30) + "G";
  if (bytes != 0 && bytes % (uint64_t(1) << 20) == 0) return std::to_string(bytes >> 20) + "M";
  if (bytes != 0 && bytes % (uint64_t(1) << 10) == 0) return std::to_string(bytes >> 10) + "K";
  return std::to_string(bytes);
}

// parts joined by ", " after lead; a part that would pass the last column
// begins a line of its own, indented.
void AddList(std::vector<std::string>& lines, const std::string& lead, const std::vector<std::string>& parts,
             size_t indent) {
  std::string line = lead;
  bool first = true;
  for (const std::string& part : parts) {
    if (first) {
      line += part;
      first = false;
      continue;
    }
    if (line.size() + 2 + part.size() + 1 > kStatusColumns) {  // room for the "," that ends the line
      lines.push_back(line + ",");
      line = std::string(indent, ' ') + part;
    } else {
      line += ", " + part;
    }
  }
  lines.push_back(line);
}

// The kinds that happened.
std::vector<std::string> DropParts(const std::vector<StatusFacts::Count>& counts) {
  std::vector<std::string> parts;
  for (const StatusFacts::Count& c : counts) {
    if (c.count > 0) parts.push_back(std::to_string(c.count) + " " + c.kind);
  }
  return parts;
}

// A table row: each cell at its column, or where the cell before it ended;
// a cell that would pass the last column goes to its column on a line of
// its own.
struct Cell {
  size_t column;
  std::string text;
};

void AddRow(std::vector<std::string>& lines, const std::vector<Cell>& cells) {
  std::string line;
  for (const Cell& cell : cells) {
    size_t at = std::max(cell.column, line.empty() ? size_t{0} : line.size() + 1);
    if (at + cell.text.size() > kStatusColumns && !line.empty()) {
      lines.push_back(line);
      line.clear();
      at = cell.column + cell.text.size() > kStatusColumns && cell.text.size() < kStatusColumns
               ? kStatusColumns - cell.text.size()
               : cell.column;
    }
    line.resize(at, ' ');
    line += cell.text;
  }
  lines.push_back(line);
}

// The peer table's columns; the counts end at their column's right edge.
constexpr size_t kNameColumn = 0, kAddressColumn = 9, kHeardColumn = 32, kPingColumn = 41;
constexpr size_t kInColumn = 61, kOutColumn = 70, kCountWidth = 8;
constexpr size_t kDropIndent = 9;

std::string RightAligned(const std::string& text) {
  return text.size() >= kCountWidth ? text : std::string(kCountWidth - text.size(), ' ') + text;
}

std::string Heard(const StatusFacts::PeerFacts& p) {
  if (p.heard) return Ago(p.heard_seconds_ago);
  // Nothing went either way: this station has had nothing to say to it.
  // Otherwise it was spoken to (or sent what was not taken) and never heard.
  return p.in == 0 && p.out == 0 ? "not yet" : "never";
}

std::string LastPing(const StatusFacts::PeerFacts& p) {
  if (!p.timed) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.3f ms, %s", double(p.round_trip_us) / 1000.0,
                Ago(p.round_trip_seconds_ago).c_str());
  return text;
}

}  // namespace

std::string Ago(uint64_t seconds) {
  if (seconds < 100) return std::to_string(seconds) + "s ago";
  if (seconds < 100 * 60) return std::to_string(seconds / 60) + "m ago";
  if (seconds < 48 * 3600) return std::to_string(seconds / 3600) + "h ago";
  return std::to_string(seconds / 86400) + "d ago";
}

std::vector<std::string> StatusText(const StatusFacts& facts) {
  std::vector<std::string> lines;
  AddList(lines, "",
          {"station " + facts.station + " on " + facts.listen,
           facts.sealed ? "datagrams sealed with the LAN key" : "datagrams NOT sealed (no key file)"},
          2);
  AddList(lines, "",
          {"up " + Duration(facts.up_seconds), CountOf(facts.sessions, "session open", "sessions open"),
           "mails received " + std::to_string(facts.mails_received),
           "published " + std::to_string(facts.mails_published)},
          2);
  const std::vector<std::string> dropped = DropParts(facts.dropped);
  AddList(lines, "dropped: ", dropped.empty() ? std::vector<std::string>{"none"} : dropped, 9);
  lines.push_back("mails refused over the size limit of " + ByteCount(facts.mail_size_limit) + ": " +
                  std::to_string(facts.mails_over_size_limit));
  if (facts.peers.empty()) {
    lines.push_back("no peers");
    return lines;
  }
  AddRow(lines, {{kNameColumn, "peer"},
                 {kAddressColumn, "address"},
                 {kHeardColumn, "heard"},
                 {kPingColumn, "last ping"},
                 {kInColumn, RightAligned("in")},
                 {kOutColumn, RightAligned("out")}});
  for (const StatusFacts::PeerFacts& p : facts.peers) {
    AddRow(lines, {{kNameColumn, p.name},
                   {kAddressColumn, p.address},
                   {kHeardColumn, Heard(p)},
                   {kPingColumn, LastPing(p)},
                   {kInColumn, RightAligned(std::to_string(p.in))},
                   {kOutColumn, RightAligned(std::to_string(p.out))}});
    const std::vector<std::string> drops = DropParts(p.dropped);
    if (!drops.empty()) AddList(lines, std::string(kDropIndent, ' ') + "dropped: ", drops, kDropIndent + 9);
  }
  return lines;
}

}  // namespace tq::station
