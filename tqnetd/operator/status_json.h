// The status report for monitoring scripts (`tqnetd status --json`): the
// facts of tqnetd/operator/status_report.h, the same the text form shows, as one JSON
// object on one line.
//
// Its form is fixed by "version" (1): members keep their names, meanings and
// order; a later version only adds members, and says so by a higher number,
// so a reader that ignores what it does not know reads every version.
// docs/man/tqnetd.8 describes every member.  A drop kind's member is its
// name in the text form with "_" for each blank ("not_a_peer").  Texts are
// JSON strings: a name that is UTF-8 stands as it is, one that is not has
// every byte above 0x7F as \u00XX, so nothing is lost or made up.  A count
// is a number; what was never measured is null.
#ifndef TQ_TQNETD_OPERATOR_STATUS_JSON_H_
#define TQ_TQNETD_OPERATOR_STATUS_JSON_H_

#include <string>

#include "tqnetd/operator/status_report.h"

namespace tq::station {

constexpr int kStatusJsonVersion = 1;

// The object, without a line end.
std::string StatusJson(const StatusFacts& facts);

}  // namespace tq::station

#endif  // TQ_TQNETD_OPERATOR_STATUS_JSON_H_
