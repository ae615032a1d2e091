/*
 * Checks the two-word mail stamp and the seven-byte mail header against hand-made values. Clock
 * doubles feed MakeStamp known dates and times, and the tests take the resulting words apart with
 * their own shifts and masks. The header test decodes fixed bytes and encodes the result again, so
 * both directions must agree on one layout.
 */
#include "mailbox/mail_file.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tests/support/fake_clock.h"

namespace tq {
namespace {

struct OrderCase {
  const char* what;
  PackedStamp a;
  PackedStamp b;
  bool a_later;
};

TEST(PackedStampTest, OrdersByDateWordThenTimeWord) {
  // The date word decides first: 0xBF7D with 0x5821 is 23:59:58 on 1 January 2024, yet 0x0000 with
  // 0x5822, midnight on the 2nd, is later. Equal stamps must give false, so the comparison is
  // strict.
  const std::vector<OrderCase> cases = {
      {"equal stamps", {0x6000, 0x5821}, {0x6000, 0x5821}, false},
      {"same date, time one more", {0x6001, 0x5821}, {0x6000, 0x5821}, true},
      {"same date, time one less", {0x5FFF, 0x5821}, {0x6000, 0x5821}, false},
      {"later date, earlier time", {0x0000, 0x5822}, {0xBF7D, 0x5821}, true},
      {"earlier date, later time", {0xBF7D, 0x5820}, {0x0000, 0x5821}, false},
      {"against zero", {0x0001, 0x0000}, {0, 0}, true},
      // The words compare unsigned: years from 2044 set the top bit.
      {"date with top bit set", {0, 0x8021}, {0, 0x7FFF}, true},
      {"time with top bit set", {0x8000, 0x5821}, {0x7FFF, 0x5821}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StampLater(c.a, c.b), c.a_later) << c.what;
  }
}

struct ClockCase {
  CalendarDate date;
  TimeOfDay time;
};

TEST(MakeStampTest, PacksHourMinuteHalfSecondsAndYearMonthDay) {
  testing::FakeClock clock;
  // Seconds are halved to fit five bits and hundredths are lost: 13:45:59.99 packs to 0x6DBD,
  // which reads back as 13:45:58. The year counts from 1980 in seven bits, so 2107 (127) is the
  // last that fits.
  const std::vector<ClockCase> cases = {
      {{1980, 1, 1}, {0, 0, 0, 0}},
      {{2024, 3, 15}, {13, 45, 59, 99}},
      {{1999, 12, 31}, {23, 59, 58, 50}},
      {{2107, 12, 31}, {23, 59, 59, 0}},
  };
  for (const auto& c : cases) {
    clock.date = c.date;
    clock.time = c.time;
    PackedStamp stamp;
    MakeStamp(stamp);
    SCOPED_TRACE(c.date.year);
    EXPECT_EQ(stamp.time >> 11, c.time.hour);
    EXPECT_EQ((stamp.time >> 5) & 63, c.time.minute);
    EXPECT_EQ(stamp.time & 31, c.time.second / 2);
    EXPECT_EQ((stamp.date >> 9) + 1980, c.date.year);
    EXPECT_EQ((stamp.date >> 5) & 15, c.date.month);
    EXPECT_EQ(stamp.date & 31, c.date.day);
  }
}

// A clock whose day turns over the moment the time of day has been read.
class MidnightClock : public Clock {
 public:
  MidnightClock() { InstallClock(this); }
  ~MidnightClock() override { InstallClock(nullptr); }
  TimeOfDay GetTime() override {
    calls.push_back('t');
    TimeOfDay before = time;
    time = {0, 0, 0, 1};
    date = {2000, 1, 1};
    return before;
  }
  CalendarDate GetDate() override {
    calls.push_back('d');
    return date;
  }
  TimeOfDay time{23, 59, 59, 99};
  CalendarDate date{1999, 12, 31};
  std::string calls;
};

TEST(MakeStampTest, ReadsTheTimeBeforeTheDateInTwoRequests) {
  MidnightClock clock;
  PackedStamp stamp;
  MakeStamp(stamp);
  // One letter per reading, so a repeated reading would show. The resulting stamp, 23:59:58 on 1
  // January 2000, lies almost a day ahead of the moment read.
  EXPECT_EQ(clock.calls, "td");
  // The old day's time with the new day's date.
  EXPECT_EQ(stamp.time >> 11, 23);
  EXPECT_EQ((stamp.date >> 9) + 1980, 2000);
  EXPECT_EQ(stamp.date & 31, 1);
}

TEST(MailHeaderTest, SevenPackedLittleEndianBytes) {
  const std::array<uint8_t, kMailHeaderSize> bytes = {0x1A, 0x01, 0x34, 0x12, 0x78, 0x56, 0x0F};
  MailHeader header = DecodeMailHeader(bytes.data());
  EXPECT_EQ(header.mark, 0x1A);
  EXPECT_EQ(header.read_flag, 0x01);
  EXPECT_EQ(header.stamp.time, 0x1234);
  EXPECT_EQ(header.stamp.date, 0x5678);
  EXPECT_EQ(header.sender, 0x0F);

  std::array<uint8_t, kMailHeaderSize + 1> encoded;
  // 0xEE occurs nowhere in the header, so a byte left unwritten would fail the comparison as well.
  encoded.fill(0xEE);
  EncodeMailHeader(header, encoded.data());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), encoded.begin()));
  EXPECT_EQ(encoded[kMailHeaderSize], 0xEE) << "written past the header";
}

}  // namespace
}  // namespace tq
