// What the operator's side of a station offers: the desk that answers
// `tqnetd status` and `tqnetd ping` on the device socket, the report's
// figures and its two forms (text, JSON), the drop counts and their words,
// the echo, and the client of those commands.  On wire and platform alone:
// the station feeds it, it knows nothing of the station.
#ifndef TQ_TQNETD_OPERATOR_OPERATOR_H_
#define TQ_TQNETD_OPERATOR_OPERATOR_H_

#include "tqnetd/operator/drop_counts.h"
#include "tqnetd/operator/echo.h"
#include "tqnetd/operator/operator_desk.h"
#include "tqnetd/operator/operator_frames.h"
#include "tqnetd/operator/status_command.h"
#include "tqnetd/operator/status_json.h"
#include "tqnetd/operator/status_report.h"
#include "tqnetd/operator/status_text.h"

#endif  // TQ_TQNETD_OPERATOR_OPERATOR_H_
