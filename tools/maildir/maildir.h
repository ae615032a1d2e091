// What taking mail into a mail reader offers: a mail's text in UTF-8 that
// loses no byte, the RFC 5322 message made of a mail (its Date, header
// texts, body encoding and digest), and delivery into a Maildir.
// tq-to-maildir (tools/maildir/main.cpp), a new-mail hook, delivers with them.
#ifndef TQ_TOOLS_MAILDIR_MAILDIR_H_
#define TQ_TOOLS_MAILDIR_MAILDIR_H_

#include "tools/maildir/body_encoding.h"
#include "tools/maildir/header_text.h"
#include "tools/maildir/mail_digest.h"
#include "tools/maildir/mail_message.h"
#include "tools/maildir/maildir_delivery.h"
#include "tools/maildir/message_date.h"
#include "tools/maildir/utf8_text.h"

#endif  // TQ_TOOLS_MAILDIR_MAILDIR_H_
