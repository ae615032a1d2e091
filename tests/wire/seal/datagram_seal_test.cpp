// Sealed datagrams: the seal on the wire, what breaks it, and the counters
// it seals with.
#include "wire/seal/datagram_seal.h"
#include "wire/replay_window.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace tq::tqnet {
namespace {

using Bytes = std::vector<uint8_t>;

// ASSERT_TRUE needs a function returning void, hence the out parameter. A failed parse leaves only
// this function, and the calling test runs on.
void MakeKey(LanKey& key, char digit) {
  std::string text(64, digit);
  ASSERT_TRUE(key.Parse(text.data(), text.size()));
}

// A datagram of fixed addresses around the given text. The packet only points at the text, which
// lives until the encoding is done; the bytes are then cut to the encoded size.
Bytes Plain(const std::string& text) {
  Packet p;
  p.source_station = "PC02";
  p.destination_station = "PC01";
  p.destination_socket = "fserv";
  p.source_socket = "file";
  p.message = reinterpret_cast<const uint8_t*>(text.data());
  p.length = text.size();
  std::array<uint8_t, kMaxDatagram> out;
  size_t size = EncodeDatagram(p, out);
  return Bytes(out.begin(), out.begin() + size);
}

// Least significant byte first, whatever the host's order: starting at p[7] leaves p[0] in the low
// bits, so 34 12 and six zeros read as 0x1234.
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

class DatagramSealTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeKey(key, '7'); }
  // Sealed at the test's clock, now.
  Bytes Seal(DatagramSeal& seal, const Bytes& plain) {
    SealedDatagram out;
    size_t size = seal.Seal(plain.data(), plain.size(), fields, out);
    return Bytes(out.begin(), out.begin() + size);
  }
  LanKey key;
  uint64_t now = 5'000'000'000'000;  // microseconds
  // The order is to_epoch, from_epoch, counter, to_port, from_port. The counter copies now, so now
  // has to be declared first; changing now later does not reach the fields.
  SealFields fields{0x1111222233334444, 0x5555666677778888, now, 0x4e20, 0xc351};
};

TEST_F(DatagramSealTest, TheSealOnTheWire) {
  DatagramSeal seal(key);
  const Bytes plain = Plain("hello");
  const Bytes sealed = Seal(seal, plain);
  // The 60 bytes are two epochs and a counter of 8 each, two ports of 2 and a MAC of 32: 24 + 4 +
  // 32.
  ASSERT_EQ(sealed.size(), plain.size() + 60);
  EXPECT_EQ(sealed[4], 4) << "the version of a sealed datagram with epochs and ports";
  Bytes head(sealed.begin(), sealed.begin() + plain.size());
  head[4] = 1;
  EXPECT_EQ(head, plain);
  EXPECT_EQ(Get64(&sealed[plain.size()]), fields.to_epoch);
  EXPECT_EQ(Get64(&sealed[plain.size() + 8]), fields.from_epoch);
  EXPECT_EQ(Get64(&sealed[plain.size() + 16]), now);
  EXPECT_EQ(sealed[plain.size() + 24] | sealed[plain.size() + 25] << 8, 0x4e20) << "the port it is for";
  EXPECT_EQ(sealed[plain.size() + 26] | sealed[plain.size() + 27] << 8, 0xc351) << "the port it leaves from";
  // HMAC-SHA256 under the key of everything before the MAC.
  std::array<uint8_t, 32> mac{};
  unsigned int length = 0;
  // plain.size() + 28 takes in the head with version 4, the epochs, the counter and the ports. The
  // one-shot HMAC does not go through the seal's prepared states, so it checks their result
  // independently.
  ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), sealed.data(), plain.size() + 28,
                 mac.data(), &length),
            nullptr);
  ASSERT_EQ(length, 32u);
  EXPECT_EQ(Bytes(sealed.end() - 32, sealed.end()), Bytes(mac.begin(), mac.end()));
}

TEST_F(DatagramSealTest, UnsealGivesThePlainDatagramBack) {
  DatagramSeal sender(key), receiver(key);
  const Bytes plain = Plain(std::string(2260, 'x'));
  Bytes sealed = Seal(sender, plain);
  ASSERT_EQ(sealed.size(), kMaxSealedDatagram);
  size_t plain_size = 0;
  SealFields got;
  // Unseal works in the caller's buffer: on success its first plain_size bytes are the plain
  // datagram, with version 1 again, and the seal behind them is not part of it.
  ASSERT_TRUE(receiver.Unseal(sealed.data(), sealed.size(), plain_size, got));
  EXPECT_EQ(plain_size, plain.size());
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + plain_size), plain);
  EXPECT_EQ(got.to_epoch, fields.to_epoch);
  EXPECT_EQ(got.from_epoch, fields.from_epoch);
  EXPECT_EQ(got.counter, now);
  EXPECT_EQ(got.to_port, fields.to_port);
  EXPECT_EQ(got.from_port, fields.from_port);
  Packet packet;
  EXPECT_TRUE(DecodeDatagram(sealed.data(), plain_size, packet));
}

TEST_F(DatagramSealTest, AnyChangedByteBreaksTheSeal) {
  DatagramSeal sender(key), receiver(key);
  const Bytes sealed = Seal(sender, Plain("a block of mail"));
  for (size_t i = 0; i < sealed.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80}) {
      Bytes changed = sealed;
      changed[i] ^= flip;
      // The copy is taken before the call because Unseal can write to the buffer; a refusal must
      // not leave the version byte already turned back.
      const Bytes before = changed;
      size_t plain_size = 0;
      SealFields got;
      EXPECT_FALSE(receiver.Unseal(changed.data(), changed.size(), plain_size, got))
          << "byte " << i << " ^ " << int(flip);
      EXPECT_EQ(changed, before) << "a datagram that fails is left as it came";
    }
  }
}

TEST_F(DatagramSealTest, WhatIsNotASealedDatagramOfThisKey) {
  DatagramSeal sender(key);
  LanKey other;
  MakeKey(other, '8');
  DatagramSeal stranger(other);
  const Bytes plain = Plain("mail");
  const Bytes sealed = Seal(sender, plain);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes shorter(sealed.begin(), sealed.end() - 1);
  Bytes longer = sealed;
  longer.push_back(0);
  Bytes no_mac(sealed.begin(), sealed.end() - 32);
  // 56 bytes are fewer than the 60 of a seal, so the length has to be checked before 60 is taken
  // off an unsigned size, which would wrap.
  Bytes tiny(sealed.end() - 56, sealed.end());
  Bytes version_two = sealed;
  version_two[4] = 2;
  const Case cases[] = {
      {"Unsealed", plain},
      {"ShorterByOne", shorter},
      {"LongerByOne", longer},
      {"WithoutItsMac", no_mac},
      {"OnlyTheSeal", tiny},
      {"OfAnotherKey", Seal(stranger, plain)},
      {"Empty", Bytes{}},
      {"OfTheVersionBeforeEpochs", version_two},
  };
  DatagramSeal receiver(key);
  for (const Case& c : cases) {
    Bytes bytes = c.bytes;
    size_t plain_size = 0;
    SealFields got;
    EXPECT_FALSE(receiver.Unseal(bytes.data(), bytes.size(), plain_size, got)) << c.name;
  }
}

TEST_F(DatagramSealTest, NothingThatIsNotADatagramIsSealed) {
  DatagramSeal seal(key);
  SealedDatagram out;
  Bytes plain = Plain("x");
  EXPECT_EQ(seal.Seal(plain.data(), kDatagramHeadSize - 1, fields, out), 0u);
  Bytes big(kMaxDatagram + 1, 0);
  EXPECT_EQ(seal.Seal(big.data(), big.size(), fields, out), 0u);
  plain[4] = 3;  // sealed already
  EXPECT_EQ(seal.Seal(plain.data(), plain.size(), fields, out), 0u);
  LanKey none;
  DatagramSeal without_key(none);
  plain[4] = 1;
  EXPECT_EQ(without_key.Seal(plain.data(), plain.size(), fields, out), 0u);
}

// A counter counts the station's datagrams from where its sequence starts,
// so that a receiver's window spans datagrams, not time.
TEST(TakeCounter, EachDatagramTakesTheNextNumberOfTheSequence) {
  const uint64_t start = 5'000'000'000'000;
  std::atomic<uint64_t> last{start};
  EXPECT_EQ(TakeCounter(last), start + 1);
  EXPECT_EQ(TakeCounter(last), start + 2);
  EXPECT_EQ(last.load(), start + 2);
}

// So a receiver's window counts the station's datagrams: one that waited
// while kReplayWindow later ones of its station overtook it is still taken,
// once, however long that was; one overtaken by one more is not.
TEST(TakeCounter, ADatagramOvertakenByAWindowOfLaterOnesIsTakenOnce) {
  std::atomic<uint64_t> last{1'700'000'000'000'000};
  ReplayWindow window;
  // With the sequence at s, first is s + 1, second is s + 2, and the loop ends at s + 2 +
  // kReplayWindow. second then lies exactly kReplayWindow behind the newest, the last place
  // inside, and first one further, outside.
  const uint64_t first = TakeCounter(last);
  const uint64_t second = TakeCounter(last);
  for (uint64_t i = 0; i < kReplayWindow; ++i) {
    ASSERT_EQ(window.Take(TakeCounter(last)), ReplayWindow::Verdict::kNewest);
  }
  EXPECT_EQ(window.Take(second), ReplayWindow::Verdict::kTaken);
  EXPECT_EQ(window.Take(second), ReplayWindow::Verdict::kSeen);
  EXPECT_EQ(window.Take(first), ReplayWindow::Verdict::kBelowWindow);
}

// The prepared states may live in the caller's storage (memory left out of
// core dumps): they seal as the seal's own do, and are wiped with the seal.
TEST_F(DatagramSealTest, PreparedStatesInTheCallersStorageAreWipedWithTheSeal) {
  // Zeroed first, so that a nonzero byte later comes from the prepared states. The array must
  // outlive the seal that keeps its states in it, and its alignment of 16 has to be a multiple of
  // StateAlign, which the second ASSERT holds to.
  alignas(16) std::array<uint8_t, 1024> storage{};
  ASSERT_LE(DatagramSeal::StateSize(), storage.size());
  ASSERT_EQ(16 % DatagramSeal::StateAlign(), 0u);
  DatagramSeal own(key);
  const Bytes plain = Plain("hello");
  Bytes expected = Seal(own, plain);
  {
    DatagramSeal kept(key, storage.data());
    EXPECT_EQ(Seal(kept, plain), expected);
    bool any = false;
    for (size_t i = 0; i < DatagramSeal::StateSize(); ++i) any = any || storage[i] != 0;
    EXPECT_TRUE(any) << "the states are in the storage";
  }
  for (size_t i = 0; i < storage.size(); ++i) ASSERT_EQ(storage[i], 0) << "at " << i;
}

// A sequence at its top refuses rather than wraps: a counter never comes
// again, and nothing is sealed without one.
TEST(TakeCounter, AUsedUpSequenceGivesNoCounterAndNothingIsSealed) {
  // One number is left: it is given out, and the calls after it get 0. An increment that wrapped
  // would go on to hand out 1, 2 and so on, numbers below those already used.
  std::atomic<uint64_t> last{UINT64_MAX - 1};
  EXPECT_EQ(TakeCounter(last), UINT64_MAX);
  EXPECT_EQ(TakeCounter(last), 0u);
  EXPECT_EQ(TakeCounter(last), 0u);
  EXPECT_EQ(last.load(), UINT64_MAX) << "the sequence stays at its top";
  LanKey key;
  MakeKey(key, '7');
  DatagramSeal seal(key);
  const Bytes plain = Plain("hello");
  SealedDatagram out;
  // Seal takes counter 0 as none, so the 0 of a used-up sequence gives size 0 even when passed
  // straight on.
  EXPECT_EQ(seal.Seal(plain.data(), plain.size(), SealFields{1, 2, 0, 3, 4}, out), 0u);
}

TEST(TakeCounter, SendersSharingOneSequenceNeverDrawTheSameCounter) {
  std::atomic<uint64_t> last{0};
  constexpr int kEach = 20000;
  std::vector<std::vector<uint64_t>> drawn(4);
  std::vector<std::thread> senders;
  for (auto& mine : drawn) {
    // Each thread fills a vector of its own, so only last is shared. drawn is sized beforehand and
    // never grows, which keeps the captured references valid until the joins.
    senders.emplace_back([&last, &mine] {
      for (int i = 0; i < kEach; ++i) mine.push_back(TakeCounter(last));
    });
  }
  for (std::thread& t : senders) t.join();
  std::set<uint64_t> all;
  for (const auto& mine : drawn) all.insert(mine.begin(), mine.end());
  // A set drops repeats, so 80000 entries mean that no number was drawn twice.
  EXPECT_EQ(all.size(), 4u * kEach);
}

// Sealing and opening cost no allocation: the MAC starts from the states
// prepared for the key.  (OpenSSL's allocations are counted from the first
// one on; the counting functions are set before any is made.)
std::atomic<long> crypto_allocations{0};
void* CountedMalloc(size_t size, const char*, int) {
  ++crypto_allocations;
  return std::malloc(size);
}
void* CountedRealloc(void* p, size_t size, const char*, int) {
  ++crypto_allocations;
  return std::realloc(p, size);
}
void CountedFree(void* p, const char*, int) { std::free(p); }
// OpenSSL accepts replacement memory functions only before its first allocation and returns 0
// afterwards, so this is set by a static initializer ahead of the tests. The three must stay a
// matching set: what std::malloc gave, std::free takes.
const bool counting = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

TEST_F(DatagramSealTest, NothingIsAllocatedPerDatagram) {
  if (!counting) GTEST_SKIP() << "OpenSSL allocated before the counting functions could be set";
  DatagramSeal sender(key), receiver(key);
  const Bytes plain = Plain(std::string(2000, 'b'));
  // Preparing the keys and one first Seal come before the count is read. The receiver's first
  // Unseal already falls inside it.
  Bytes sealed = Seal(sender, plain);
  const long before = crypto_allocations.load();
  for (int i = 0; i < 100; ++i) {
    Bytes again = Seal(sender, plain);
    size_t plain_size = 0;
    SealFields got;
    ASSERT_TRUE(receiver.Unseal(again.data(), again.size(), plain_size, got));
  }
  // The vectors made in each round come from operator new, not from OpenSSL, and do not count.
  EXPECT_EQ(crypto_allocations.load(), before);
}

}  // namespace
}  // namespace tq::tqnet
