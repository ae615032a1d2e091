// What remote mailbox transfer offers: the packets, the reply channel, the
// listing of a remote mailbox and the upload of a mail file.
#ifndef TQ_TRANSFER_TRANSFER_H_
#define TQ_TRANSFER_TRANSFER_H_

#include "transfer/packets.h"
#include "transfer/remote_listing.h"
#include "transfer/reply_channel.h"
#include "transfer/upload.h"

#endif  // TQ_TRANSFER_TRANSFER_H_
