// What sending from scripts offers: a mail's text taken from the terminal's
// character set, the recipients named on a command line, this station's
// machine, the outgoing mail file, and one recipient's delivery with what
// its result means.  tqsend (send/main.cpp) sends with them.
#ifndef TQ_SEND_SEND_H_
#define TQ_SEND_SEND_H_

#include "send/mail_text.h"
#include "send/outgoing_mail.h"
#include "send/recipient_delivery.h"
#include "send/recipient_names.h"
#include "send/this_station.h"

#endif  // TQ_SEND_SEND_H_
