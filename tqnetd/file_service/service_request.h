// The checks of a file-service request before it is served: a whole head, a
// command the service knows, a name field that splits into a directory and a
// last part, and for a write a count within its block and its data, the
// origin at the file's start and a mail file name; for a listing a mail
// pattern.  Whether the directory is the mailbox is the service's to judge.
#ifndef TQ_TQNETD_FILE_SERVICE_SERVICE_REQUEST_H_
#define TQ_TQNETD_FILE_SERVICE_SERVICE_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tqnetd/file_service/request_name.h"

namespace tq::station {

struct ServiceRequest {
  std::string station;  // the requesting station ("" for none)
  uint16_t command = 0;
  uint16_t count = 0;
  uint32_t position = 0;
  uint16_t flags = 0;           // the attribute mask of a listing
  const uint8_t* data = nullptr;  // a write's block: count bytes
  RequestName name;
};

// True when the request of length bytes from from_station (may be null) is
// one the service serves; false: it is answered with kServiceRefused.
bool ParseServiceRequest(const char* from_station, const uint8_t* request, size_t length,
                         ServiceRequest& parsed);

}  // namespace tq::station

#endif  // TQ_TQNETD_FILE_SERVICE_SERVICE_REQUEST_H_
