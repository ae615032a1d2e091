#include "lan/lan_call.h"
