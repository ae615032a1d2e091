// Sealed datagrams: the seal on the wire, what breaks it, and the counters
// that keep replays out.
#include "tqnetd/datagram_auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace tq::station {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a key from one digit repeated 64 times, so different digits give different keys. It
// returns void because ASSERT_TRUE needs that; a failure ends this helper but not the test that
// called it.
void MakeKey(LanKey& key, char digit) {
  std::string text(64, digit);
  ASSERT_TRUE(key.Parse(text.data(), text.size()));
}

// Encodes a datagram from PC02 to PC01 and trims the buffer to the encoded size. The packet only
// points into text, which outlives the encoding.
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

// Reads the counter with its lowest byte first: the bytes 01 02 and six zeros give 0x0201, which
// is 513.
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

class DatagramAuthTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeKey(key, '7'); }
  // Trims the fixed buffer to the size Seal reports; a refusal, reported as 0, gives an empty
  // result.
  Bytes Seal(DatagramAuth& auth, const Bytes& plain) {
    SealedDatagram out;
    size_t size = auth.Seal(plain.data(), plain.size(), out);
    return Bytes(out.begin(), out.begin() + size);
  }
  LanKey key;
  // Must stay larger than kFirstCounterSlack, or the counters before the start in the freshness
  // table would wrap below zero.
  uint64_t now = 5'000'000'000'000;  // microseconds
  // Reads now at each call, so a test moves the time of its existing DatagramAuth objects by
  // assigning to now.
  DatagramAuth::Clock clock = [this] { return now; };
};

TEST_F(DatagramAuthTest, TheSealOnTheWire) {
  DatagramAuth auth(key, clock);
  const Bytes plain = Plain("hello");
  const Bytes sealed = Seal(auth, plain);
  // The 40 bytes added are 8 of counter and 32 of MAC, in that order after the plain datagram.
  ASSERT_EQ(sealed.size(), plain.size() + 40);
  EXPECT_EQ(sealed[4], 2) << "the version of a sealed datagram";
  Bytes head(sealed.begin(), sealed.begin() + plain.size());
  // Only the version byte differs from the plain head, so with it set back to 1 the rest must
  // match exactly.
  head[4] = 1;
  EXPECT_EQ(head, plain);
  EXPECT_EQ(Get64(&sealed[plain.size()]), now);
  // HMAC-SHA256 under the key of everything before the MAC.
  std::array<uint8_t, 32> mac{};
  unsigned int length = 0;
  // The range takes in the version byte already changed to 2 and the 8 counter bytes, so neither
  // can be altered without breaking the MAC.
  ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), sealed.data(), plain.size() + 8,
                 mac.data(), &length),
            nullptr);
  ASSERT_EQ(length, 32u);
  EXPECT_EQ(Bytes(sealed.end() - 32, sealed.end()), Bytes(mac.begin(), mac.end()));
}

TEST_F(DatagramAuthTest, UnsealGivesThePlainDatagramBack) {
  DatagramAuth sender(key, clock), receiver(key, clock);
  // This length makes the sealed datagram exactly as large as the limit allows, which the size
  // check below confirms.
  const Bytes plain = Plain(std::string(2260, 'x'));
  Bytes sealed = Seal(sender, plain);
  ASSERT_EQ(sealed.size(), kMaxSealedDatagram);
  size_t plain_size = 0;
  uint64_t counter = 0;
  ASSERT_TRUE(receiver.Unseal(sealed.data(), sealed.size(), plain_size, counter));
  EXPECT_EQ(plain_size, plain.size());
  // Unseal works in place: the buffer now starts with the plain datagram, its version byte
  // restored, and only the first plain_size bytes count.
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + plain_size), plain);
  EXPECT_EQ(counter, now);
  Packet packet;
  EXPECT_TRUE(DecodeDatagram(sealed.data(), plain_size, packet));
}

TEST_F(DatagramAuthTest, AnyChangedByteBreaksTheSeal) {
  DatagramAuth sender(key, clock), receiver(key, clock);
  const Bytes sealed = Seal(sender, Plain("a block of mail"));
  for (size_t i = 0; i < sealed.size(); ++i) {
    // The lowest and the highest bit of each byte, through head, message, counter and MAC.
    for (uint8_t flip : {0x01, 0x80}) {
      Bytes changed = sealed;
      changed[i] ^= flip;
      // Copied after the flip, since Unseal may write to its buffer and the comparison is with
      // what it was given.
      const Bytes before = changed;
      size_t plain_size = 0;
      uint64_t counter = 0;
      EXPECT_FALSE(receiver.Unseal(changed.data(), changed.size(), plain_size, counter))
          << "byte " << i << " ^ " << int(flip);
      EXPECT_EQ(changed, before) << "a datagram that fails is left as it came";
    }
  }
}

TEST_F(DatagramAuthTest, WhatIsNotASealedDatagramOfThisKey) {
  DatagramAuth sender(key, clock);
  LanKey other;
  MakeKey(other, '8');
  DatagramAuth stranger(other, clock);
  const Bytes plain = Plain("mail");
  const Bytes sealed = Seal(sender, plain);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes shorter(sealed.begin(), sealed.end() - 1);
  Bytes longer = sealed;
  longer.push_back(0);
  // Leaves the plain part and the counter, with the version still 2.
  Bytes no_mac(sealed.begin(), sealed.end() - 32);
  // The last 40 bytes are counter and MAC with no datagram before them.
  Bytes tiny(sealed.end() - 40, sealed.end());
  const Case cases[] = {
      {"Unsealed", plain},
      {"ShorterByOne", shorter},
      {"LongerByOne", longer},
      {"WithoutItsMac", no_mac},
      {"OnlyTheSeal", tiny},
      {"OfAnotherKey", Seal(stranger, plain)},
      {"Empty", Bytes{}},
  };
  DatagramAuth receiver(key, clock);
  for (const Case& c : cases) {
    // Unseal needs a buffer it can write to, and the table is const.
    Bytes bytes = c.bytes;
    size_t plain_size = 0;
    uint64_t counter = 0;
    EXPECT_FALSE(receiver.Unseal(bytes.data(), bytes.size(), plain_size, counter)) << c.name;
  }
}

TEST_F(DatagramAuthTest, NothingThatIsNotADatagramIsSealed) {
  DatagramAuth auth(key, clock);
  SealedDatagram out;
  Bytes plain = Plain("x");
  // One byte less than a head is refused, and a refusal is a size of 0.
  EXPECT_EQ(auth.Seal(plain.data(), kDatagramHeadSize - 1, out), 0u);
  Bytes big(kMaxDatagram + 1, 0);
  EXPECT_EQ(auth.Seal(big.data(), big.size(), out), 0u);
  plain[4] = 2;  // sealed already
  EXPECT_EQ(auth.Seal(plain.data(), plain.size(), out), 0u);
}

// A counter is the clock's time or the last counter plus one, whichever is greater. Here that
// gives start, start + 1 and start + 2 while the clock stands or goes back, then start + 1,000,000
// once it is ahead again.
TEST_F(DatagramAuthTest, CountersOnlyGrowWhateverTheClockDoes) {
  DatagramAuth auth(key, clock);
  const Bytes plain = Plain("x");
  auto counter_of = [&](const Bytes& sealed) { return Get64(&sealed[plain.size()]); };
  const uint64_t start = now;
  EXPECT_EQ(counter_of(Seal(auth, plain)), start);
  EXPECT_EQ(counter_of(Seal(auth, plain)), start + 1) << "the clock stood still";
  now -= 1'000'000;
  EXPECT_EQ(counter_of(Seal(auth, plain)), start + 2) << "the clock went back";
  now = start + 1'000'000;
  EXPECT_EQ(counter_of(Seal(auth, plain)), start + 1'000'000) << "the clock went on";
}

// Counters a receiver is offered from one sender, in order, and which it
// takes.
struct FreshCase {
  const char* name;
  // Signed, because a sender's counter may lie before the receiver's start.
  std::vector<int64_t> offsets;  // counter minus the receiver's start
  std::vector<DatagramAuth::Freshness> verdicts;
};
// GoogleTest finds this by its name and prints the case's name instead of its raw bytes.
void PrintTo(const FreshCase& c, std::ostream* os) { *os << c.name; }


class FreshnessTest : public DatagramAuthTest, public ::testing::WithParamInterface<FreshCase> {};

using F = DatagramAuth::Freshness;
// Cast to a signed type so that -kSlack is a negative offset.
constexpr int64_t kSlack = static_cast<int64_t>(kFirstCounterSlack);

TEST_P(FreshnessTest, OnlyNewerCountersAreTaken) {
  // One receiver for the whole case: each verdict depends on the counters it was offered before.
  DatagramAuth receiver(key, clock);
  const uint64_t start = now;
  const FreshCase& c = GetParam();
  ASSERT_EQ(c.offsets.size(), c.verdicts.size());
  for (size_t i = 0; i < c.offsets.size(); ++i) {
    // A negative offset becomes unsigned in this sum, and the wrap-around subtracts it as
    // intended.
    EXPECT_EQ(receiver.Fresh("PC02", start + c.offsets[i]), c.verdicts[i]) << "counter " << i;
  }
}

// In Overtaken, 7 is taken, 6 is then too old although never seen, and 8 is newer again. The last
// two cases fix the edge: kSlack before the start is still taken and one more is not, and that
// refusal does not keep out the later 3.
INSTANTIATE_TEST_SUITE_P(
    Table, FreshnessTest,
    ::testing::Values(
        FreshCase{"Growing", {5, 6, 1000}, {F::kFresh, F::kFresh, F::kFresh}},
        FreshCase{"Duplicate", {5, 5}, {F::kFresh, F::kReplayed}},
        FreshCase{"Overtaken", {7, 6, 8}, {F::kFresh, F::kReplayed, F::kFresh}},
        FreshCase{"SenderStartedEarlier", {-kSlack, -kSlack + 1}, {F::kFresh, F::kFresh}},
        FreshCase{"RecordedBeforeTheStart", {-kSlack - 1, 3}, {F::kBeforeStart, F::kFresh}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DatagramAuthTest, EachSenderHasItsOwnCounter) {
  DatagramAuth receiver(key, clock);
  EXPECT_EQ(receiver.Fresh("PC02", now + 100), F::kFresh);
  EXPECT_EQ(receiver.Fresh("PC03", now + 50), F::kFresh);
  EXPECT_EQ(receiver.Fresh("PC03", now + 50), F::kReplayed);
  // 99 is below PC02's own 100; the lower counter taken from PC03 in between has not reset it.
  EXPECT_EQ(receiver.Fresh("PC02", now + 99), F::kReplayed);
}

}  // namespace
}  // namespace tq::station
