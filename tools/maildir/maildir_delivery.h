// Delivery into a Maildir as mail delivery agents do it: the message
// written under a unique name in tmp/, synced to the disk, then moved into
// new/ by a rename that never replaces a file, and new/ synced; a mail
// reader sees it whole or not at all.
//
// Its name in new/ is "<date>.TQ<digest>.<host>" (the message's Date as
// seconds, its digest, this host with "/" and ":" written as "\057" and
// "\072"), so that the same mail always takes the same name: when a
// message of that digest stands in new/ or in cur/ (where a reader moves
// what it has seen, adding ":2,FLAGS"), or comes to stand there while this
// one is written, nothing more is delivered.  A hook run twice for one
// mail, even both at once, delivers it once.
#ifndef TQ_TOOLS_MAILDIR_MAILDIR_DELIVERY_H_
#define TQ_TOOLS_MAILDIR_MAILDIR_DELIVERY_H_

#include <string>

#include "tools/maildir/mail_message.h"

namespace tq {

enum class MaildirResult { kDelivered, kAlreadyThere, kFailed };

// maildir: the Maildir's directory, made (with tmp/, new/ and cur/, mode
// 0700) when it is missing; its parent must exist.  On kDelivered and
// kAlreadyThere, where names the message's file; on kFailed, why says what
// went wrong and nothing is left in tmp/.
MaildirResult DeliverToMaildir(const std::string& maildir, const Message& message, std::string& where,
                               std::string& why);

// The name the message takes in new/ on this host.
std::string MaildirName(const Message& message);

}  // namespace tq

#endif  // TQ_TOOLS_MAILDIR_MAILDIR_DELIVERY_H_
