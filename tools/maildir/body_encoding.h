// A message body as RFC 5322 and MIME let it travel: the text unchanged
// under "7bit" or "8bit" while every line ends in LF alone (the Maildir
// form of CR LF), holds no NUL and no CR, and has at most 998 octets;
// otherwise quoted-printable (RFC 2045), which keeps every byte.
#ifndef TQ_TOOLS_MAILDIR_BODY_ENCODING_H_
#define TQ_TOOLS_MAILDIR_BODY_ENCODING_H_

#include <string>
#include <string_view>

namespace tq {

struct EncodedBody {
  std::string transfer_encoding;  // "7bit", "8bit" or "quoted-printable"
  std::string bytes;
};

// text: lines ending in LF.
EncodedBody EncodeBody(std::string_view text);

// Quoted-printable of text whose LF are line breaks: lines of at most 76
// characters (soft breaks "=" LF), a blank or tab before a line break
// encoded.
std::string QuotedPrintable(std::string_view text);

}  // namespace tq

#endif  // TQ_TOOLS_MAILDIR_BODY_ENCODING_H_
