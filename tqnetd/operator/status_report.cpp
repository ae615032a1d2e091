/*
 * Collects the running figures of the station and its peers, and copies them into a StatusFacts on
 * request. Start sets the peer table and has to come first: until then every peer index is out of
 * range and its events are passed over. Times are handed in as milliseconds and must come from one
 * clock, since Facts subtracts them.
 */
#include "tqnetd/operator/status_report.h"

#include <utility>

namespace tq::station {
namespace {

// Whole seconds, rounded down: from 1000 to 2999 is 1. A now before the earlier time gives 0, as
// the unsigned difference would wrap to a huge number.
uint64_t SecondsBetween(uint64_t earlier_ms, uint64_t now_ms) {
  return now_ms >= earlier_ms ? (now_ms - earlier_ms) / 1000 : 0;
}

// Every kind, in the kinds' order, under the words tqnetd/operator/drop_counts.h has.
std::vector<StatusFacts::Count> Counts(const std::array<uint64_t, kDropKinds>& counts) {
  std::vector<StatusFacts::Count> list;
  // Kinds with a count of 0 are listed too, so the list has the same length and order each time.
  for (size_t i = 0; i < kDropKinds; ++i) {
    list.push_back(StatusFacts::Count{DropWords(static_cast<DropKind>(i)), counts[i]});
  }
  return list;
}

}  // namespace

// Replaces control characters one for one, so "a\nb" becomes "a?b" and the length stays. The cast
// matters where char is signed: bytes from 0x80 up would be negative there and be taken for
// control characters.
std::string CleanName(const std::string& name) {
  std::string clean = name;
  for (char& c : clean) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return clean;
}

void StatusReport::Start(Station station, const std::vector<std::pair<std::string, std::string>>& peers,
                         uint64_t now_ms) {
  station_ = std::move(station);
  start_ms_ = now_ms;
  // Peers begin again with fresh figures; the station-wide counts are not touched here.
  peers_.clear();
  for (const auto& [name, address] : peers) {
    PeerFigures p;
    p.name = name;
    p.address = address;
    peers_.push_back(std::move(p));
  }
}

void StatusReport::Heard(size_t peer, uint64_t now_ms) {
  // An index outside the table is passed over, here and in the calls below, so a caller may hand
  // on kNoPeer.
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
  // The total counts even when the peer is unknown, so it can be higher than the sum over the
  // peers.
  ++dropped_[size_t(why)];
  if (peer < peers_.size()) ++peers_[peer].dropped[size_t(why)];
}

// Keeps the latest time only; there is no average or history.
void StatusReport::RoundTrip(size_t peer, uint64_t microseconds, uint64_t now_ms) {
  if (peer >= peers_.size()) return;
  peers_[peer].timed = true;
  peers_[peer].round_trip_us = microseconds;
  peers_[peer].timed_ms = now_ms;
}

// The result is a copy, so later events do not change a report that is being written.
StatusFacts StatusReport::Facts(uint64_t now_ms, size_t sessions) const {
  StatusFacts facts;
  facts.station = station_.name;
  facts.listen = station_.listen;
  facts.sealed = station_.sealed;
  facts.up_seconds = SecondsBetween(start_ms_, now_ms);
  facts.sessions = sessions;
  facts.mails_received = mails_received_;
  facts.mails_published = mails_published_;
  facts.mail_size_limit = mail_size_limit_;
  facts.mails_over_size_limit = mails_over_size_limit_;
  facts.dropped = Counts(dropped_);
  for (const PeerFigures& p : peers_) {
    StatusFacts::PeerFacts peer;
    peer.name = p.name;
    peer.address = p.address;
    peer.in = p.in;
    peer.out = p.out;
    peer.heard = p.heard;
    // 0 stands in for never, so a reader of the facts has to look at heard (or timed) before using
    // the seconds.
    peer.heard_seconds_ago = p.heard ? SecondsBetween(p.heard_ms, now_ms) : 0;
    peer.timed = p.timed;
    peer.round_trip_us = p.round_trip_us;
    peer.round_trip_seconds_ago = p.timed ? SecondsBetween(p.timed_ms, now_ms) : 0;
    peer.dropped = Counts(p.dropped);
    facts.peers.push_back(std::move(peer));
  }
  return facts;
}

}  // namespace tq::station
