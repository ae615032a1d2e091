// What the configuration offers: the customization file reader and the
// tables it fills.
#ifndef TQ_CONFIG_CONFIG_H_
#define TQ_CONFIG_CONFIG_H_

#include "config/customization_file.h"
#include "config/machine_table.h"

#endif  // TQ_CONFIG_CONFIG_H_
