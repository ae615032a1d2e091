// What tells one mail from every other, for its Message-ID and its Maildir
// name: a SHA-256 digest of the sending station, the name the mail arrived
// under and its bytes but the read flag (which a reader's keep changes).
// The same mail gives the same digest however often a hook runs for it; a
// mail of the same text sent again gets another name or another stamp, and
// so another digest.
#ifndef TQ_TOOLS_MAILDIR_MAIL_DIGEST_H_
#define TQ_TOOLS_MAILDIR_MAIL_DIGEST_H_

#include <string>
#include <string_view>

#include "wire/mail_header.h"

namespace tq {

// 32 lower-case hexadecimal digits (the first 128 bits of the digest); ""
// when no memory could be had for it.
std::string MailDigest(std::string_view station, std::string_view mail_name, const MailHeader& header,
                       std::string_view text);

}  // namespace tq

#endif  // TQ_TOOLS_MAILDIR_MAIL_DIGEST_H_
