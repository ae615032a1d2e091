// The values the program frame owns and every other part reads: the own
// machine, the start-up flags and the document to send.
#ifndef TQ_FRAME_CORE_FRAME_STATE_H_
#define TQ_FRAME_CORE_FRAME_STATE_H_

#include <cstddef>
#include <cstdint>

#include "platform/host_path.h"

namespace tq {

// Index (0-15) in MachineTable of the machine the program runs on.
extern int16_t OwnMachineNo;

// Bit 0: a document was named with -f.  Bit 1: recipients stood on the
// command line.
extern uint8_t RunFlags;
constexpr uint8_t kRunDocumentGiven = 0x01;
constexpr uint8_t kRunRecipientsGiven = 0x02;

// The document to send, NUL-terminated; empty when none.  A heap block of
// kDocumentFileNameSize bytes, made by ParseCommandLine: a name of this
// host only, so it has the room the host gives a path.
extern char* DocumentFileName;
constexpr size_t kDocumentFileNameSize = kMaxHostPath;

}  // namespace tq

#endif  // TQ_FRAME_CORE_FRAME_STATE_H_
