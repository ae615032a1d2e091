// The uploads of the file service: blocks gathered in a staging file of the
// mailbox that no scan matches, published whole under the mail name by the
// final block (fewer than 1024 data bytes); the names being staged, which a
// listing shows so that no other mail chooses them meanwhile; the published
// uploads remembered to know a repeat or a late copy of their first and
// final blocks; the sweep of abandoned ones; the bounds of what uploads
// under way hold (FileServiceSettings).
#ifndef TQ_TQNETD_UPLOAD_STORE_H_
#define TQ_TQNETD_UPLOAD_STORE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tqnetd/file_service.h"
#include "platform/file_descriptor.h"
#include "wire/file_service_message.h"

namespace tq::station {

struct UploadKey {
  std::string station;
  std::string name;
  bool operator<(const UploadKey& other) const {
    return std::tie(station, name) < std::tie(other.station, other.name);
  }
};

// An upload being gathered in its staging file.  The file stays open from
// block to block; it is written only while its name still names it.
struct Upload {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t last_activity = 0;
  uint64_t size = 0;    // bytes staged
  std::string staging;  // the staging file's name in the mailbox
  FileDescriptor file;  // not open after a restart or when given back
};

// An upload already published: its first and final blocks, to know a late
// copy or a repeat of them.
struct PublishedUpload {
  uint32_t final_offset = 0;
  std::vector<uint8_t> final_data;
  std::vector<uint8_t> first_data;
  int64_t published_at = 0;
};

// One block of a write request.
struct Block {
  uint32_t offset = 0;
  const uint8_t* data = nullptr;
  uint16_t count = 0;
  bool final() const { return count < kBlockSize; }
};

// An upload being staged as a listing shows it: under its mail name.
struct StagedName {
  std::string name;           // the requested mail name
  struct stat status {};      // the staging file's: its size so far, its stamp
};

class UploadStore {
 public:
  explicit UploadStore(const FileServiceSettings& settings) : settings_(settings) {}

  // Staging files of an earlier run in the mailbox directory: a young one
  // is taken up again, so that its upload can go on; any other is removed.
  void TakeUpLeftovers(int directory_fd, int64_t now);
  // Forgets old published uploads and removes the staging of abandoned
  // ones; open_mailbox gives the mailbox directory (or -1), asked only when
  // there is staging to remove.
  void Sweep(int64_t now, const std::function<int()>& open_mailbox);
  // Stores one block of the upload key; a status word.  published: set when
  // the block published its mail.
  int16_t Write(const UploadKey& key, int directory_fd, const Block& block, int64_t now, bool& published);
  // The uploads being staged in the directory, of every station; an upload
  // whose staging file is no longer the one it made is forgotten instead.
  std::vector<StagedName> Staged(int directory_fd);

 private:
  bool Expired(int64_t since, int64_t now) const { return now - since > settings_.staging_age_seconds; }
  bool RepeatOfPublished(const UploadKey& key, int directory_fd, const Block& block, int64_t now) const;
  void MakeRoomForDescriptor();
  bool OpenStaging(int directory_fd, Upload& upload);
  void EndUpload(std::map<UploadKey, Upload>::iterator upload, int directory_fd);
  bool MayBegin(const std::string& station) const;
  bool RoomFor(const std::string& station, uint64_t growth, int directory_fd) const;
  uint64_t StagedBytes(const std::string* station) const;

  const FileServiceSettings& settings_;
  // The mailbox disk's free bytes as last read, and what staging has grown
  // by since: read again at each upload's first block, and once the growth
  // passes kDiskReadingSlack, not for every block.
  struct DiskReading {
    bool valid = false;
    int directory = -1;
    uint64_t free_bytes = 0;
    uint64_t grown = 0;
  };
  mutable DiskReading disk_;
  std::map<UploadKey, Upload> uploads;
  std::map<UploadKey, PublishedUpload> published;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_UPLOAD_STORE_H_
