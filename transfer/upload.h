// Writing a local file into a file of another machine, block by block.
#ifndef TQ_TRANSFER_UPLOAD_H_
#define TQ_TRANSFER_UPLOAD_H_

#include <cstdint>

#include "transfer/reply_channel.h"

namespace tq {

// 0 done, 5 error statuses ran out the retries, 8 time-outs did, 9 Esc,
// 10 the local file cannot be opened or read, 6 the remote name is longer
// than 65 characters (refused before anything is registered or sent),
// 12 the socket "file" is another program's (nothing is sent or shown).
int16_t UploadMailFile(const char* machine_name, const char* local_file, const char* remote_file);

// Reads the block at the request's position (from the origin its origin word
// gives) into the request's data, at most its count and never more than 1024
// bytes, and stores the number read as its count.  The file is opened and
// closed again for every block.  0, or -1 when it cannot be opened, sought or read.
int16_t ReadFileBlock(RequestMessage& request, const char* local_file);

}  // namespace tq

#endif  // TQ_TRANSFER_UPLOAD_H_
