// What the program frame offers: start-up and the command line and the main
// menu, above every other room; its bottom, which those rooms use, is
// frame/core/core.h.
#ifndef TQ_FRAME_FRAME_H_
#define TQ_FRAME_FRAME_H_

#include "frame/core/core.h"
#include "frame/startup.h"
#include "frame/main_menu.h"

#endif  // TQ_FRAME_FRAME_H_
