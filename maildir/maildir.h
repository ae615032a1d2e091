// What taking mail into a mail reader offers: a mail's text in UTF-8 that
// loses no byte, the RFC 5322 message made of a mail (its Date, header
// texts, body encoding and digest), and delivery into a Maildir.
// tq-to-maildir (maildir/main.cpp), a new-mail hook, delivers with them.
#ifndef TQ_MAILDIR_MAILDIR_H_
#define TQ_MAILDIR_MAILDIR_H_

#include "maildir/body_encoding.h"
#include "maildir/header_text.h"
#include "maildir/mail_digest.h"
#include "maildir/mail_message.h"
#include "maildir/maildir_delivery.h"
#include "maildir/message_date.h"
#include "maildir/utf8_text.h"

#endif  // TQ_MAILDIR_MAILDIR_H_
