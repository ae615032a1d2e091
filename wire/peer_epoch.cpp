/*
 * Decides from the age of a receiver's last confirmed epoch whether to send, ask or hold, and
 * matches epoch replies to the outstanding nonce.
 */
#include "wire/peer_epoch.h"

namespace tq::tqnet {

PeerEpoch::Plan PeerEpoch::ForSending(uint64_t now_us) const {
  // With no doubt raised, an epoch confirmed 1 s ago gives kSend, 3 s ago kSendAndAsk, 4 s ago
  // kHoldAndAsk.
  if (epoch_ == 0 || now_us - confirmed_ >= kEpochTrustUs) return Plan::kHoldAndAsk;
  if (doubted_ || now_us - confirmed_ >= kEpochRefreshUs) return Plan::kSendAndAsk;
  return Plan::kSend;
}

void PeerEpoch::Confirm(uint64_t epoch, uint64_t now_us) {
  if (epoch == 0) return;
  epoch_ = epoch;
  confirmed_ = now_us;
  doubted_ = false;
}

bool PeerEpoch::AskDue(uint64_t now_us) const {
  return ForSending(now_us) != Plan::kSend && (!asked_ever_ || now_us - asked_ >= kAskIntervalUs);
}

uint64_t PeerEpoch::Ask(uint64_t fresh_nonce, uint64_t now_us) {
  // Repeated requests share one nonce, so a late reply to an earlier one still counts.
  if (nonce_ == 0 || now_us - nonce_made_ >= kNonceLifetimeUs) {
    nonce_ = fresh_nonce;
    nonce_made_ = now_us;
  }
  asked_ = now_us;
  asked_ever_ = true;
  return nonce_;
}

bool PeerEpoch::Answer(uint64_t nonce, uint64_t epoch, uint64_t now_us) {
  if (nonce_ == 0 || nonce != nonce_ || now_us - nonce_made_ >= kNonceLifetimeUs || epoch == 0) return false;
  nonce_ = 0;
  Confirm(epoch, now_us);
  return true;
}

}  // namespace tq::tqnet
