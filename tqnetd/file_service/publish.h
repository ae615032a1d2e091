// Putting a whole mail in place: a move that never replaces a file, under
// the requested name or, when a mail with that number exists, under the
// lowest free number.
#ifndef TQ_TQNETD_FILE_SERVICE_PUBLISH_H_
#define TQ_TQNETD_FILE_SERVICE_PUBLISH_H_

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

#include "tqnetd/file_service/request_name.h"

namespace tq::station {

// The names of a directory that keep takes ("." and ".." never); false
// when it cannot be read to its end.  Reads from the start, moving the
// descriptor's position: not for one descriptor read by two at once.
bool ReadDirectoryNames(int directory_fd, std::vector<std::string>& names, bool (*keep)(std::string_view name));
// Mail numbers used by any entry of the directory whose name begins with
// "MLBOXFIL.", read as the client reads a listing.
bool UsedMailNumbers(int directory_fd, std::bitset<kMailNumberCount>& used);
// Moves from to to within the directory unless to exists (a file, a link,
// anything); 0, or an errno value (EEXIST when the name is taken).
int MoveWithoutReplacing(int directory_fd, const std::string& from, const std::string& to);
// Publishes the staging file under the requested mail name, or under the
// lowest free number when a mail with that number exists.  The published
// name, or empty when there is no free number or the move failed.
std::string PublishMail(int directory_fd, const std::string& staging, const std::string& requested);

}  // namespace tq::station

#endif  // TQ_TQNETD_FILE_SERVICE_PUBLISH_H_
