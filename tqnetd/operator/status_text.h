// The status report as a person reads it (`tqnetd status`): the facts of
// tqnetd/operator/status_report.h laid out in lines that fit a terminal of
// kStatusColumns, however many kinds of drops there are and however long an
// address or a count: a list too long for its line goes on under it, a
// peer's cell that does not fit goes to its column on the next line.
#ifndef TQ_TQNETD_OPERATOR_STATUS_TEXT_H_
#define TQ_TQNETD_OPERATOR_STATUS_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tqnetd/operator/status_report.h"

namespace tq::station {

constexpr size_t kStatusColumns = 80;

// The report, a line at a time (no line ends).
std::vector<std::string> StatusText(const StatusFacts& facts);

// How long ago, as the report shows it: "12s ago", "5m ago", "3h ago",
// "2d ago" (seconds below 100, minutes below 100, hours below 48).
std::string Ago(uint64_t seconds);

}  // namespace tq::station

#endif  // TQ_TQNETD_OPERATOR_STATUS_TEXT_H_
