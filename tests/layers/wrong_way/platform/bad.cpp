#include "tqnetd/station.h"
