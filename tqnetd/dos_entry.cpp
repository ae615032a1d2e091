/*
 * Turns a host entry's name and stat data into the fields of a mailbox record. DosAttribute yields
 * the attribute byte, or nothing for other kinds of file; ListedUnderMask tests that byte against
 * a search mask, and BuildMailboxEntry stores it beside the time words from PackDosTime.
 */
#include "tqnetd/dos_entry.h"

#include <algorithm>
#include <cstring>

#include "platform/files.h"
#include "transfer/packets.h"

namespace tq::station {

std::optional<uint8_t> DosAttribute(std::string_view name, const struct stat& status) {
  uint8_t attribute;
  if (S_ISREG(status.st_mode)) {
    attribute = kAttrArchive;
    if ((status.st_mode & S_IWUSR) == 0) attribute |= kAttrReadOnly;
  } else if (S_ISDIR(status.st_mode)) {
    attribute = kAttrDirectory;
  } else {
    return std::nullopt;
  }
  if (!name.empty() && name[0] == '.') attribute |= kAttrHidden;
  return attribute;
}

bool ListedUnderMask(uint8_t attribute, uint16_t mask) {
  constexpr uint8_t kSearchBits = kAttrHidden | kAttrSystem | kAttrDirectory;
  // Any search bit the mask lacks hides the entry: attribute 0x12 under mask 0x10 leaves 0x02, so
  // it is not listed.
  return (attribute & kSearchBits & ~mask) == 0;
}

void PackDosTime(std::time_t when, uint16_t& time_word, uint16_t& date_word) {
  struct tm local {};
  if (localtime_r(&when, &local) == nullptr || local.tm_year + 1900 < 1980) {
    time_word = 0;
    // Month and day count from 1, so the earliest date is 0x0021, not zero.
    date_word = (1 << 5) | 1;
    return;
  }
  // The year has seven bits: 1980 + 127 = 2107.
  if (local.tm_year + 1900 > 2107) {
    time_word = uint16_t((23 << 11) | (59 << 5) | 29);
    date_word = uint16_t((127 << 9) | (12 << 5) | 31);
    return;
  }
  const int second = std::min(local.tm_sec, 59);  // a leap second stays in its minute
  // Seconds are halved to fit five bits: 13:45:30 gives 0x6DAF.
  time_word = uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (second / 2));
  date_word = uint16_t(((local.tm_year + 1900 - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}

void BuildMailboxEntry(uint8_t attribute, std::time_t modified, uint64_t size, std::string_view name,
                       uint8_t* record) {
  uint16_t time_word = 0;
  uint16_t date_word = 0;
  PackDosTime(modified, time_word, date_word);
  record[kEntryAttributeOffset] = attribute;
  PutWord(record + kEntryTimeOffset, time_word);
  PutWord(record + kEntryDateOffset, date_word);
  // Clamped before the cast, which would turn 4 GiB into 0.
  PutLong(record + kEntrySizeOffset, uint32_t(std::min<uint64_t>(size, 0xFFFFFFFFu)));
  std::memset(record + kEntryNameOffset, 0, kEntryNameSize);
  // A name that fills the field gets no closing NUL.
  std::memcpy(record + kEntryNameOffset, name.data(), std::min(name.size(), kEntryNameSize));
}

}  // namespace tq::station
