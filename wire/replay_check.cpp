/*
 * Judges a datagram by its epoch first, then by its counter in the peer's window for that epoch.
 * Rotation moves the current epoch and its windows to the previous place together, so counters
 * already taken stay taken during the grace. Epoch traffic skips the epoch test and has a separate
 * window.
 */
#include "wire/replay_check.h"

namespace tq::tqnet {

ReplayCheck::ReplayCheck(size_t peers, uint64_t epoch, uint64_t now_us)
    : current_(epoch), issued_(now_us), windows_(peers) {}

void ReplayCheck::Rotate(uint64_t new_epoch, uint64_t now_us) {
  // The old epoch retires when its time was up, however late this comes, so
  // that its grace never stretches.
  previous_ = current_;
  // An epoch issued at 0 s and rotated at 12 s retires at 10 s and is refused from 15 s; rotated
  // early, at 4 s, it retires at 4 s, which keeps now_us - retired_ from wrapping.
  retired_ = issued_ + kEpochLifetimeUs;
  if (retired_ > now_us) retired_ = now_us;
  current_ = new_epoch;
  issued_ = now_us;
  for (Windows& w : windows_) {
    w.previous = w.current;
    w.current.Reset();
    w.epoch_traffic.Reset();
  }
}

ReplayCheck::Freshness ReplayCheck::Check(size_t peer, uint64_t to_epoch, uint64_t counter, uint64_t now_us) {
  // Epoch 0 must stop here, or it could match previous_ before the first rotation.
  if (peer >= windows_.size() || to_epoch == 0) return Freshness::kStaleEpoch;
  ReplayWindow* window = nullptr;
  if (to_epoch == current_ && now_us - issued_ < kEpochLifetimeUs + kEpochGraceUs) {
    window = &windows_[peer].current;
  } else if (to_epoch == previous_ && now_us - retired_ < kEpochGraceUs) {
    window = &windows_[peer].previous;
  } else {
    return Freshness::kStaleEpoch;
  }
  return Judge(window->Take(counter));
}

ReplayCheck::Freshness ReplayCheck::CheckEpochTraffic(size_t peer, uint64_t counter) {
  if (peer >= windows_.size()) return Freshness::kReplayed;
  return Judge(windows_[peer].epoch_traffic.Take(counter));
}

ReplayCheck::Freshness ReplayCheck::Judge(ReplayWindow::Verdict verdict) {
  switch (verdict) {
    case ReplayWindow::Verdict::kNewest:
      return Freshness::kNewest;
    case ReplayWindow::Verdict::kTaken:
      return Freshness::kFresh;
    case ReplayWindow::Verdict::kSeen:
      return Freshness::kReplayed;
    case ReplayWindow::Verdict::kBelowWindow:
      return Freshness::kBelowWindow;
  }
  return Freshness::kReplayed;
}

}  // namespace tq::tqnet
