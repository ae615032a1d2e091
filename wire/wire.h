// wire/: the formats the program and the station daemon share, each laid
// down once with its offsets, and their readers and writers.  Bytes only:
// nothing here calls the operating system, and wire/ includes nothing of
// the other folders.
#ifndef TQ_WIRE_WIRE_H_
#define TQ_WIRE_WIRE_H_

#include "wire/byte_order.h"
#include "wire/driver_status.h"
#include "wire/far_pointer.h"
#include "wire/mail_name.h"
#include "wire/packet_header.h"
#include "wire/replay_check.h"
#include "wire/station_datagram.h"

#endif  // TQ_WIRE_WIRE_H_
