#include "tqnetd/file_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "tqnetd/listing_view.h"
#include "tqnetd/service_request.h"
#include "platform/file_descriptor.h"
#include "tqnetd/upload_store.h"
#include "wire/file_service_message.h"

namespace tq::station {
namespace {

// The count word of a listing reply holds bytes of records.
constexpr size_t kMostEntriesInReply = 0xFFFF / kListEntrySize;

}  // namespace

struct FileService::State {
  std::string mailbox;
  FileServiceSettings settings;
  std::mutex mutex;
  UploadStore uploads{settings};
  ListingViews listings{settings};

  // The mailbox directory, kept open while its path names the same
  // directory.
  FileDescriptor mailbox_fd;
  dev_t mailbox_device = 0;
  ino_t mailbox_inode = 0;

  int64_t Now() const {
    return settings.now ? settings.now() : int64_t(std::time(nullptr));
  }

  // The mailbox directory, or -1 when its path names none.  A directory put
  // in its place is opened anew.  The path is opened as it is configured,
  // its links followed (a directory is told by its device and inode, never
  // by its spelling): no walk of the path's components besides the open's.
  int OpenMailbox() {
    if (mailbox_fd.ok()) {
      struct stat named {};
      if (::stat(mailbox.c_str(), &named) != 0 || !S_ISDIR(named.st_mode)) {
        mailbox_fd.reset();
        return -1;
      }
      if (named.st_dev == mailbox_device && named.st_ino == mailbox_inode) return mailbox_fd.get();
    }
    mailbox_fd.reset(::open(mailbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat opened {};
    if (!mailbox_fd.ok() || ::fstat(mailbox_fd.get(), &opened) != 0) {
      mailbox_fd.reset();
      return -1;
    }
    mailbox_device = opened.st_dev;
    mailbox_inode = opened.st_ino;
    return mailbox_fd.get();
  }

  // True when the requested directory is the mailbox itself, however it is
  // spelt (links, "..", "." included): the same directory on the same device.
  // Asked right after OpenMailbox: the mailbox's own path, as it is
  // configured, was looked at just now.
  bool IsMailbox(const std::string& requested) const {
    if (mailbox_fd.ok() && requested == mailbox) return true;
    struct stat status {};
    return ::stat(requested.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_dev == mailbox_device && status.st_ino == mailbox_inode;
  }

  void SweepLocked(int64_t now) {
    uploads.Sweep(now, [this] { return OpenMailbox(); });
    listings.Sweep(now);
  }
};

FileService::FileService(std::string mailbox_directory, FileServiceSettings settings)
    : state_(std::make_unique<State>()) {
  std::replace(mailbox_directory.begin(), mailbox_directory.end(), '\\', '/');
  state_->mailbox = std::move(mailbox_directory);
  state_->settings = std::move(settings);
  state_->uploads.TakeUpLeftovers(state_->OpenMailbox(), state_->Now());
}

FileService::~FileService() = default;

void FileService::Sweep() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->SweepLocked(state_->Now());
}

size_t FileService::Handle(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity) {
  return Handle("", request, length, reply, capacity);
}

size_t FileService::Handle(const char* from_station, const uint8_t* request, size_t length, uint8_t* reply,
                           size_t capacity) {
  if (capacity < kMessageHeadSize || reply == nullptr) return 0;
  if (request == nullptr) length = 0;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->SweepLocked(state_->Now());

  // The reply head: the request's command, position and name field come
  // back, so a requester can tell which request an answer belongs to.
  EchoRequestHead(request, length, reply);
  // data_bytes: the records of a listing that follow the head.
  auto answer = [&](int16_t status, uint16_t count, size_t data_bytes = 0) {
    PutWord(reply + kMsgStatusOffset, uint16_t(status));
    PutWord(reply + kMsgCountOffset, count);
    return kMessageHeadSize + data_bytes;
  };
  ServiceRequest parsed;
  if (!ParseServiceRequest(from_station, request, length, parsed)) return answer(kServiceRefused, 0);

  if (parsed.command == kCommandWriteBlock) {
    const int directory = state_->OpenMailbox();
    if (directory < 0) return answer(kServiceWriteError, 0);
    if (!state_->IsMailbox(parsed.name.directory)) return answer(kServiceRefused, 0);
    const Block block{parsed.position, parsed.data, parsed.count};
    const UploadKey key{parsed.station, parsed.name.last};
    bool published = false;
    const int16_t status = state_->uploads.Write(key, directory, block, state_->Now(), published);
    if (published) state_->listings.Published();
    return answer(status, status == kServiceOk ? parsed.count : 0);
  }

  const int directory = state_->OpenMailbox();
  if (directory < 0) return answer(kServiceReadError, 0);
  if (!state_->IsMailbox(parsed.name.directory)) return answer(kServiceRefused, 0);
  // A flood of listings costs the daemon no more than this rate of them:
  // every request that makes a view counts, a first batch or a later one
  // under another mask or after its view is gone.
  if (!state_->listings.ContinuesListing(parsed.station, parsed.position, parsed.flags, state_->Now()) &&
      !state_->listings.TakeFirstBatch(parsed.station, state_->Now())) {
    return 0;
  }
  const size_t room = std::min((capacity - kMessageHeadSize) / kListEntrySize, kMostEntriesInReply);
  uint16_t record_bytes = 0;
  // Uploads being staged hold their mail numbers: they are listed too.
  auto staged = [&] { return state_->uploads.Staged(directory); };
  const int16_t status =
      state_->listings.List(parsed.station, directory, parsed.position, std::min<size_t>(parsed.count, room),
                            parsed.flags, staged, reply + kMsgDataOffset, record_bytes, state_->Now());
  return answer(status, record_bytes, record_bytes);
}

}  // namespace tq::station
