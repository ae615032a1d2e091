// The mail file's tables of docs/protocol.md: the header, the packed time
// and date, and the names, against the code that writes and reads them.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "config/machine_table.h"
#include "platform/dos_file_info.h"
#include "tests/protocol/protocol_doc.h"
#include "tests/protocol/service_client.h"
#include "wire/mail_header.h"
#include "wire/mail_name.h"

namespace tq::protocol_doc {
namespace {

TEST(MailHeaderTable, EachFieldLiesWhereTheHeaderIsWritten) {
  MailHeader header;
  header.read_flag = 1;
  header.stamp = {0x1234, 0x5678};
  header.sender = 4;
  // Filled with 0xEE first, so a byte EncodeMailHeader does not write shows up. Time and date
  // differ in each byte, which reveals swapped fields or swapped bytes.
  Bytes bytes(kMailHeaderSize, 0xEE);
  EncodeMailHeader(header, bytes.data());
  const std::vector<std::pair<std::string, uint64_t>> fields = {
      {"mark", kMailMark}, {"read flag", 1}, {"time", 0x1234}, {"date", 0x5678}, {"sender", 4}};
  const std::map<std::string, Place> layout = LayoutOf("The mail header");
  const Table table = TableUnder("The mail header");
  ASSERT_EQ(table.size(), fields.size());
  // The end of the field before; it has to run without a gap to kMailHeaderSize.
  size_t at = 0;
  for (size_t row = 0; row < fields.size(); ++row) {
    const auto& [name, value] = fields[row];
    ASSERT_EQ(table.Cell(row, "Field"), name);
    const Place place = layout.at(name);
    EXPECT_EQ(place.offset, at) << name;
    EXPECT_EQ(GetAt(bytes, place), value) << name;
    at = place.offset + place.width;
  }
  EXPECT_EQ(at, kMailHeaderSize);
  EXPECT_EQ(layout.at("time").offset, kMailStampOffset);
  EXPECT_EQ(layout.at("sender").offset, kMailSenderOffset);
  // The loop has asserted the order of the rows, so the fixed indexes hold: 0 is mark, 1 read
  // flag, 4 sender.
  EXPECT_EQ(Numbers(table.Cell(0, "Value")), std::vector<double>{kMailMark});
  EXPECT_EQ(Numbers(table.Cell(1, "Value")), (std::vector<double>{0, 1}));
  EXPECT_EQ(Numbers(table.Cell(4, "Value")), (std::vector<double>{0, kMachineCount - 1}));
}

TEST(PackedTimeAndDateTable, TheBitsHoldTheFieldsTheWordsAreMadeOf) {
  std::tm local{};
  local.tm_year = 2023 - 1900;
  local.tm_mon = 10;  // November
  local.tm_mday = 28;
  local.tm_hour = 13;
  local.tm_min = 45;
  local.tm_sec = 58;
  // The time 13:45:58 packs to 13 * 2048 + 45 * 32 + 29 = 28093, and the date to 43 * 512 + 11 *
  // 32 + 28 = 22396: seconds are halved, years count from 1980 and months from 1.
  const std::map<std::string, uint16_t> words = {{"time", DosTimeWord(local)}, {"date", DosDateWord(local)}};
  const std::map<std::string, unsigned> fields = {{"hour", 13}, {"minute", 45}, {"second", 58 / 2},
                                                  {"year", 43}, {"month", 11},  {"day", 28}};
  const Table table = TableUnder("Packed time and date");
  ASSERT_EQ(table.size(), fields.size());
  std::map<std::string, unsigned> covered;  // bits of each word the rows name
  for (size_t row = 0; row < table.size(); ++row) {
    const std::string word = table.Cell(row, "Word");
    ASSERT_EQ(words.count(word), 1u) << word;
    const std::vector<double> bits = Numbers(table.Cell(row, "Bits"));
    ASSERT_EQ(bits.size(), 2u) << table.Cell(row, "Bits");
    const unsigned high = unsigned(bits[0]), low = unsigned(bits[1]);
    ASSERT_GE(high, low);
    const std::string field = table.Cell(row, "Field");
    // A cell can go on after the field's name; the text up to the first space or comma is the key.
    const std::string first_word = field.substr(0, field.find_first_of(" ,"));
    ASSERT_EQ(fields.count(first_word), 1u) << field;
    // Shifts the field down to bit 0 and masks off its width. For bits 15 to 11 of the time word,
    // 28093 >> 11 is 13 and the mask for 5 bits is 31.
    const unsigned value = (words.at(word) >> low) & ((1u << (high - low + 1)) - 1);
    EXPECT_EQ(value, fields.at(first_word)) << field;
    covered[word] += high - low + 1;
  }
  // That is 5 + 6 + 5 bits for the time and 7 + 4 + 5 for the date; a row lost from the table
  // leaves the sum short.
  EXPECT_EQ(covered["time"], 16u);
  EXPECT_EQ(covered["date"], 16u);
}

TEST(MailFileNamesTable, EachNumberHasTheNameTheTableGives) {
  const Table table = TableUnder("Mail file names");
  ASSERT_GE(table.size(), 3u);
  for (size_t row = 0; row < table.size(); ++row) {
    const unsigned number = unsigned(Integer(table.Cell(row, "Number")).value_or(0));
    EXPECT_LT(number, unsigned(kMailNumberCount));
    EXPECT_EQ(MailFileName(number), table.Cell(row, "Name"));
  }
}

}  // namespace
}  // namespace tq::protocol_doc
