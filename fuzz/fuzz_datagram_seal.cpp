// Opening a sealed datagram and the checks that follow it, chosen by the
// first input byte:
//   0: Unseal on the input as it came from the wire, then (when it opens)
//      DecodeDatagram; a datagram that opens must be one this key sealed,
//      so with a key the fuzzer cannot know nothing may open, and a failed
//      open must leave the bytes as they were;
//   1: a datagram built from the input is sealed, then one byte of it is
//      changed (or none): only the unchanged one opens, to the same bytes
//      and fields;
//   2: a run of counters offered to a ReplayWindow, each checked against a
//      plain model (the set of counters taken and the highest one);
//   3: a run of datagrams to a ReplayCheck with rotations and a moving
//      clock, each verdict checked against the epochs' rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_key.h"
#include "fuzz/fuzz_support.h"
#include "wire/seal/datagram_seal.h"
#include "wire/seal/lan_key.h"
#include "wire/replay_check.h"
#include "wire/replay_window.h"
#include "wire/station_datagram.h"

namespace {

using namespace tq::tqnet;


const DatagramSeal& TheSeal() {
  static const DatagramSeal* seal = new DatagramSeal(tq::fuzzing::FuzzKey());
  return *seal;
}

void FuzzOpen(FuzzedDataProvider& in) {
  std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  const std::vector<uint8_t> before = bytes;
  size_t plain = 0;
  SealFields fields;
  const bool opened = TheSeal().Unseal(bytes.data(), bytes.size(), plain, fields);
  TQ_FUZZ_CHECK(!opened, "a datagram nobody sealed opened (%zu bytes)", bytes.size());
  TQ_FUZZ_CHECK(bytes == before, "a datagram that did not open was changed");
}

void FuzzSealed(FuzzedDataProvider& in) {
  Packet p;
  p.kind = in.ConsumeIntegralInRange<uint8_t>(0, kLastDatagramKind);
  p.source_station = in.ConsumeRandomLengthString(16);
  p.destination_station = in.ConsumeRandomLengthString(16);
  p.destination_socket = in.ConsumeRandomLengthString(9);
  p.source_socket = in.ConsumeRandomLengthString(9);
  SealFields fields;
  fields.to_epoch = in.ConsumeIntegral<uint64_t>();
  fields.from_epoch = in.ConsumeIntegral<uint64_t>();
  fields.counter = in.ConsumeIntegral<uint64_t>();
  fields.to_port = in.ConsumeIntegral<uint16_t>();
  fields.from_port = in.ConsumeIntegral<uint16_t>();
  const size_t flip_at = in.ConsumeIntegral<uint16_t>();
  const uint8_t flip = in.ConsumeIntegral<uint8_t>();
  const std::vector<uint8_t> message = in.ConsumeBytes<uint8_t>(tq::kMaxMessage + 1);
  p.message = message.data();
  p.length = message.size();
  std::array<uint8_t, kMaxDatagram> plain;
  const size_t size = EncodeDatagram(p, plain);
  if (size == 0) return;
  SealedDatagram sealed;
  const size_t sealed_size = TheSeal().Seal(plain.data(), size, fields, sealed);
  if (fields.counter == 0) {
    TQ_FUZZ_CHECK(sealed_size == 0, "sealed without a counter");
    return;
  }
  TQ_FUZZ_CHECK(sealed_size == size + kSealSize, "a datagram of %zu bytes sealed to %zu", size, sealed_size);
  const bool changed = flip != 0 && flip_at < sealed_size;
  if (changed) sealed[flip_at] ^= flip;
  size_t plain_size = 0;
  SealFields got;
  const bool opened = TheSeal().Unseal(sealed.data(), sealed_size, plain_size, got);
  TQ_FUZZ_CHECK(opened != changed, "byte %zu ^ %u: opened %d", flip_at, flip, opened);
  if (!opened) return;
  TQ_FUZZ_CHECK(plain_size == size && std::memcmp(sealed.data(), plain.data(), size) == 0,
                "opened to other bytes than were sealed");
  TQ_FUZZ_CHECK(got.to_epoch == fields.to_epoch && got.from_epoch == fields.from_epoch &&
                    got.counter == fields.counter && got.to_port == fields.to_port &&
                    got.from_port == fields.from_port,
                "opened to other fields than were sealed");
  Packet before, back;
  TQ_FUZZ_CHECK(DecodeDatagram(sealed.data(), plain_size, back) == DecodeDatagram(plain.data(), size, before),
                "the opened datagram decodes otherwise than the one sealed");
}

void FuzzWindow(FuzzedDataProvider& in) {
  ReplayWindow window;
  std::set<uint64_t> taken;
  uint64_t highest = 0;
  uint64_t counter = in.ConsumeIntegral<uint64_t>();
  while (in.remaining_bytes() > 0) {
    // Mostly small steps either way, now and then a jump.
    const int16_t step = in.ConsumeIntegral<int16_t>();
    if (in.ConsumeBool()) {
      counter = in.ConsumeIntegral<uint64_t>();
    } else {
      counter += static_cast<uint64_t>(static_cast<int64_t>(step));
    }
    const ReplayWindow::Verdict got = window.Take(counter);
    ReplayWindow::Verdict want;
    if (taken.empty() || counter > highest) {
      want = ReplayWindow::Verdict::kNewest;
    } else if (highest - counter > kReplayWindow) {
      want = ReplayWindow::Verdict::kBelowWindow;
    } else if (taken.count(counter) != 0) {
      want = ReplayWindow::Verdict::kSeen;
    } else {
      want = ReplayWindow::Verdict::kTaken;
    }
    TQ_FUZZ_CHECK(got == want, "counter %llu (highest %llu): verdict %d, not %d",
                  static_cast<unsigned long long>(counter), static_cast<unsigned long long>(highest),
                  static_cast<int>(got), static_cast<int>(want));
    if (want == ReplayWindow::Verdict::kNewest || want == ReplayWindow::Verdict::kTaken) {
      taken.insert(counter);
      if (counter > highest || taken.size() == 1) highest = counter;
      // The model forgets what lies far below: the window may too.
      while (!taken.empty() && highest - *taken.begin() > kReplayWindow) taken.erase(taken.begin());
    }
  }
}

void FuzzEpochs(FuzzedDataProvider& in) {
  constexpr size_t kPeers = 3;
  uint64_t now = in.ConsumeIntegralInRange<uint64_t>(0, 1ull << 50);
  uint64_t next_epoch = 1;
  ReplayCheck check(kPeers, next_epoch, now);
  // When each epoch was drawn; an epoch is a number that only grows here.
  std::vector<uint64_t> drawn{0, now};
  std::set<std::pair<uint64_t, uint64_t>> taken[kPeers];  // (epoch, counter)
  while (in.remaining_bytes() > 0) {
    now += in.ConsumeIntegralInRange<uint64_t>(0, 4 * kEpochLifetimeUs) / (in.ConsumeBool() ? 1 : 1000);
    if (check.RotationDue(now) && in.ConsumeBool()) {
      check.Rotate(++next_epoch, now);
      drawn.push_back(now);
    }
    const size_t peer = in.ConsumeIntegralInRange<size_t>(0, kPeers);
    const uint64_t epoch = in.ConsumeIntegralInRange<uint64_t>(0, next_epoch + 1);
    const uint64_t counter = in.ConsumeIntegralInRange<uint64_t>(0, 64);
    const ReplayCheck::Freshness got = check.Check(peer, epoch, counter, now);
    const bool taken_now = got == ReplayCheck::Freshness::kNewest || got == ReplayCheck::Freshness::kFresh;
    if (!taken_now) continue;
    TQ_FUZZ_CHECK(peer < kPeers && epoch >= 1 && epoch <= next_epoch, "took epoch %llu of peer %zu",
                  static_cast<unsigned long long>(epoch), peer);
    TQ_FUZZ_CHECK(epoch + 1 >= next_epoch, "took an epoch two rotations old");
    TQ_FUZZ_CHECK(now - drawn[epoch] < kMaxDatagramAgeUs, "took an epoch %llu us old",
                  static_cast<unsigned long long>(now - drawn[epoch]));
    TQ_FUZZ_CHECK(taken[peer].insert({epoch, counter}).second, "took counter %llu of epoch %llu twice",
                  static_cast<unsigned long long>(counter), static_cast<unsigned long long>(epoch));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      FuzzOpen(in);
      break;
    case 1:
      FuzzSealed(in);
      break;
    case 2:
      FuzzWindow(in);
      break;
    default:
      FuzzEpochs(in);
      break;
  }
  return 0;
}
