// What a directory search reports of a POSIX file in MS-DOS terms: the
// attribute byte, the packed time and date words, and the 32-bit size.
#ifndef TQ_PLATFORM_DOS_FILE_INFO_H_
#define TQ_PLATFORM_DOS_FILE_INFO_H_

#include <sys/types.h>

#include <cstdint>
#include <ctime>

namespace tq {

// The attribute byte of a regular file or a directory: archive 0x20 for a
// file, directory 0x10, read-only 0x01 when the mode gives the owner no
// write permission, hidden 0x02 for a dot file.  Other kinds of file
// (links, devices, pipes, sockets) have no MS-DOS counterpart: false.
bool DosAttributes(mode_t mode, bool dot_file, uint8_t& attributes);

// MS-DOS search masks: ordinary entries always; an entry that is hidden,
// system or a directory only when the mask has each of those bits.
bool MaskAdmits(uint8_t attributes, uint16_t mask);

// Packed words: time = hour*2048 + minute*32 + second/2,
// date = (year-1980)*512 + month*32 + day.
uint16_t DosTimeWord(const std::tm& local);
uint16_t DosDateWord(const std::tm& local);
// The words of a moment in local time.  Moments before 1980 give the first
// moment MS-DOS can hold, moments after 2107 the last.
void DosStamp(std::time_t moment, uint16_t& time_word, uint16_t& date_word);

// Sizes above 32 bits are clamped to 0xFFFFFFFF.
uint32_t DosFileSize(off_t size);

}  // namespace tq

#endif  // TQ_PLATFORM_DOS_FILE_INFO_H_
