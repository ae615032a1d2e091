#include "tqnetd/status_report.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

namespace tq::station {
namespace {

// The day part appears only from 86400 seconds up: 93784 gives "1d 02:03:04", while 59 gives
// "00:00:59".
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

// Drops: only the kinds that happened (tqnetd/drop_counts.h has the words).
std::string Drops(const std::array<uint64_t, kDropKinds>& d) {
  const std::string kinds = DropList(d);
  return kinds.empty() ? "none" : kinds;
}

}  // namespace

std::string CleanName(const std::string& name) {
  std::string clean = name;
  for (char& c : clean) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
    // letters would turn into '?'.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return clean;
}

void StatusReport::Start(Station station, const std::vector<std::pair<std::string, std::string>>& peers,
                         uint64_t now_ms) {
  station_ = std::move(station);
  start_ms_ = now_ms;
  peers_.clear();
  for (const auto& [name, address] : peers) {
    PeerFigures p;
    p.name = name;
    p.address = address;
    peers_.push_back(std::move(p));
  }
}

void StatusReport::Heard(size_t peer, uint64_t now_ms) {
  if (peer >= peers_.size()) return;
  peers_[peer].heard = true;
  peers_[peer].heard_ms = now_ms;
}

void StatusReport::Arrived(size_t peer) {
  if (peer < peers_.size()) ++peers_[peer].in;
}

void StatusReport::Sent(size_t peer) {
  if (peer < peers_.size()) ++peers_[peer].out;
}

void StatusReport::Dropped(DropKind why, size_t peer) {
  ++dropped_[size_t(why)];
  if (peer < peers_.size()) ++peers_[peer].dropped[size_t(why)];
}

void StatusReport::RoundTrip(size_t peer, uint64_t microseconds) {
  if (peer >= peers_.size()) return;
  peers_[peer].timed = true;
  peers_[peer].round_trip_us = microseconds;
}

std::vector<std::string> StatusReport::Lines(uint64_t now_ms, size_t sessions) const {
  std::vector<std::string> lines;
  char text[512];
  lines.push_back("station " + station_.name + ", listening on " + station_.listen + ", " +
                  (station_.sealed ? "datagrams sealed with the LAN key" : "datagrams NOT sealed (no key file)"));
  std::snprintf(text, sizeof text, "up %s, %zu sessions open, mails received %" PRIu64 ", published %" PRIu64,
                Duration(now_ms >= start_ms_ ? (now_ms - start_ms_) / 1000 : 0).c_str(), sessions,
                mails_received_, mails_published_);
  lines.push_back(text);
  lines.push_back("dropped: " + Drops(dropped_));
  if (peers_.empty()) {
    lines.push_back("no peers");
    return lines;
  }
  lines.push_back("peer             address                 heard     rtt ms      in     out  dropped");
  for (const PeerFigures& p : peers_) {
    std::string heard = "never";
    if (p.heard) heard = std::to_string(now_ms >= p.heard_ms ? (now_ms - p.heard_ms) / 1000 : 0) + "s ago";
    char rtt[32] = "-";
    if (p.timed) std::snprintf(rtt, sizeof rtt, "%.3f", double(p.round_trip_us) / 1000.0);
    std::snprintf(text, sizeof text, "%-16s %-23s %-9s %6s %7" PRIu64 " %7" PRIu64 "  %s", p.name.c_str(),
                  p.address.c_str(), heard.c_str(), rtt, p.in, p.out, Drops(p.dropped).c_str());
    lines.push_back(text);
  }
  return lines;
}

}  // namespace tq::station
