#include "frame/core/screen.h"
