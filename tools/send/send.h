// What sending from scripts offers: a mail's text taken from the terminal's
// character set, the recipients named on a command line, this station's
// machine, the outgoing mail file, and one recipient's delivery with what
// its result means.  tqsend (tools/send/main.cpp) sends with them.
#ifndef TQ_TOOLS_SEND_SEND_H_
#define TQ_TOOLS_SEND_SEND_H_

#include "tools/send/mail_text.h"
#include "tools/send/outgoing_mail.h"
#include "tools/send/recipient_delivery.h"
#include "tools/send/recipient_names.h"
#include "tools/send/this_station.h"

#endif  // TQ_TOOLS_SEND_SEND_H_
