/*
 * Converts POSIX file facts into MS-DOS directory fields by plain calculation, with no shared
 * state. DosStamp brings a moment into the range 1980 to 2107 before it uses the two packing
 * functions, which do no range check on the year themselves.
 */
#include "platform/dos_file_info.h"

#include <sys/stat.h>

#include "platform/files.h"

namespace tq {

bool DosAttributes(mode_t mode, bool dot_file, uint8_t& attributes) {
  uint8_t value;
  if (S_ISREG(mode)) {
    value = kAttrArchive;
  } else if (S_ISDIR(mode)) {
    value = kAttrDirectory;
  } else {
    return false;
  }
  if ((mode & S_IWUSR) == 0) value |= kAttrReadOnly;
  if (dot_file) value |= kAttrHidden;
  attributes = value;
  return true;
}

bool MaskAdmits(uint8_t attributes, uint16_t mask) {
  // Read-only and archive never bar an entry. A hidden directory (0x12) under mask 0x10 leaves
  // 0x02 and is refused; mask 0x12 admits it.
  uint8_t special = attributes & (kAttrHidden | kAttrSystem | kAttrDirectory);
  return (special & ~mask) == 0;
}

uint16_t DosTimeWord(const std::tm& local) {
  int second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
  // 13:45:30 gives 26624 + 1440 + 15 = 28079; odd seconds are rounded down.
  return static_cast<uint16_t>(local.tm_hour * 2048 + local.tm_min * 32 + second / 2);
}

uint16_t DosDateWord(const std::tm& local) {
  int year = local.tm_year + 1900;
  // 1995-03-15 gives 7680 + 96 + 15 = 7791. The year must lie in 1980 to 2107 to fit its seven
  // bits.
  return static_cast<uint16_t>((year - 1980) * 512 + (local.tm_mon + 1) * 32 + local.tm_mday);
}

void DosStamp(std::time_t moment, uint16_t& time_word, uint16_t& date_word) {
  std::tm local{};
  // A moment that localtime_r cannot convert also gets the first date.
  if (localtime_r(&moment, &local) == nullptr || local.tm_year + 1900 < 1980) {
    time_word = 0;
    date_word = (1 << 5) | 1;  // 1980-01-01 00:00:00
    return;
  }
  if (local.tm_year + 1900 > 2107) {
    time_word = (23 << 11) | (59 << 5) | 29;  // 23:59:58
    date_word = (127 << 9) | (12 << 5) | 31;  // 2107-12-31
    return;
  }
  time_word = DosTimeWord(local);
  date_word = DosDateWord(local);
}

uint32_t DosFileSize(off_t size) {
  if (size < 0) return 0;
  if (static_cast<uint64_t>(size) > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(size);
}

}  // namespace tq
