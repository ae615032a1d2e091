#include "tqnetd/file_service/upload_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <string_view>
#include <utility>

#include "platform/stage_stamps.h"
#include "tqnetd/file_service/request_name.h"
#include "tqnetd/file_service/publish.h"
#include "tqnetd/file_service/staging.h"
#include "wire/mail_header.h"

namespace tq::station {
namespace {

// Uploads under way that keep their staging file open between blocks; past
// this many, the least recently written one gives its descriptor back (and
// opens its file again at its next block).
constexpr size_t kMostOpenStagings = 64;

// Staged bytes after which the disk's free space is read again.
constexpr uint64_t kDiskReadingSlack = 64 * 1024;

// Seconds without a block after which an upload is stalled: a sender sends
// its next block on each answer and repeats one after every wait of 20
// ticks (about a second), so a live upload is never silent this long but
// when several of its datagrams in a row are lost.
constexpr int64_t kStalledSeconds = 2;

}  // namespace

// A young staging file of an earlier run is taken up again, so that its
// upload can go on; any other is removed.  None is ever published as it lies.
void UploadStore::TakeUpLeftovers(int directory, int64_t now) {
  if (directory < 0) return;
  std::vector<std::string> names;
  ReadDirectoryNames(directory, names, [](std::string_view name) {
    return name.substr(0, kStagingPrefix.size()) == kStagingPrefix;
  });
  for (const std::string& name : names) {
    UploadKey key;
    struct stat status {};
    const bool usable = ParseStagingFileName(name, key.station, key.name) &&
                        IsMailFileName(key.name) &&
                        ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                        !Expired(int64_t(status.st_mtim.tv_sec), now) &&
                        uint64_t(status.st_size) <= settings_.max_mail_size &&
                        StationHasRoom(key.station, uint64_t(status.st_size), true) &&
                        AllHaveRoom(uint64_t(status.st_size), true);
    if (!usable) {
      ::unlinkat(directory, name.c_str(), 0);
      continue;
    }
    Upload& upload = uploads_[key];
    upload.device = status.st_dev;
    upload.inode = status.st_ino;
    upload.last_activity = int64_t(status.st_mtim.tv_sec);
    upload.size = uint64_t(status.st_size);
    upload.staging = name;
  }
}

void UploadStore::Sweep(int64_t now) {
  for (auto it = published_.begin(); it != published_.end();) {
    it = Expired(it->second.published_at, now) ? published_.erase(it) : std::next(it);
  }
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    auto next = std::next(it);
    if (Expired(it->second.last_activity, now)) EndUpload(it);
    it = next;
  }
}

// A block for which no upload is under way may belong to one already
// published: the repeat of its final block whose answer was lost, or a late
// copy of its first block (a datagram doubled and delayed).  Either is
// acknowledged and begins nothing, or the mail would be published twice.
// After a restart nothing is remembered; the mail under the requested name
// then stands for the upload when it is recent (within the staging age) and
// holds exactly this block where it goes, ending with it if it is final.
bool UploadStore::RepeatOfPublished(const UploadKey& key, int directory_fd, const Block& block,
                                    int64_t now) const {
  auto same = [&](uint32_t offset, const std::vector<uint8_t>& data) {
    return block.offset == offset && block.count == data.size() &&
           std::equal(block.data, block.data + block.count, data.begin());
  };
  const auto done = published_.find(key);
  if (done != published_.end()) {
    return same(done->second.final_offset, done->second.final_data) || same(0, done->second.first_data);
  }
  if (block.offset != 0 && !block.final()) return false;
  FileDescriptor mail(::openat(directory_fd, key.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!mail.ok() || ::fstat(mail.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      Expired(int64_t(status.st_mtim.tv_sec), now)) {
    return false;
  }
  const uint64_t end = uint64_t(block.offset) + block.count;
  const uint64_t size = uint64_t(status.st_size);
  if (block.final() ? size != end : size < end) return false;
  std::array<uint8_t, kBlockSize> present;
  return ReadAll(mail.get(), present.data(), block.count, off_t(block.offset)) &&
         std::equal(present.begin(), present.begin() + block.count, block.data);
}

void UploadStore::MakeRoomForDescriptor() {
  size_t open = 0;
  Upload* oldest = nullptr;
  for (auto& [key, other] : uploads_) {
    if (!other.file.ok()) continue;
    ++open;
    if (oldest == nullptr || other.last_activity < oldest->last_activity) oldest = &other;
  }
  if (open < kMostOpenStagings || oldest == nullptr) return;
  if (pending_.upload == oldest) WritePending();
  oldest->file.reset();
}

// Opens the staging file of an upload that holds none (after a restart, or
// once it gave its descriptor back), first making room among the open ones.
// Only the file the upload made is taken: never a link, nor a file put in
// its place.
bool UploadStore::OpenStaging(int directory_fd, Upload& upload) {
  MakeRoomForDescriptor();
  upload.file.reset(
      ::openat(directory_fd, upload.staging.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  return upload.file.ok() && ::fstat(upload.file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_nlink == 1 && status.st_ino == upload.inode && status.st_dev == upload.device;
}

// Ends an upload: its staging file is removed while it is still the file
// the upload made.
void UploadStore::EndUpload(UploadSlot upload) {
  const Upload& ending = upload->second;
  if (pending_.upload == &ending) pending_.upload = nullptr;
  const int directory = open_mailbox_();
  struct stat status {};
  if (directory >= 0 && ::fstatat(directory, ending.staging.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_ino == ending.inode && status.st_dev == ending.device) {
    ::unlinkat(directory, ending.staging.c_str(), 0);
  }
  uploads_.erase(upload);
}

void UploadStore::Refused(const UploadKey& key, MailRefusal why, uint64_t size) const {
  if (settings_.on_refused) settings_.on_refused(key.station, key.name, why, size);
}

uint64_t UploadStore::StagedBytes(const std::string* station) const {
  uint64_t bytes = 0;
  for (const auto& [key, upload] : uploads_) {
    if (station == nullptr || key.station == *station) bytes += upload.size;
  }
  return bytes;
}

// Whether the station's share (beginning: of uploads too) leaves room for
// growth more staged bytes.
bool UploadStore::StationHasRoom(const std::string& station, uint64_t growth, bool beginning) const {
  size_t of_station = 0;
  uint64_t bytes = 0;
  for (const auto& [key, upload] : uploads_) {
    if (key.station != station) continue;
    ++of_station;
    bytes += upload.size;
  }
  if (beginning && of_station >= settings_.max_uploads_per_station) return false;
  return bytes + growth <= settings_.staged_mails_per_station * settings_.max_mail_size;
}

// The same for the share of all stations.
bool UploadStore::AllHaveRoom(uint64_t growth, bool beginning) const {
  if (beginning && uploads_.size() >= settings_.max_uploads) return false;
  return StagedBytes(nullptr) + growth <= settings_.staged_mails * settings_.max_mail_size;
}

// Makes room in the shares for growth more bytes (beginning: and one more
// upload) of the station.  Uploads that will never finish (a sender killed,
// or gone) must not keep their station out for the staging age: at its own
// share, the station's least recently written upload gives way once it has
// been silent for longer than a live sender ever is between blocks; at the
// share of all, any station's gives way once silent for longer than a
// sender keeps repeating a block.  keep: the upload the room is for.
bool UploadStore::MakeRoom(const std::string& station, uint64_t growth, const Upload* keep, int64_t now,
                           bool beginning) {
  for (;;) {
    const bool own_share = !StationHasRoom(station, growth, beginning);
    if (!own_share && AllHaveRoom(growth, beginning)) return true;
    const int64_t silent = own_share ? kStalledSeconds : settings_.hold_seconds;
    auto oldest = uploads_.end();
    for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
      if (&it->second == keep || (own_share && it->first.station != station)) continue;
      if (now - it->second.last_activity <= silent) continue;
      if (oldest == uploads_.end() || it->second.last_activity < oldest->second.last_activity) oldest = it;
    }
    if (oldest == uploads_.end()) return false;
    EndUpload(oldest);
  }
}

// Whether the disk's reserve leaves room for growth more staged bytes.
// file_fd: a descriptor on the mailbox's file system, to read its free
// space by.
bool UploadStore::DiskHasRoom(uint64_t growth, int file_fd) const {
  if (growth == 0) return true;
  if (!disk_.valid || disk_.grown + growth > kDiskReadingSlack) {
    struct statvfs disk {};
    disk_.valid = ::fstatvfs(file_fd, &disk) == 0;
    if (!disk_.valid) return false;
    disk_.free_bytes = uint64_t(disk.f_bavail) * uint64_t(disk.f_frsize);
    disk_.grown = 0;
  }
  const uint64_t free_bytes = disk_.free_bytes - std::min(disk_.free_bytes, disk_.grown);
  return free_bytes >= growth && free_bytes - growth >= settings_.disk_reserve_bytes;
}

std::vector<StagedName> UploadStore::Staged(int directory_fd) {
  std::vector<StagedName> staged;
  if (directory_fd < 0) return staged;
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    const Upload& upload = it->second;
    struct stat status {};
    if (::fstatat(directory_fd, upload.staging.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_ino != upload.inode || status.st_dev != upload.device) {
      // Its next block would be refused and end it all the same.
      if (pending_.upload == &upload) pending_.upload = nullptr;
      it = uploads_.erase(it);
      continue;
    }
    staged.push_back(StagedName{it->first.name, status});
    ++it;
  }
  return staged;
}

void UploadStore::Listed(const std::string& station, const std::bitset<kMailNumberCount>& used) {
  std::erase_if(published_, [&](const auto& done) {
    const int asked = MailNumberOf(done.first.name);
    const int published = done.second.published_number;
    return done.first.station == station && asked >= 0 && !used.test(size_t(asked)) &&
           (published < 0 || !used.test(size_t(published)));
  });
}

bool UploadStore::GoesOnUnder(const UploadKey& key, const std::string& spelling) const {
  const auto upload = uploads_.find(key);
  return upload != uploads_.end() && upload->second.file.ok() && !upload->second.spelling.empty() &&
         upload->second.spelling == spelling;
}

bool UploadStore::JoinsPending(const UploadKey& key, const Block& block) const {
  return pending_.upload != nullptr && !block.final() && pending_.key.station == key.station &&
         pending_.key.name == key.name && block.offset == pending_.offset + pending_.count &&
         pending_.count + block.count <= pending_.data.size();
}

int16_t UploadStore::Write(const UploadKey& key, const std::string& spelling, const Block& block, int64_t now,
                           WriteTiming timing, bool& published) {
  published = false;
  if (timing == WriteTiming::kBeforeAnswer || !JoinsPending(key, block)) WritePending();
  // A mail is its header and its text: a file that ends before the header
  // is whole is no mail, and nothing under way is changed by it.
  const uint64_t end = uint64_t(block.offset) + block.count;
  if (block.final() && end < kMailHeaderSize) {
    Refused(key, MailRefusal::kShorterThanHeader, end);
    return kServiceWriteError;
  }
  auto upload = uploads_.find(key);
  if (upload == uploads_.end()) return Begin(key, spelling, block, now, timing, published);
  Upload& current = upload->second;
  if (!current.file.ok()) {
    const int directory = open_mailbox_();
    if (directory < 0 || !OpenStaging(directory, current)) {
      uploads_.erase(upload);
      return kServiceWriteError;
    }
  }
  current.spelling = spelling;
  if (block.offset > current.size) return kServiceWriteError;
  if (block.offset < current.size) {
    switch (GoOn(upload, block, now)) {
      case Overlap::kRepeat:
        return kServiceOk;
      case Overlap::kRefused:
        return kServiceWriteError;
      case Overlap::kBeginsAfresh:
        EndUpload(upload);
        return Begin(key, spelling, block, now, timing, published);
      case Overlap::kAppends:
        break;
    }
  }
  return block.final() ? Publish(upload, block, now, published) : Append(upload, block, now, timing);
}

// The first block of an upload: no upload of its station and name is under
// way, or the one that was gave way to it.
int16_t UploadStore::Begin(const UploadKey& key, const std::string& spelling, const Block& block, int64_t now,
                           WriteTiming timing, bool& published) {
  const int directory = open_mailbox_();
  if (directory < 0) return kServiceWriteError;
  if (RepeatOfPublished(key, directory, block, now)) return kServiceOk;
  // Only the first block starts an upload; a later one whose staging is
  // gone would leave a hole at the start of the mail.
  if (block.offset != 0) return kServiceWriteError;
  disk_.valid = false;  // an upload begins on a fresh reading of the disk
  const uint64_t end = block.count;
  if (end > settings_.max_mail_size) {
    Refused(key, MailRefusal::kOverSizeLimit, end);
    return kServiceWriteError;
  }
  if (!MakeRoom(key.station, end, nullptr, now, true) || !DiskHasRoom(end, directory)) return kServiceWriteError;
  std::string staging = StagingFileName(key.station, key.name);
  // A name left in the way (no upload of this service's) is removed, and
  // the file made afresh: never a file opened through what lay there.
  constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  FileDescriptor created(::openat(directory, staging.c_str(), kCreate, 0600));
  if (!created.ok() && errno == EEXIST) {
    ::unlinkat(directory, staging.c_str(), 0);
    created.reset(::openat(directory, staging.c_str(), kCreate, 0600));
  }
  struct stat status {};
  if (!created.ok() || ::fstat(created.get(), &status) != 0) return kServiceWriteError;
  published_.erase(key);
  MakeRoomForDescriptor();
  auto upload = uploads_.emplace(key, Upload{}).first;
  Upload& begun = upload->second;
  begun.device = status.st_dev;
  begun.inode = status.st_ino;
  begun.staging = std::move(staging);
  begun.spelling = spelling;
  begun.file = std::move(created);
  if (settings_.on_upload_begun) settings_.on_upload_begun(key.station);
  return block.final() ? Publish(upload, block, now, published) : Append(upload, block, now, timing);
}

// A block over bytes already staged is a repeat of one of this upload's
// blocks (its answer was lost, or the packet came twice), or it is another
// upload's: the client never goes back.  Only a repeat is taken; nothing
// staged is ever written over.
UploadStore::Overlap UploadStore::GoOn(UploadSlot upload, const Block& block, int64_t now) {
  Upload& current = upload->second;
  const uint64_t end = uint64_t(block.offset) + block.count;
  const size_t overlap = size_t(std::min(end, current.size) - block.offset);
  std::array<uint8_t, kBlockSize> present;
  const bool same = ReadAll(current.file.get(), present.data(), overlap, off_t(block.offset)) &&
                    std::equal(present.begin(), present.begin() + overlap, block.data);
  if (!same || (block.final() && end < current.size)) {
    // A different first block: another upload under this station and name.
    // It waits while this one goes on, and begins afresh once this one has
    // fallen silent.
    if (block.offset != 0 || now - current.last_activity <= settings_.hold_seconds) return Overlap::kRefused;
    return Overlap::kBeginsAfresh;
  }
  if (!block.final() && end <= current.size) {
    current.last_activity = now;
    return Overlap::kRepeat;
  }
  return Overlap::kAppends;
}

// A block at the end of what is staged (or reaching past it).  A mail over
// the size limit, or one the staging has no room for, is never whole: its
// upload ends here.
int16_t UploadStore::Append(UploadSlot upload, const Block& block, int64_t now, WriteTiming timing) {
  Upload& current = upload->second;
  current.last_activity = now;
  const uint64_t end = uint64_t(block.offset) + block.count;
  const uint64_t staged = current.size;
  const uint64_t growth = end > staged ? end - staged : 0;
  if (end > settings_.max_mail_size) {
    Refused(upload->first, MailRefusal::kOverSizeLimit, end);
    EndUpload(upload);
    return kServiceWriteError;
  }
  if (end > UINT32_MAX || !MakeRoom(upload->first.station, growth, &current, now, false) ||
      !DiskHasRoom(growth, current.file.get())) {
    EndUpload(upload);
    return kServiceWriteError;
  }
  TQ_STAGE(kServiceChecked);
  if (growth > 0) {
    if (timing == WriteTiming::kAfterAnswer && !block.final()) {
      // Answered first: the next block cannot come before the answer has
      // gone, and the pending bytes are written before anything else is
      // served.  A block that follows them joins them.
      if (pending_.upload == nullptr) {
        pending_.upload = &current;
        pending_.key = upload->first;
        pending_.offset = block.offset;
        pending_.count = 0;
      }
      std::copy(block.data, block.data + block.count, pending_.data.begin() + pending_.count);
      pending_.count += block.count;
    } else if (!WriteAll(current.file.get(), block.data, block.count, off_t(block.offset))) {
      ::ftruncate(current.file.get(), off_t(staged));
      return kServiceWriteError;
    }
    current.size = end;
    disk_.grown += growth;
  }
  TQ_STAGE(kBlockWritten);
  return kServiceOk;
}

void UploadStore::WritePendingWhenFull() {
  if (pending_.upload != nullptr && pending_.count + kBlockSize > pending_.data.size()) WritePending();
}

void UploadStore::WritePending() {
  if (pending_.upload == nullptr) return;
  Upload& upload = *std::exchange(pending_.upload, nullptr);
  if (WriteAll(upload.file.get(), pending_.data.data(), pending_.count, off_t(pending_.offset))) return;
  // Its answer is out and the sender has gone on: the upload can never be
  // whole, so it ends, and its final block finds none to publish.
  const auto slot = uploads_.find(pending_.key);
  if (slot != uploads_.end()) EndUpload(slot);
}

// The final block: the staging file holds the whole mail once it is
// written, and is moved under the mail name after a sync.
int16_t UploadStore::Publish(UploadSlot upload, const Block& block, int64_t now, bool& published) {
  const int16_t appended = Append(upload, block, now, WriteTiming::kBeforeAnswer);
  if (appended != kServiceOk) return appended;
  Upload& current = upload->second;
  const uint64_t end = current.size;
  const int directory = open_mailbox_();
  if (directory < 0) return kServiceWriteError;
  // Looked at once, as it is published: the file is still this upload's
  // alone (no other name links it) and holds what was staged.  Another
  // program of the mailbox's user may have linked, cut or grown it.
  struct stat status {};
  if (::fstat(current.file.get(), &status) != 0 || status.st_nlink != 1 || uint64_t(status.st_size) != end) {
    EndUpload(upload);
    return kServiceWriteError;
  }
  std::vector<uint8_t> first(std::min<uint64_t>(end, kBlockSize));
  if (!ReadAll(current.file.get(), first.data(), first.size(), 0)) return kServiceWriteError;
  // A sync that fails may have lost any byte staged so far: the system
  // takes the pages it could not write for written, and a later sync of the
  // file succeeds.  So the upload can never be whole, and a repeat of its
  // final block must find none to publish.
  if (::fsync(current.file.get()) != 0) {
    EndUpload(upload);
    return kServiceWriteError;
  }
  const std::string published_name = PublishMail(directory, current.staging, upload->first.name);
  if (published_name.empty()) return kServiceWriteError;
  // The move went by the staging name, which another program may have put
  // something else under since the last look: only this upload's own file
  // under the mail name is a delivered mail.  Anything else is reported as
  // a failed write (and left where it is: it is not this service's).
  struct stat moved {};
  if (::fstatat(directory, published_name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
      moved.st_ino != current.inode || moved.st_dev != current.device) {
    uploads_.erase(upload);
    return kServiceWriteError;
  }
  ::fsync(directory);
  const UploadKey key = upload->first;
  if (settings_.on_published) settings_.on_published(key.station, published_name);
  published = true;
  uploads_.erase(upload);
  published_[key] = PublishedUpload{block.offset, std::vector<uint8_t>(block.data, block.data + block.count),
                                    std::move(first), now, MailNumberOf(published_name)};
  return kServiceOk;
}

}  // namespace tq::station
