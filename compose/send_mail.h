// The send workflow behind menu entry 1, and delivery to every recipient.
#ifndef TQ_COMPOSE_SEND_MAIL_H_
#define TQ_COMPOSE_SEND_MAIL_H_

#include <cstdint>

namespace tq {

int32_t DocumentLength();
int16_t SendMail();
int16_t DeliverMail();
void ReportError(int16_t code);

}  // namespace tq

#endif  // TQ_COMPOSE_SEND_MAIL_H_
