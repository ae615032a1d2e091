// The file service of a station, bound to its socket "fserv": write a block
// of a mail file, list the mailbox directory.  It serves only its own
// mailbox directory and only mail file names.  This folder holds its parts:
// a request's checks (service_request.h) and names (request_name.h), the
// listing's kept views (listing_view.h) and entries (dos_entry.h), the
// numbers listings hold (mail_number_holds.h), an upload's events and
// bounds (upload_store.h), its staging (staging.h) and its publishing
// (publish.h); on wire and platform alone.
//
// An upload becomes visible only as a whole mail: its blocks are gathered in
// a staging file of the mailbox that no listing or scan matches, and the
// final block (fewer than 1024 data bytes) moves it under its mail name.
#ifndef TQ_TQNETD_FILE_SERVICE_FILE_SERVICE_H_
#define TQ_TQNETD_FILE_SERVICE_FILE_SERVICE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "wire/file_service_message.h"

namespace tq::station {

// Status words of the replies (wire/file_service_message.h).
using tq::kServiceOk;
using tq::kServiceReadError;
using tq::kServiceRefused;
using tq::kServiceWriteError;

// Who sends a request: the requesting station's machine name (null or ""
// for none), and which of its programs, as far as the caller can tell (the
// port its requests come from; 0 when every request of the station comes
// the same way).
struct Requester {
  const char* station = nullptr;
  uint32_t program = 0;
};

// Why a mail was refused for its size.
enum class MailRefusal {
  kOverSizeLimit,      // a block took it past max_mail_size
  kShorterThanHeader,  // it ended before its 7-byte header was whole
  kDiskReserve,        // its bytes would have left less free disk than disk_reserve_bytes
};

struct FileServiceSettings {
  // An upload whose staging has not been touched for longer than this is
  // abandoned: its staging file is removed.  Published uploads are
  // remembered as long, so that a repeated final block is not published twice.
  int64_t staging_age_seconds = 300;

  // An upload is its station, its mail name and its first block.  While an
  // upload of a station and name had a block within this many seconds, a
  // different first block under that station and name (another program of
  // the station that chose the same number) is refused: the blocks after a
  // first one carry nothing that tells two uploads apart.  Longer than a
  // sender keeps repeating one block (21 waits of 20 ticks).  Past it, a
  // different first block begins the upload afresh.  The number a listing
  // chose is held as long for the program that asked, and at the bound of
  // all stations an upload silent as long gives way to a new one.
  int64_t hold_seconds = 60;

  // Bounds of what uploads under way hold.  A block that would pass one is
  // refused with the write-error status and its upload ends, its staging
  // removed; nothing of it is ever published.  The protocol tells a mail's
  // size only as its blocks come, so a mail over the size limit is refused
  // at the block that passes it.
  uint64_t max_mail_size = 10 * 1024 * 1024;  // bytes of one mail
  size_t max_uploads_per_station = 16;
  size_t max_uploads = 128;
  // Staged bytes of one station and of all: these multiples of the mail size.
  uint64_t staged_mails_per_station = 4;
  uint64_t staged_mails = 16;
  // Free space of the mailbox's file system a block never takes.
  uint64_t disk_reserve_bytes = 64 * 1024 * 1024;

  // A listing's first batch is served from a view of the mailbox kept until
  // the directory changes.  A change made by someone else is read again at
  // most this often per second for one station, and for all; past that the
  // kept view is served (a listing only guides the choice of a free number:
  // a mail is never published over another).
  uint32_t rereads_per_station = 2;
  uint32_t rereads = 8;
  // First batches of listings one station is answered per second (a
  // delivery lists once); past that a first batch gets no answer, and the
  // sender asks again after its wait.
  uint32_t first_batches_per_station = 20;

  // Told when an upload begins (its first block is staged) and when a mail
  // is published, with the sending station and the published name; never
  // for a repeat.  Empty: nobody is told.
  std::function<void(const std::string& station)> on_upload_begun;
  std::function<void(const std::string& station, const std::string& name)> on_published;
  // Told when a mail is refused for its size, with the requested name and
  // the bytes it came to: once for a mail over max_mail_size (the sender's
  // repeats of the block find no upload), at each final block that ends a
  // file short of a header, and for a block whose bytes would leave less
  // free disk than disk_reserve_bytes.
  std::function<void(const std::string& station, const std::string& name, MailRefusal why, uint64_t size)>
      on_refused;

  // Seconds since the epoch; empty: the system clock.
  std::function<int64_t()> now;
};

class FileService {
 public:
  // mailbox_directory: a host path; the service serves nothing outside it.
  // Staging files left by an earlier run are removed when older than the
  // staging age and taken up again otherwise, so an upload can go on across
  // a restart of the daemon.
  explicit FileService(std::string mailbox_directory, FileServiceSettings settings = {});
  ~FileService();
  FileService(const FileService&) = delete;
  FileService& operator=(const FileService&) = delete;

  // Handles one request message (a FileServiceMessage) that arrived from the
  // station from_station (its machine name; it keys the uploads, so stations
  // writing the same name at once never mix); writes exactly one reply
  // message into reply and returns its length (at most capacity), except
  // for a first batch of a listing over the station's rate (0).  The
  // reply echoes the request's command, position and name field.  A
  // capacity below the 82-byte head gets no reply (0).  Safe to call from
  // several threads.
  size_t Handle(const char* from_station, const uint8_t* request, size_t length, uint8_t* reply,
                size_t capacity);
  // The same for a requester without a name (all such share one key).
  size_t Handle(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity);
  // The same as Handle, except that the bytes of a block that does not end
  // its upload may be left unwritten, so that the reply can go out first;
  // the caller then calls WritePending.  The following blocks of that
  // upload join them, up to 16 KiB, which WritePending then writes in one
  // call.  Whether the upload is published is still decided only when every
  // byte before its final block is written and synced: a write that fails
  // after its reply went out ends its upload, whose final block is then
  // refused.  Whatever is left pending is written before anything else of
  // the service is served (a listing, another upload's block, a repeat, the
  // final block, a sweep).
  size_t Answer(const Requester& from, const uint8_t* request, size_t length, uint8_t* reply, size_t capacity);
  void WritePending();

  // Removes the staging of abandoned uploads and forgets old published ones.
  // Every request does this too; a daemon may also call it now and then.
  void Sweep();

 private:
  struct State;
  size_t Serve(const Requester& from, const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
               bool write_after_answer);
  std::unique_ptr<State> state_;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_FILE_SERVICE_FILE_SERVICE_H_
