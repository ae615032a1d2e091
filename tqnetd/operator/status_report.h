// What `tqnetd status` shows: the station's figures since its start, kept
// by the event loop as datagrams come and go, and the facts they give at a
// moment.
#ifndef TQ_TQNETD_OPERATOR_STATUS_REPORT_H_
#define TQ_TQNETD_OPERATOR_STATUS_REPORT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tqnetd/operator/drop_counts.h"

namespace tq::station {

// What the report says, at one moment: the figures as numbers and names,
// for the text a person reads (tqnetd/operator/status_text.h) or any other form.
struct StatusFacts {
  struct Count {
    std::string kind;
    uint64_t count = 0;
  };
  struct PeerFacts {
    std::string name, address;
    uint64_t in = 0, out = 0;  // datagrams from its address, and to it
    bool heard = false;        // a datagram of it held (seal, sender, freshness)
    uint64_t heard_seconds_ago = 0;
    bool timed = false;  // a ping's round trip was measured
    uint64_t round_trip_us = 0;
    uint64_t round_trip_seconds_ago = 0;
    std::vector<Count> dropped;  // every kind, in the list's order
  };
  std::string station, listen;
  bool sealed = false;
  uint64_t up_seconds = 0;
  size_t sessions = 0;
  uint64_t mails_received = 0, mails_published = 0;
  // The file service's limit on a mail's bytes, and the mails refused over it.
  uint64_t mail_size_limit = 0, mails_over_size_limit = 0;
  std::vector<Count> dropped;  // every kind, strangers included
  std::vector<PeerFacts> peers;
};

class StatusReport {
 public:
  struct Station {
    std::string name;
    std::string listen;
    bool sealed = false;
  };
  // now_ms: a monotonic clock's milliseconds, here and below.
  void Start(Station station, const std::vector<std::pair<std::string, std::string>>& peers,
             uint64_t now_ms);

  // peer: the index of a peer, or kNoPeer.
  static constexpr size_t kNoPeer = static_cast<size_t>(-1);
  // A datagram came from the peer's address (counted in, whatever it is).
  void Arrived(size_t peer);
  // One of them held: its seal, its sender and its freshness (with a key).
  void Heard(size_t peer, uint64_t now_ms);
  void Sent(size_t peer);
  void Dropped(DropKind why, size_t peer);
  void RoundTrip(size_t peer, uint64_t microseconds, uint64_t now_ms);
  void MailReceived() { ++mails_received_; }
  void MailPublished() { ++mails_published_; }
  // The file service's limit on a mail's bytes, and a mail refused over it.
  void SetMailSizeLimit(uint64_t bytes) { mail_size_limit_ = bytes; }
  void MailOverSizeLimit() { ++mails_over_size_limit_; }

  StatusFacts Facts(uint64_t now_ms, size_t sessions) const;

 private:
  struct PeerFigures {
    std::string name, address;
    bool heard = false;
    uint64_t heard_ms = 0;
    bool timed = false;
    uint64_t round_trip_us = 0;
    uint64_t timed_ms = 0;
    uint64_t in = 0, out = 0;
    std::array<uint64_t, kDropKinds> dropped{};
  };
  Station station_;
  uint64_t start_ms_ = 0;
  std::vector<PeerFigures> peers_;
  std::array<uint64_t, kDropKinds> dropped_{};  // all, strangers included
  uint64_t mails_received_ = 0;
  uint64_t mails_published_ = 0;
  uint64_t mail_size_limit_ = 0;
  uint64_t mails_over_size_limit_ = 0;
};

// Control characters of a name from another host replaced by '?', as the
// log shows it.
std::string CleanName(const std::string& name);

}  // namespace tq::station

#endif  // TQ_TQNETD_OPERATOR_STATUS_REPORT_H_
