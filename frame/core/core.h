// What the program's bottom offers to config, mailbox and compose: screen
// control, line input, the frame's shared values and the program's
// temporary files.  It stands below every room of tqpost and includes none.
#ifndef TQ_FRAME_CORE_CORE_H_
#define TQ_FRAME_CORE_CORE_H_

#include "frame/core/frame_state.h"
#include "frame/core/line_input.h"
#include "frame/core/screen.h"
#include "frame/core/temp_files.h"

#endif  // TQ_FRAME_CORE_CORE_H_
