// What composition and delivery offers: recipients, temporary files, the
// send workflow and delivery with its error report, and delivery's two
// steps for one machine.
#ifndef TQ_COMPOSE_COMPOSE_H_
#define TQ_COMPOSE_COMPOSE_H_

#include "compose/deliver_mail.h"
#include "compose/recipients.h"
#include "compose/send_mail.h"
#include "frame/core/temp_files.h"

#endif  // TQ_COMPOSE_COMPOSE_H_
