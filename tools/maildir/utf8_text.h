// A mail's Shift-JIS text in UTF-8 for a mail reader, losing nothing: what
// code page 932 has no character for (a lead byte without its second byte,
// a byte no character starts with) is kept as the mail's own bytes, and
// where they stand is noted.
#ifndef TQ_TOOLS_MAILDIR_UTF8_TEXT_H_
#define TQ_TOOLS_MAILDIR_UTF8_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

// kept: the offsets in sjis of the byte sequences kept as they stand.
std::string Utf8KeepingBytes(std::string_view sjis, std::vector<size_t>& kept);

}  // namespace tq

#endif  // TQ_TOOLS_MAILDIR_UTF8_TEXT_H_
