// What the program frame offers: start-up and the command line, the main
// menu, screen control and line input.
#ifndef TQ_FRAME_FRAME_H_
#define TQ_FRAME_FRAME_H_

#include "frame/core/frame_state.h"
#include "frame/core/line_input.h"
#include "frame/core/screen.h"
#include "frame/startup.h"
#include "frame/main_menu.h"

#endif  // TQ_FRAME_FRAME_H_
