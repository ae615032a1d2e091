// A listing's entries: attribute, packed time and date, size and name.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "tests/tqnetd/file_service/file_service_fixture.h"
#include "tqnetd/file_service/dos_entry.h"

namespace tq::station {
namespace {

TEST_F(FileServiceTest, RecordHoldsAttributeTimeDateSizeAndName) {
  struct tm local {};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 3 - 1;
  local.tm_mday = 5;
  local.tm_hour = 14;
  local.tm_min = 27;
  local.tm_sec = 39;
  // A negative value makes mktime work out daylight saving itself, so the local hour stays 14 in
  // whatever zone the test runs.
  local.tm_isdst = -1;
  const time_t when = mktime(&local);
  // Hours sit from bit 11, minutes from bit 5, and seconds are halved to fit five bits: 39 is
  // stored as 19, giving 0x7373.
  const uint16_t time_word = (14 << 11) | (27 << 5) | (39 / 2);
  // Years count from 1980, so 2024 is stored as 44 and the word is 0x5865.
  const uint16_t date_word = ((2024 - 1980) << 9) | (3 << 5) | 5;

  struct Case {
    const char* name;
    mode_t mode;
    size_t size;
    uint8_t attribute;
  };
  const Case cases[] = {
      {"MLBOXFIL.01F", 0600, 1234, 0x20},  // 12 characters: no terminator
      {"MLBOXFIL.7", 0400, 70000, 0x21},   // owner may not write: read-only
  };
  for (const Case& c : cases) {
    const fs::path path = mailbox_ / c.name;
    // The order matters: the contents go in before the mode may take write permission away, and
    // the time is set last because writing would replace it.
    WriteWholeFile(path, Pattern(c.size, 5));
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  const Reply reply = List(0);
  ASSERT_EQ(reply.status, 0);
  // The count is in bytes, not entries.
  ASSERT_EQ(reply.count, 2 * kListEntrySize);
  for (size_t i = 0; i < 2; ++i) {
    // Records are matched by position, so the listing must give .01F before .7.
    const Case& c = cases[i];
    Bytes expected(kListEntrySize, 0);
    expected[0] = c.attribute;
    expected[1] = uint8_t(time_word);
    expected[2] = uint8_t(time_word >> 8);
    expected[3] = uint8_t(date_word);
    expected[4] = uint8_t(date_word >> 8);
    // The size is four bytes, low byte first: 70000 (0x11170) becomes 70 11 01 00, which two bytes
    // could not hold.
    for (int b = 0; b < 4; ++b) expected[5 + b] = uint8_t(c.size >> (8 * b));
    std::memcpy(&expected[9], c.name, std::strlen(c.name));
    const Bytes record(reply.bytes.begin() + kMsgDataOffset + i * kListEntrySize,
                       reply.bytes.begin() + kMsgDataOffset + (i + 1) * kListEntrySize);
    EXPECT_EQ(record, expected) << c.name;
  }
}

TEST(DosEntryTest, AttributesAndMasks) {
  struct stat file {};
  file.st_mode = S_IFREG | 0644;
  struct stat read_only {};
  read_only.st_mode = S_IFREG | 0444;
  struct stat directory {};
  directory.st_mode = S_IFDIR | 0755;
  struct stat link {};
  link.st_mode = S_IFLNK | 0777;

  EXPECT_EQ(DosAttribute("MLBOXFIL.000", file), 0x20);
  EXPECT_EQ(DosAttribute("MLBOXFIL.000", read_only), 0x21);
  EXPECT_EQ(DosAttribute(".hidden", file), 0x22);
  EXPECT_EQ(DosAttribute("SUB", directory), 0x10);
  EXPECT_EQ(DosAttribute(".sub", directory), 0x12);
  // A symbolic link gets no attribute at all, even under a mail file's name.
  EXPECT_FALSE(DosAttribute("MLBOXFIL.000", link).has_value());

  struct Case {
    uint8_t attribute;
    uint16_t mask;
    bool listed;
  };
  // Hidden (0x02), system (0x04) and directory (0x10) bits must each be in the mask; read-only and
  // archive bits never hide an entry. So 0x12 fails under 0x0010, which lacks 0x02, and passes
  // under 0x0016.
  const Case cases[] = {
      {0x20, 0x0000, true},  {0x21, 0x0000, true},  {0x22, 0x0000, false}, {0x22, 0x0002, true},
      {0x10, 0x0002, false}, {0x10, 0x0010, true},  {0x12, 0x0010, false}, {0x12, 0x0016, true},
      {0x24, 0x0002, false}, {0x24, 0x0016, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListedUnderMask(c.attribute, c.mask), c.listed)
        << "attribute " << int(c.attribute) << " mask " << c.mask;
  }
}

TEST(DosEntryTest, TimesOutsideTheDosRangeAreClamped) {
  // Starting at 1 shows that the zero time expected below was really written.
  uint16_t time_word = 1;
  uint16_t date_word = 1;
  PackDosTime(0, time_word, date_word);  // 1970
  EXPECT_EQ(time_word, 0);
  EXPECT_EQ(date_word, (1 << 5) | 1);
  PackDosTime(time_t(5000000000LL), time_word, date_word);  // 2128
  EXPECT_EQ(time_word, (23 << 11) | (59 << 5) | 29);
  // Seven bits of year end at 127, that is 2107, so the latest time is 31 December 2107, 23:59:58.
  EXPECT_EQ(date_word, (127 << 9) | (12 << 5) | 31);
}

}  // namespace
}  // namespace tq::station
