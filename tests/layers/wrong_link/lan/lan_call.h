#include "wire/byte_order.h"
