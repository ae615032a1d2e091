// The recipients of tqsend's command line: machine numbers as in
// TQPOST.CFG, or station names.
#ifndef TQ_TOOLS_SEND_RECIPIENT_NAMES_H_
#define TQ_TOOLS_SEND_RECIPIENT_NAMES_H_

#include <cstdint>
#include <string_view>

namespace tq {

// The defined machine of MachineTable that `recipient` (Shift-JIS) names:
// decimal digits are its number; anything else is a station name, compared
// byte for byte, else with ASCII letters in either case when that finds
// exactly one machine.  -1 when it names none (also for "").
int16_t FindRecipient(std::string_view recipient);

}  // namespace tq

#endif  // TQ_TOOLS_SEND_RECIPIENT_NAMES_H_
