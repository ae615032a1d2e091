/*
 * Keeps one vector entry for each echo probe under way. Begin adds it, and it leaves through
 * Answered, Expired, Forget or Gone, so no probe ends twice. Nothing here reads a clock: callers
 * pass the time in, milliseconds for the answer budget and microseconds for probes.
 */
#include "tqnetd/operator/echo.h"

#include <algorithm>

namespace tq::station {

bool Echo::MayAnswer(size_t peer, uint64_t now_ms) {
  // Grows to whatever index is given, so the caller must have checked peer against its table
  // first.
  if (budgets_.size() <= peer) budgets_.resize(peer + 1);
  return budgets_[peer].Take(static_cast<int64_t>(now_ms / 1000), kAnswersPerSecond);
}

std::optional<uint64_t> Echo::Begin(int fd, size_t peer, uint16_t sequence, uint64_t now_us) {
  if (probes_.size() >= kMostProbes) return std::nullopt;
  // Nonces of one run never repeat (an odd step through 2^64), so a late
  // answer is never taken for a later probe's.
  const uint64_t nonce = next_nonce_;
  // The constant ends in 6 and is even; | 1 makes it end in 7. An even step would reach at most
  // half of the values before repeating.
  next_nonce_ += 0x9E3779B97F4A7C16ull | 1;
  probes_.push_back(Probe{fd, peer, sequence, nonce, now_us});
  return nonce;
}

std::optional<Echo::Probe> Echo::Answered(size_t peer, uint64_t nonce) {
  auto it = std::find_if(probes_.begin(), probes_.end(),
                         [&](const Probe& p) { return p.nonce == nonce && p.peer == peer; });
  if (it == probes_.end()) return std::nullopt;
  Probe probe = *it;
  probes_.erase(it);
  return probe;
}

void Echo::Forget(uint64_t nonce) {
  probes_.erase(std::remove_if(probes_.begin(), probes_.end(), [&](const Probe& p) { return p.nonce == nonce; }),
                probes_.end());
}

void Echo::Expired(uint64_t now_us, std::vector<Probe>& out) {
  out.clear();
  for (auto it = probes_.begin(); it != probes_.end();) {
    if (now_us - it->sent_us >= kProbeUs) {
      out.push_back(*it);
      it = probes_.erase(it);
    } else {
      ++it;
    }
  }
}

int Echo::MsUntilDue(uint64_t now_us) const {
  int soonest = -1;
  for (const Probe& p : probes_) {
    // A probe sent at 5,000,000 is due at 6,000,000; asked at 5,998,500, the 1500 left give (1500
    // + 999) / 1000 = 2 ms.
    const uint64_t due = p.sent_us + kProbeUs;
    // Rounded up, so that the wait does not end just before the time.
    const int ms = due <= now_us ? 0 : static_cast<int>((due - now_us + 999) / 1000);
    if (soonest < 0 || ms < soonest) soonest = ms;
  }
  return soonest;
}

void Echo::Gone(int fd) {
  probes_.erase(std::remove_if(probes_.begin(), probes_.end(), [&](const Probe& p) { return p.fd == fd; }),
                probes_.end());
}

}  // namespace tq::station
