#include "lan/lan_call.h"
#include "wire/byte_order.h"
