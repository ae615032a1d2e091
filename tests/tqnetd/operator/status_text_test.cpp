// The status report's text: what a person reads of the facts, in lines
// that fit 80 columns whatever the counts, addresses and kinds of drops.
#include "tqnetd/operator/status_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tqnetd/operator/status_report.h"

namespace tq::station {
namespace {

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Every kind, with the counts given by kind (the others 0).
std::vector<StatusFacts::Count> Drops(const std::vector<std::pair<DropKind, uint64_t>>& counts) {
  std::vector<StatusFacts::Count> list;
  for (size_t i = 0; i < kDropKinds; ++i) list.push_back({DropWords(static_cast<DropKind>(i)), 0});
  for (const auto& [kind, count] : counts) list[static_cast<size_t>(kind)].count = count;
  return list;
}

StatusFacts::PeerFacts Peer(const std::string& name, const std::string& address) {
  StatusFacts::PeerFacts p;
  p.name = name;
  p.address = address;
  p.dropped = Drops({});
  return p;
}

// A station of three peers: one heard and pinged, one spoken to that never
// answered, one nothing went to or came from.
StatusFacts Typical() {
  StatusFacts f;
  f.station = "PC01";
  f.listen = "192.168.10.1:47101";
  f.sealed = true;
  f.up_seconds = 3723;
  f.sessions = 1;
  f.mails_received = 2;
  f.mails_published = 2;
  f.mail_size_limit = 10 << 20;
  f.mails_over_size_limit = 1;
  f.dropped = Drops({{DropKind::kNotAPeer, 1}, {DropKind::kReplayed, 3}});
  StatusFacts::PeerFacts pc02 = Peer("PC02", "192.168.10.2:47101");
  pc02.in = 120;
  pc02.out = 118;
  pc02.heard = true;
  pc02.heard_seconds_ago = 4;
  pc02.timed = true;
  pc02.round_trip_us = 412;
  pc02.round_trip_seconds_ago = 125;
  pc02.dropped = Drops({{DropKind::kReplayed, 3}});
  StatusFacts::PeerFacts pc03 = Peer("PC03", "192.168.10.3:47101");
  pc03.out = 6;
  f.peers = {pc02, pc03, Peer("PC04", "192.168.10.4:47101")};
  return f;
}

TEST(StatusText, ATypicalReport) {
  EXPECT_EQ(Joined(StatusText(Typical())),
            "station PC01 on 192.168.10.1:47101, datagrams sealed with the LAN key\n"
            "up 01:02:03, 1 session open, mails received 2, published 2\n"
            "dropped: 1 not a peer, 3 replayed\n"
            "mails refused over the size limit of 10M: 1\n"
            "peer     address                heard    last ping                 in      out\n"
            "PC02     192.168.10.2:47101     4s ago   0.412 ms, 2m ago         120      118\n"
            "         dropped: 3 replayed\n"
            "PC03     192.168.10.3:47101     never    -                          0        6\n"
            "PC04     192.168.10.4:47101     not yet  -                          0        0\n");
}

TEST(StatusText, SessionsAreCountedInTheSingularAndThePlural) {
  StatusFacts f = Typical();
  for (size_t sessions : {0, 1, 2, 32}) {
    f.sessions = sessions;
    const std::string text = Joined(StatusText(f));
    const std::string expected = std::to_string(sessions) + (sessions == 1 ? " session open," : " sessions open,");
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  }
}

// The widest facts there can be: IPv6 addresses, counts of 20 digits, every
// kind of drop at once and more kinds than today's, a ping of a second that
// is days old.  Every line fits, and every figure is still there.
TEST(StatusText, EveryLineFitsEightyColumnsWhateverTheFacts) {
  StatusFacts f;
  f.station = "PC01LONG";
  f.listen = "[fd00:1234:5678:9abc:def0:1234:5678:9abc]:65535";
  f.sealed = false;
  f.up_seconds = UINT64_MAX / 1000;
  f.sessions = 32;
  f.mails_received = UINT64_MAX;
  f.mails_published = UINT64_MAX;
  f.mail_size_limit = UINT64_MAX;
  f.mails_over_size_limit = UINT64_MAX;
  // Every kind of today, and more of them.
  for (size_t i = 0; i < kDropKinds; ++i) f.dropped.push_back({DropWords(static_cast<DropKind>(i)), UINT64_MAX});
  for (const char* kind : {"a kind of tomorrow", "another kind of tomorrow"}) f.dropped.push_back({kind, UINT64_MAX});
  StatusFacts::PeerFacts p = Peer("PC02LONG", "[fd00:1234:5678:9abc:def0:1234:5678:9abd]:65535");
  p.in = UINT64_MAX;
  p.out = UINT64_MAX;
  p.heard = true;
  p.heard_seconds_ago = UINT64_MAX / 1000;
  p.timed = true;
  p.round_trip_us = 999999;
  p.round_trip_seconds_ago = 400000;
  p.dropped = f.dropped;
  f.peers = {p, Peer("PC03", "10.0.0.3:47101")};

  const std::vector<std::string> lines = StatusText(f);
  for (const std::string& line : lines) EXPECT_LE(line.size(), kStatusColumns) << "'" << line << "'";
  const std::string text = Joined(lines);
  // Every kind, of the station's and of the peer's drops.
  for (const StatusFacts::Count& c : f.dropped) {
    const std::string shown = std::to_string(c.count) + " " + c.kind;
    size_t first = text.find(shown);
    ASSERT_NE(first, std::string::npos) << shown << "\n" << text;
    EXPECT_NE(text.find(shown, first + 1), std::string::npos) << "the peer's " << shown << "\n" << text;
  }
  EXPECT_NE(text.find(f.listen), std::string::npos) << text;
  EXPECT_NE(text.find(p.address), std::string::npos) << text;
  EXPECT_NE(text.find("999.999 ms, 4d ago"), std::string::npos) << text;
  EXPECT_NE(text.find("datagrams NOT sealed"), std::string::npos) << text;
  // The short peer after the long one keeps its columns.
  EXPECT_NE(text.find("PC03     10.0.0.3:47101         not yet  -                          0        0\n"),
            std::string::npos)
      << text;
}

struct AgoCase {
  uint64_t seconds;
  const char* shown;
};

TEST(StatusText, AgesAreShownInTheirLargestWholeUnit) {
  const AgoCase cases[] = {{0, "0s ago"},    {99, "99s ago"},    {100, "1m ago"},   {5999, "99m ago"},
                           {6000, "1h ago"}, {172799, "47h ago"}, {172800, "2d ago"}, {8640000, "100d ago"}};
  for (const AgoCase& c : cases) EXPECT_EQ(Ago(c.seconds), c.shown) << c.seconds;
}

TEST(StatusText, NothingDroppedIsNone) {
  StatusFacts f = Typical();
  f.dropped = Drops({});
  const std::vector<std::string> lines = StatusText(f);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "dropped: none");
}

TEST(StatusText, AStationWithoutPeersSaysSo) {
  StatusFacts f = Typical();
  f.peers.clear();
  const std::vector<std::string> lines = StatusText(f);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "no peers");
}

}  // namespace
}  // namespace tq::station
