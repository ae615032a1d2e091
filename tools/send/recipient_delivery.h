// One recipient's delivery by tqpost's own two steps (compose/deliver_mail.h:
// the free mail name, then the upload), and what its result means for
// tqsend's exit status.
#ifndef TQ_TOOLS_SEND_RECIPIENT_DELIVERY_H_
#define TQ_TOOLS_SEND_RECIPIENT_DELIVERY_H_

#include <cstdint>
#include <string>

#include "compose/deliver_mail.h"

namespace tq {

// The delivery result: 0 when the machine has the mail under
// delivery.remote.  A listing that ended without an answer (8) has
// written nothing, so it is made again, up to list_attempts times in all;
// an upload is never repeated, since its mail may have arrived all the
// same.  stop: asked before the upload, which is then not begun (9).
int16_t DeliverToMachine(MailDelivery& delivery, int list_attempts, bool (*stop)() = nullptr);

// tqsend's exit statuses.  A run that sent something ends with the status
// of the first recipient that did not get the mail.
enum SendStatus : int {
  kSendAllDelivered = 0,
  kSendNotReached = 1,   // no answer (8), TQ-NET not running (11), the line busy (12): try later
  kSendFailed = 2,       // every other result: the recipient's station refused or failed it
  kSendStopped = 3,      // Ctrl-C (9)
  kSendUsage = 4,        // nothing sent: the command line, the recipients or the text
  kSendSetUp = 5,        // nothing sent: TQPOST.CFG, the station daemon, a temporary file
};
SendStatus StatusOfResult(int16_t result);

// The mail file's name in a remote name: what follows its last "\" or "/".
std::string MailFileNameOf(const char* remote);

// The line tqsend prints for a recipient, in Shift-JIS without a line end:
// "NAME: delivered as MLBOXFIL.xxx", or "NAME:" and the error table's
// message for the result and "(N)", or "NAME: error N" for a code the table
// does not have.
std::string RecipientLine(const std::string& name, int16_t result, const char* remote);

}  // namespace tq

#endif  // TQ_TOOLS_SEND_RECIPIENT_DELIVERY_H_
