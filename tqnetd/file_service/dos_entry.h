// What MS-DOS would report of a host directory entry: its attribute byte,
// the packed time and date of its last write, and the 21-byte record
// (attribute, time, date, size, 8.3 name) a listing carries.
#ifndef TQ_TQNETD_FILE_SERVICE_DOS_ENTRY_H_
#define TQ_TQNETD_FILE_SERVICE_DOS_ENTRY_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "wire/mailbox_entry.h"  // the 21-byte record's layout

namespace tq::station {


// 0x20 for a regular file, with 0x01 added when its owner may not write it;
// 0x10 for a directory; 0x02 added for a name beginning with ".".  Nothing
// for links and special files, which MS-DOS has no kind for.
std::optional<uint8_t> DosAttribute(std::string_view name, const struct stat& status);
// An entry is found when its hidden, system and directory bits are all in
// the search's attribute mask; read-only and archive do not matter.
bool ListedUnderMask(uint8_t attribute, uint16_t mask);
// The local time as MS-DOS time and date words; times before 1980 give
// 1980-01-01 00:00:00, times after 2107 give 2107-12-31 23:59:58.
void PackDosTime(std::time_t when, uint16_t& time_word, uint16_t& date_word);
// Fills the 21 bytes at record.  The size is cut to 32 bits' worth; the name
// (at most 12 bytes are taken) is NUL-padded when shorter than 12.
void BuildMailboxEntry(uint8_t attribute, std::time_t modified, uint64_t size, std::string_view name,
                       uint8_t* record);

}  // namespace tq::station

#endif  // TQ_TQNETD_FILE_SERVICE_DOS_ENTRY_H_
