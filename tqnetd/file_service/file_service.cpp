#include "tqnetd/file_service/file_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tqnetd/file_service/listing_view.h"
#include "tqnetd/file_service/request_name.h"
#include "tqnetd/file_service/mail_number_holds.h"
#include "tqnetd/file_service/service_request.h"
#include "platform/file_descriptor.h"
#include "tqnetd/file_service/upload_store.h"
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
  UploadStore uploads{settings, [this] { return RequestMailbox(); }};
  ListingViews listings{settings};
  MailNumberHolds holds{settings};

  // The mailbox directory, kept open while its path names the same
  // directory.
  FileDescriptor mailbox_fd;
  dev_t mailbox_device = 0;
  ino_t mailbox_inode = 0;
  // The mailbox as OpenMailbox gave it for the request being served, so
  // that a request looks at it once at most (kUnopened: not yet).
  static constexpr int kUnopened = -2;
  int request_mailbox = kUnopened;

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

  int RequestMailbox() {
    if (request_mailbox == kUnopened) request_mailbox = OpenMailbox();
    return request_mailbox;
  }
  // Every call of the service begins here, under the lock: the mailbox is
  // looked at afresh, and what earlier answers left pending is written,
  // unless the call is a block, which writes it first unless it follows it.
  void BeginCall(bool block = false) {
    request_mailbox = kUnopened;
    if (!block) uploads.WritePending();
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
    uploads.Sweep(now);
    listings.Sweep(now);
    holds.Sweep(now);
  }
};

FileService::FileService(std::string mailbox_directory, FileServiceSettings settings)
    : state_(std::make_unique<State>()) {
  std::replace(mailbox_directory.begin(), mailbox_directory.end(), '\\', '/');
  state_->mailbox = std::move(mailbox_directory);
  state_->settings = std::move(settings);
  state_->uploads.TakeUpLeftovers(state_->OpenMailbox(), state_->Now());
}

FileService::~FileService() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->BeginCall();
}

void FileService::Sweep() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->BeginCall();
  state_->SweepLocked(state_->Now());
}

void FileService::WritePending() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->BeginCall(true);
  state_->uploads.WritePendingWhenFull();
}

size_t FileService::Handle(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity) {
  return Serve(Requester{}, request, length, reply, capacity, false);
}

size_t FileService::Handle(const char* from_station, const uint8_t* request, size_t length, uint8_t* reply,
                           size_t capacity) {
  return Serve(Requester{from_station}, request, length, reply, capacity, false);
}

size_t FileService::Answer(const Requester& from, const uint8_t* request, size_t length, uint8_t* reply,
                           size_t capacity) {
  return Serve(from, request, length, reply, capacity, true);
}

size_t FileService::Serve(const Requester& from, const uint8_t* request, size_t length, uint8_t* reply,
                          size_t capacity, bool write_after_answer) {
  if (capacity < kMessageHeadSize || reply == nullptr) return 0;
  if (request == nullptr) length = 0;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->BeginCall(length >= kMessageHeadSize && GetWord(request + kMsgCommandOffset) == kCommandWriteBlock);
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
  if (!ParseServiceRequest(from.station, request, length, parsed)) return answer(kServiceRefused, 0);
  const Requester requester{parsed.station.c_str(), from.program};
  const int64_t now = state_->Now();

  if (parsed.command == kCommandWriteBlock) {
    const UploadKey key{parsed.station, parsed.name.last};
    // The mailbox is looked at when an upload begins (and as it is
    // published), not for every block of it.
    if (!state_->uploads.GoesOnUnder(key, parsed.name.directory)) {
      if (state_->RequestMailbox() < 0) return answer(kServiceWriteError, 0);
      if (!state_->IsMailbox(parsed.name.directory)) return answer(kServiceRefused, 0);
    }
    const Block block{parsed.position, parsed.data, parsed.count};
    bool published = false;
    const int16_t status =
        state_->uploads.Write(key, parsed.name.directory, block, now,
                              write_after_answer ? WriteTiming::kAfterAnswer : WriteTiming::kBeforeAnswer,
                              published);
    if (published) state_->listings.Published();
    if (block.offset == 0) state_->holds.Release(parsed.station, parsed.name.last);
    return answer(status, status == kServiceOk ? parsed.count : 0);
  }

  const int directory = state_->RequestMailbox();
  if (directory < 0) return answer(kServiceReadError, 0);
  if (!state_->IsMailbox(parsed.name.directory)) return answer(kServiceRefused, 0);
  // A flood of listings costs the daemon no more than this rate of them:
  // every request that makes a view counts, a first batch or a later one
  // under another mask or after its view is gone.
  const ListingViews::Lister lister{parsed.station, from.program};
  // A program's session that does not yet know this station's epoch hands
  // its first requests to its own daemon, which sends them from its listen
  // port (program 0); the rest come from the program's session socket.  Its
  // listing goes on there from the view it began, and the number that
  // listing holds is the program's own, which its later listings do not
  // see as taken.
  if (from.program != 0 &&
      state_->listings.TakeOver(ListingViews::Lister{parsed.station, 0}, lister, parsed.position, parsed.flags, now)) {
    state_->holds.TakeOver(parsed.station, 0, from.program);
  }
  if (!state_->listings.ContinuesListing(lister, parsed.position, parsed.flags, now) &&
      !state_->listings.TakeFirstBatch(parsed.station, now)) {
    return 0;
  }
  const size_t room = std::min((capacity - kMessageHeadSize) / kListEntrySize, kMostEntriesInReply);
  uint16_t record_bytes = 0;
  // Uploads being staged hold their mail numbers, and so do the numbers the
  // station's other programs' listings chose: they are listed too.
  auto staged = [&] {
    std::vector<StagedName> names = state_->uploads.Staged(directory);
    state_->holds.AppendTo(names, requester, now);
    return names;
  };
  // What the requester now sees free is what it may choose.
  auto taken = [&](const Entries& view) {
    std::bitset<kMailNumberCount> used;
    for (const ListedEntry& entry : view) {
      const int number = MailNumberOf(std::string_view(entry.name.data()));
      if (number >= 0) used.set(size_t(number));
    }
    state_->uploads.Listed(parsed.station, used);
    state_->holds.HoldLowestFree(requester, used, now);
  };
  const int16_t status =
      state_->listings.List(lister, directory, parsed.position, std::min<size_t>(parsed.count, room), parsed.flags,
                            staged, taken, reply + kMsgDataOffset, record_bytes, now);
  return answer(status, record_bytes, record_bytes);
}

}  // namespace tq::station
