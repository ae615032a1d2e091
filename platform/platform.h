// What the platform offers: the only place that talks to the operating
// system.  One small interface per service, each with a POSIX implementation
// and a way for tests to install a double.
#ifndef TQ_PLATFORM_PLATFORM_H_
#define TQ_PLATFORM_PLATFORM_H_

#include "platform/clock.h"
#include "platform/commands.h"
#include "platform/console.h"
#include "platform/far_address.h"
#include "platform/files.h"
#include "platform/lan_device.h"
#include "platform/program_exit.h"

#endif  // TQ_PLATFORM_PLATFORM_H_
