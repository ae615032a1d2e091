// `tqnetd status` and `tqnetd ping`: the operator's commands, which ask the
// running daemon of this user through its device (--device PATH, else
// TQNET_DEVICE, else the default path, as tqpost finds it).
//
//   tqnetd status [--json] [--device PATH]
//       prints the station's report, for a person or as one JSON object
//       (tqnetd/operator/status_json.h); 0, or 2 when no daemon answers.
//   tqnetd ping PEER [-c N] [--device PATH]
//       N echoes (default 4, 1 to 1000) one a second, each answered within
//       kPingSeconds or counted lost, then a summary; 0 when an answer came,
//       1 when none did, 2 for no daemon, an unknown peer or a usage mistake.
#ifndef TQ_TQNETD_OPERATOR_STATUS_COMMAND_H_
#define TQ_TQNETD_OPERATOR_STATUS_COMMAND_H_

namespace tq::station {

// Whether argv names one of these commands (argv[1] "status" or "ping").
bool IsOperatorCommand(int argc, const char* const* argv);
// Runs it; its exit status.
int RunOperatorCommand(int argc, const char* const* argv);

}  // namespace tq::station

#endif  // TQ_TQNETD_OPERATOR_STATUS_COMMAND_H_
