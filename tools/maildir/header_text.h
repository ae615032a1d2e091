// Texts in header fields that RFC 5322 cannot carry as they stand: a
// Subject or a display name in UTF-8 becomes RFC 2047 encoded words.
#ifndef TQ_TOOLS_MAILDIR_HEADER_TEXT_H_
#define TQ_TOOLS_MAILDIR_HEADER_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tq {

// The body of an unstructured field (Subject) after "Name: ": printable
// ASCII as it stands while the line keeps RFC 5322's 998 octets and no
// part of it would be read as an encoded word; anything else as "B" encoded
// words of UTF-8, each at most 75 characters and each on a line of its own
// (folded with LF and a blank).  name_length: the field name's, colon and
// blank included.
std::string UnstructuredText(std::string_view utf8, size_t name_length);

// A display name before an address: letters, digits and the few marks of
// an atom as they stand, other printable ASCII as a quoted string, and
// anything else as encoded words.
std::string DisplayName(std::string_view utf8);

// Standard base64 (RFC 4648) with padding, on one line.
std::string Base64(std::string_view bytes);

}  // namespace tq

#endif  // TQ_TOOLS_MAILDIR_HEADER_TEXT_H_
