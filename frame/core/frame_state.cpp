#include "frame/core/frame_state.h"

namespace tq {

int16_t OwnMachineNo = 0;
uint8_t RunFlags = 0;
char* DocumentFileName = nullptr;

}  // namespace tq
