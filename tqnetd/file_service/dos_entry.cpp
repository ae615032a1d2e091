#include "tqnetd/file_service/dos_entry.h"

#include <algorithm>

#include "platform/dos_file_info.h"

namespace tq::station {

// The listing reports entries exactly as the program's own directory search
// does, so both sides agree on what a mail file looks like.
std::optional<uint8_t> DosAttribute(std::string_view name, const struct stat& status) {
  uint8_t attribute = 0;
  if (!DosAttributes(status.st_mode, !name.empty() && name[0] == '.', attribute)) return std::nullopt;
  return attribute;
}

bool ListedUnderMask(uint8_t attribute, uint16_t mask) { return MaskAdmits(attribute, mask); }

void PackDosTime(std::time_t when, uint16_t& time_word, uint16_t& date_word) {
  DosStamp(when, time_word, date_word);
}

void BuildMailboxEntry(uint8_t attribute, std::time_t modified, uint64_t size, std::string_view name,
                       uint8_t* record) {
  uint16_t time_word = 0;
  uint16_t date_word = 0;
  DosStamp(modified, time_word, date_word);
  PutMailboxEntry(attribute, time_word, date_word, uint32_t(std::min<uint64_t>(size, 0xFFFFFFFFu)), name, record);
}

}  // namespace tq::station
