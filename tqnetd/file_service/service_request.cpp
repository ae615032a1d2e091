/*
 * Reads a request's fields into parsed and then judges them, so a refused request may leave parsed
 * partly filled.
 */
#include "tqnetd/file_service/service_request.h"

#include "wire/file_service_message.h"

namespace tq::station {

bool ParseServiceRequest(const char* from_station, const uint8_t* request, size_t length,
                         ServiceRequest& parsed) {
  // Also keeps length - kMessageHeadSize below from wrapping to a huge value.
  if (request == nullptr || length < kMessageHeadSize) return false;
  parsed.station = from_station != nullptr ? from_station : "";
  parsed.command = GetWord(request + kMsgCommandOffset);
  parsed.count = GetWord(request + kMsgCountOffset);
  parsed.position = GetLong(request + kMsgPositionOffset);
  parsed.flags = GetWord(request + kMsgFlagsOffset);
  // Points into the caller's buffer, which must outlive the use of parsed.
  parsed.data = request + kMsgDataOffset;
  if (parsed.command != kCommandWriteBlock && parsed.command != kCommandListDirectory) return false;
  if (!SplitRequestName(request + kMsgNameOffset, kMsgNameSize, parsed.name)) return false;
  if (parsed.command == kCommandWriteBlock) {
    // The count is held to the bytes that arrived: with 10 after the head, a count of 11 fails.
    return parsed.count <= kBlockSize && parsed.count <= length - kMessageHeadSize &&
           GetWord(request + kMsgOriginOffset) == 0 && IsMailFileName(parsed.name.last);
  }
  return IsMailPattern(parsed.name.last);
}

}  // namespace tq::station
