// The uploads of the file service: blocks gathered in a staging file of the
// mailbox that no scan matches, published whole under the mail name by the
// final block (fewer than 1024 data bytes); the names being staged, which a
// listing shows so that no other mail chooses them meanwhile; the published
// uploads remembered to know a repeat or a late copy of their first and
// final blocks; the sweep of abandoned ones; the bounds of what uploads
// under way hold (FileServiceSettings).
//
// An upload's path has four events, each a function of its own: it begins
// (its first block), it goes on over bytes already staged (a repeat), a
// block is appended, and the final block publishes it.  The mailbox and the
// staging file are looked at when an upload begins and when it is
// published; the blocks between are written through the descriptor the
// upload made its staging file with, and the bytes of one that does not end
// its upload may be written after its answer went out (WritePending).
#ifndef TQ_TQNETD_FILE_SERVICE_UPLOAD_STORE_H_
#define TQ_TQNETD_FILE_SERVICE_UPLOAD_STORE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tqnetd/file_service/file_service.h"
#include "platform/file_descriptor.h"
#include "tqnetd/file_service/request_name.h"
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
// block to block and is written only through the descriptor that made it
// (or, after a restart or once given back, one opened again and found to be
// the same file).
struct Upload {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t last_activity = 0;
  uint64_t size = 0;      // bytes staged (those of a write left pending included)
  std::string staging;    // the staging file's name in the mailbox
  // The directory as the requests spell it, found to be the mailbox when the
  // upload began: its blocks under that spelling are not looked at again.
  std::string spelling;
  FileDescriptor file;  // not open after a restart or when given back
};

// An upload already published: its first and final blocks, to know a late
// copy or a repeat of them, and the number it was published under (another
// than the one asked for when a mail had taken that one).
struct PublishedUpload {
  uint32_t final_offset = 0;
  std::vector<uint8_t> final_data;
  std::vector<uint8_t> first_data;
  int64_t published_at = 0;
  int published_number = -1;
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

// Whether a request's bytes may wait until its answer is out.
enum class WriteTiming { kBeforeAnswer, kAfterAnswer };

class UploadStore {
 public:
  // open_mailbox: the mailbox directory (or -1), asked only when an event
  // needs it.
  UploadStore(const FileServiceSettings& settings, std::function<int()> open_mailbox)
      : settings_(settings), open_mailbox_(std::move(open_mailbox)) {}

  // Staging files of an earlier run in the mailbox directory: a young one
  // is taken up again, so that its upload can go on; any other is removed.
  void TakeUpLeftovers(int directory_fd, int64_t now);
  // Forgets old published uploads and removes the staging of abandoned ones.
  void Sweep(int64_t now);
  // True when an upload of the key is under way, holds its staging file and
  // began under this spelling of the mailbox: its blocks need no look at
  // the mailbox.
  bool GoesOnUnder(const UploadKey& key, const std::string& spelling) const;
  // Stores one block of the upload key, asked under the spelling of the
  // mailbox (which the caller found to be the mailbox, unless GoesOnUnder);
  // a status word.  published: set when the block published its mail.
  // With kAfterAnswer the bytes of a block that does not end its upload may
  // be left to WritePending.
  int16_t Write(const UploadKey& key, const std::string& spelling, const Block& block, int64_t now,
                WriteTiming timing, bool& published);
  // Writes the bytes Writes left pending, if any.  A write that fails ends
  // its upload (its staging removed), so its final block is refused.
  void WritePending();
  // The same once the pending bytes fill their buffer; until then the next
  // block of the same upload joins them, and anything else the service is
  // asked writes them first.
  void WritePendingWhenFull();
  // The station's listing found the mail numbers used: an upload of the
  // station whose asked-for and published names it shows free is no longer
  // taken for a repeat, since the next mail of the station may choose that
  // name.  While the mail it published is there, a repeat of it stays one.
  void Listed(const std::string& station, const std::bitset<kMailNumberCount>& used);
  // The uploads being staged in the directory, of every station; an upload
  // whose staging file is no longer the one it made is forgotten instead.
  std::vector<StagedName> Staged(int directory_fd);

 private:
  using UploadSlot = std::map<UploadKey, Upload>::iterator;
  // What a block over bytes already staged comes to.
  enum class Overlap { kRepeat, kRefused, kAppends, kBeginsAfresh };

  int16_t Begin(const UploadKey& key, const std::string& spelling, const Block& block, int64_t now,
                WriteTiming timing, bool& published);
  Overlap GoOn(UploadSlot upload, const Block& block, int64_t now);
  int16_t Append(UploadSlot upload, const Block& block, int64_t now, WriteTiming timing);
  int16_t Publish(UploadSlot upload, const Block& block, int64_t now, bool& published);

  bool Expired(int64_t since, int64_t now) const { return now - since > settings_.staging_age_seconds; }
  bool RepeatOfPublished(const UploadKey& key, int directory_fd, const Block& block, int64_t now) const;
  void MakeRoomForDescriptor();
  bool OpenStaging(int directory_fd, Upload& upload);
  void EndUpload(UploadSlot upload);
  bool StationHasRoom(const std::string& station, uint64_t growth, bool beginning) const;
  bool AllHaveRoom(uint64_t growth, bool beginning) const;
  bool MakeRoom(const std::string& station, uint64_t growth, const Upload* keep, int64_t now, bool beginning);
  bool DiskHasRoom(uint64_t growth, int file_fd) const;
  uint64_t StagedBytes(const std::string* station) const;
  void Refused(const UploadKey& key, MailRefusal why, uint64_t size) const;

  const FileServiceSettings& settings_;
  std::function<int()> open_mailbox_;
  // The mailbox disk's free bytes as last read, and what staging has grown
  // by since: read again at each upload's first block, and once the growth
  // passes kDiskReadingSlack, not for every block.
  struct DiskReading {
    bool valid = false;
    uint64_t free_bytes = 0;
    uint64_t grown = 0;
  };
  mutable DiskReading disk_;
  // Blocks whose answers went out before their bytes were written: they
  // are kept here (the request's buffer may be reused meanwhile), the
  // following blocks of one upload side by side, and written in one call
  // when the buffer is full or the service is asked anything else.
  static constexpr size_t kPendingBlocks = 16;
  struct PendingWrite {
    Upload* upload = nullptr;  // none pending
    UploadKey key;
    uint32_t offset = 0;
    size_t count = 0;
    std::array<uint8_t, kPendingBlocks * kBlockSize> data;
  };
  // Whether the block follows the pending bytes of its upload and fits.
  bool JoinsPending(const UploadKey& key, const Block& block) const;
  PendingWrite pending_;
  std::map<UploadKey, Upload> uploads_;
  std::map<UploadKey, PublishedUpload> published_;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_FILE_SERVICE_UPLOAD_STORE_H_
