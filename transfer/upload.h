// Writing a local file into a file of another machine, block by block.
#ifndef TQ_TRANSFER_UPLOAD_H_
#define TQ_TRANSFER_UPLOAD_H_

#include <cstdint>

namespace tq {

// 0 done, 5 error statuses ran out the retries, 8 time-outs did, 9 Esc,
// 10 the local file cannot be opened or read.
int16_t UploadMailFile(const char* machine_name, const char* local_file, const char* remote_file);

}  // namespace tq

#endif  // TQ_TRANSFER_UPLOAD_H_
