// What the local mailbox offers: the mail file format, the scan, the mail
// management file and the mail views.
#ifndef TQ_MAILBOX_MAILBOX_H_
#define TQ_MAILBOX_MAILBOX_H_

#include "mailbox/mail_file.h"
#include "mailbox/mail_keep.h"
#include "mailbox/mail_management.h"
#include "mailbox/mail_view.h"
#include "mailbox/mailbox_scan.h"

#endif  // TQ_MAILBOX_MAILBOX_H_
