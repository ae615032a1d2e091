// One line on standard error per event worth knowing.  Never packet
// contents: names, sizes and counts only.
#ifndef TQ_TQNETD_LOG_H_
#define TQ_TQNETD_LOG_H_

#include <string>

namespace tq::station {

void SetLogStation(const std::string& station);
[[gnu::format(printf, 1, 2)]] void Log(const char* format, ...);

}  // namespace tq::station

#endif  // TQ_TQNETD_LOG_H_
