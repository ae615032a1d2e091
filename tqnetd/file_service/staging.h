// Names of staging files: the file in which the blocks of one upload are
// gathered until the mail is whole.  The name carries the upload's key (the
// requesting station and the requested mail name), so that an upload can be
// taken up again after a restart.  It begins with ".", so no "MLBOXFIL.*"
// search matches it, in either case, and it is no 8.3 name.
#ifndef TQ_TQNETD_FILE_SERVICE_STAGING_H_
#define TQ_TQNETD_FILE_SERVICE_STAGING_H_

#include <string>
#include <string_view>

namespace tq::station {

constexpr std::string_view kStagingPrefix = ".tqstage-";

// ".tqstage-" + station in hexadecimal + "-" + name in hexadecimal.
std::string StagingFileName(std::string_view station, std::string_view name);
// The key back from a staging file name; false when the name is no such name.
bool ParseStagingFileName(std::string_view file_name, std::string& station, std::string& name);

}  // namespace tq::station

#endif  // TQ_TQNETD_FILE_SERVICE_STAGING_H_
