// Mail file names and the name field of a file-service request.
#ifndef TQ_TQNETD_FILE_SERVICE_REQUEST_NAME_H_
#define TQ_TQNETD_FILE_SERVICE_REQUEST_NAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/mail_name.h"

namespace tq::station {

// The mail numbers and names of wire/mail_name.h: kMailNumberCount,
// MailNumberOf (the number a listed name uses) and MailFileName.
using ::tq::kMailNumberCount;
using ::tq::MailFileName;
using ::tq::MailNumberOf;

// A name a write may create: "MLBOXFIL." and one to three hexadecimal
// digits, letters in either case.
bool IsMailFileName(std::string_view name);
// The only pattern a listing serves: "MLBOXFIL.*", letters in either case.
bool IsMailPattern(std::string_view name);
// True when "MLBOXFIL.*" matches the name as MS-DOS matches it: an 8.3 name,
// MLBOXFIL with no extension or with one of one to three characters, letters
// in either case.
bool MatchesMailPattern(std::string_view name);
// True when the name begins with "MLBOXFIL.", letters in either case.
bool StartsWithMailPrefix(std::string_view name);

// A request's name field split into its directory and its last part.
struct RequestName {
  std::string directory;  // absolute, "/" as separator
  std::string last;
};
// Reads the name field (size bytes): the text up to its NUL, "\" and "/"
// both separators.  False when the field has no NUL, or the text has no
// absolute directory or no last part.
bool SplitRequestName(const uint8_t* field, size_t size, RequestName& name);

}  // namespace tq::station

#endif  // TQ_TQNETD_FILE_SERVICE_REQUEST_NAME_H_
