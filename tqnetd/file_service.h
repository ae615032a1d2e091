// The file service of a station, bound to its socket "fserv": write a block
// of a mail file, list the mailbox directory.  It serves only its own
// mailbox directory and only mail file names.
#ifndef TQ_TQNETD_FILE_SERVICE_H_
#define TQ_TQNETD_FILE_SERVICE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tq::station {

class FileService {
 public:
  // mailbox_directory: a host path; the service serves nothing outside it.
  explicit FileService(std::string mailbox_directory);
  ~FileService();
  FileService(const FileService&) = delete;
  FileService& operator=(const FileService&) = delete;

  // Handles one request message (a FileServiceMessage); writes exactly one
  // reply message into reply and returns its length (at most capacity).
  size_t Handle(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity);

 private:
  struct State;
  State* state_;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_FILE_SERVICE_H_
