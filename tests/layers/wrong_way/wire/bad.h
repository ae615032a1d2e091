#include "frame/screen.h"
