#include "tqnetd/upload_store.h"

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
#include "tqnetd/mail_name.h"
#include "tqnetd/publish.h"
#include "tqnetd/staging.h"

namespace tq::station {
namespace {

// Uploads under way that keep their staging file open between blocks; past
// this many, the least recently written one gives its descriptor back (and
// opens its file again at its next block).
constexpr size_t kMostOpenStagings = 64;

// Staged bytes after which the disk's free space is read again.
constexpr uint64_t kDiskReadingSlack = 64 * 1024;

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
                        uint64_t(status.st_size) <= settings_.max_mail_size && MayBegin(key.station) &&
                        RoomFor(key.station, uint64_t(status.st_size), -1);
    if (!usable) {
      ::unlinkat(directory, name.c_str(), 0);
      continue;
    }
    Upload& upload = uploads[key];
    upload.device = status.st_dev;
    upload.inode = status.st_ino;
    upload.last_activity = int64_t(status.st_mtim.tv_sec);
    upload.size = uint64_t(status.st_size);
    upload.staging = name;
  }
}

void UploadStore::Sweep(int64_t now, const std::function<int()>& open_mailbox) {
  for (auto it = published.begin(); it != published.end();) {
    it = Expired(it->second.published_at, now) ? published.erase(it) : std::next(it);
  }
  const bool any_abandoned = std::any_of(uploads.begin(), uploads.end(), [&](const auto& upload) {
    return Expired(upload.second.last_activity, now);
  });
  if (!any_abandoned) return;
  const int directory = open_mailbox();
  for (auto it = uploads.begin(); it != uploads.end();) {
    if (!Expired(it->second.last_activity, now)) {
      ++it;
      continue;
    }
    // Removed only while it is still the file the upload made.
    const std::string& staging = it->second.staging;
    struct stat status {};
    if (directory >= 0 && ::fstatat(directory, staging.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        status.st_ino == it->second.inode && status.st_dev == it->second.device) {
      ::unlinkat(directory, staging.c_str(), 0);
    }
    it = uploads.erase(it);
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
  const auto done = published.find(key);
  if (done != published.end()) {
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
  for (auto& [key, other] : uploads) {
    if (!other.file.ok()) continue;
    ++open;
    if (oldest == nullptr || other.last_activity < oldest->last_activity) oldest = &other;
  }
  if (open >= kMostOpenStagings && oldest != nullptr) oldest->file.reset();
}

// Opens the staging file of an upload that holds none (after a restart, or
// once it gave its descriptor back), first making room among the open ones.
bool UploadStore::OpenStaging(int directory_fd, Upload& upload) {
  MakeRoomForDescriptor();
  upload.file.reset(
      ::openat(directory_fd, upload.staging.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  return upload.file.ok() && ::fstat(upload.file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_ino == upload.inode && status.st_dev == upload.device;
}

// Ends an upload: its staging file is removed while it is still the file
// the upload made.
void UploadStore::EndUpload(std::map<UploadKey, Upload>::iterator upload, int directory_fd) {
  struct stat status {};
  const Upload& ending = upload->second;
  if (directory_fd >= 0 &&
      ::fstatat(directory_fd, ending.staging.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_ino == ending.inode && status.st_dev == ending.device) {
    ::unlinkat(directory_fd, ending.staging.c_str(), 0);
  }
  uploads.erase(upload);
}

uint64_t UploadStore::StagedBytes(const std::string* station) const {
  uint64_t bytes = 0;
  for (const auto& [key, upload] : uploads) {
    if (station == nullptr || key.station == *station) bytes += upload.size;
  }
  return bytes;
}

// Whether the station may begin one more upload.
bool UploadStore::MayBegin(const std::string& station) const {
  if (uploads.size() >= settings_.max_uploads) return false;
  const size_t of_station = size_t(std::count_if(uploads.begin(), uploads.end(), [&](const auto& upload) {
    return upload.first.station == station;
  }));
  return of_station < settings_.max_uploads_per_station;
}

// Whether growth more staged bytes stay within the station's share, the
// share of all and the disk's reserve (not looked at for directory_fd -1).
bool UploadStore::RoomFor(const std::string& station, uint64_t growth, int directory_fd) const {
  const uint64_t mail = settings_.max_mail_size;
  if (StagedBytes(&station) + growth > settings_.staged_mails_per_station * mail) return false;
  if (StagedBytes(nullptr) + growth > settings_.staged_mails * mail) return false;
  if (directory_fd < 0 || growth == 0) return true;
  if (!disk_.valid || disk_.directory != directory_fd || disk_.grown + growth > kDiskReadingSlack) {
    struct statvfs disk {};
    disk_.valid = ::fstatvfs(directory_fd, &disk) == 0;
    if (!disk_.valid) return false;
    disk_.directory = directory_fd;
    disk_.free_bytes = uint64_t(disk.f_bavail) * uint64_t(disk.f_frsize);
    disk_.grown = 0;
  }
  const uint64_t free_bytes = disk_.free_bytes - std::min(disk_.free_bytes, disk_.grown);
  return free_bytes >= growth && free_bytes - growth >= settings_.disk_reserve_bytes;
}

std::vector<StagedName> UploadStore::Staged(int directory_fd) {
  std::vector<StagedName> staged;
  if (directory_fd < 0) return staged;
  for (auto it = uploads.begin(); it != uploads.end();) {
    const Upload& upload = it->second;
    struct stat status {};
    if (::fstatat(directory_fd, upload.staging.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_ino != upload.inode || status.st_dev != upload.device) {
      // Its next block would be refused and end it all the same.
      it = uploads.erase(it);
      continue;
    }
    staged.push_back(StagedName{it->first.name, status});
    ++it;
  }
  return staged;
}

int16_t UploadStore::Write(const UploadKey& key, int directory_fd, const Block& block, int64_t now,
                           bool& published_mail) {
  published_mail = false;
  const uint64_t end = uint64_t(block.offset) + block.count;
  auto upload = uploads.find(key);

  if (upload != uploads.end()) {
    // Only the staging file this upload made is written: never a link, nor
    // a file put in its place, and never the file once its name is gone.
    Upload& current = upload->second;
    struct stat status {};
    if (::fstatat(directory_fd, current.staging.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_ino != current.inode ||
        status.st_dev != current.device ||
        (!current.file.ok() && !OpenStaging(directory_fd, current))) {
      uploads.erase(upload);
      return kServiceWriteError;
    }
    current.size = uint64_t(status.st_size);
    const uint64_t staged = current.size;
    if (block.offset > staged) return kServiceWriteError;
    if (block.offset < staged) {
      // A block over bytes already staged is a repeat of one of this
      // upload's blocks (its answer was lost, or the packet came twice), or
      // it is another upload's: the client never goes back.  Only a repeat
      // is taken; nothing staged is ever written over.
      const size_t overlap = size_t(std::min(end, staged) - block.offset);
      std::array<uint8_t, kBlockSize> present;
      const bool same = ReadAll(current.file.get(), present.data(), overlap, off_t(block.offset)) &&
                        std::equal(present.begin(), present.begin() + overlap, block.data);
      if (!same || (block.final() && end < staged)) {
        // A different first block: another upload under this station and
        // name.  It waits while this one goes on, and begins afresh once
        // this one has fallen silent.
        if (block.offset != 0 || now - current.last_activity <= settings_.hold_seconds) {
          return kServiceWriteError;
        }
        EndUpload(upload, directory_fd);
        upload = uploads.end();
      } else if (!block.final() && end <= staged) {
        current.last_activity = now;
        return kServiceOk;
      }
    }
  }

  if (upload == uploads.end()) {
    if (RepeatOfPublished(key, directory_fd, block, now)) return kServiceOk;
    // Only the first block starts an upload; a later one whose staging is
    // gone would leave a hole at the start of the mail.
    if (block.offset != 0) return kServiceWriteError;
    disk_.valid = false;  // an upload begins on a fresh reading of the disk
    if (end > settings_.max_mail_size || !MayBegin(key.station) ||
        !RoomFor(key.station, end, directory_fd)) {
      return kServiceWriteError;
    }
    std::string staging = StagingFileName(key.station, key.name);
    // A name left in the way (no upload of this service's) is removed, and
    // the file made afresh: never a file opened through what lay there.
    constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    FileDescriptor created(::openat(directory_fd, staging.c_str(), kCreate, 0600));
    if (!created.ok() && errno == EEXIST) {
      ::unlinkat(directory_fd, staging.c_str(), 0);
      created.reset(::openat(directory_fd, staging.c_str(), kCreate, 0600));
    }
    struct stat status {};
    if (!created.ok() || ::fstat(created.get(), &status) != 0) return kServiceWriteError;
    published.erase(key);
    MakeRoomForDescriptor();
    upload = uploads.emplace(key, Upload{}).first;
    upload->second.device = status.st_dev;
    upload->second.inode = status.st_ino;
    upload->second.staging = std::move(staging);
    upload->second.file = std::move(created);
    if (settings_.on_upload_begun) settings_.on_upload_begun(key.station);
  }

  Upload& current = upload->second;
  FileDescriptor& file = current.file;
  current.last_activity = now;
  const uint64_t staged = current.size;
  // A mail over the size limit, or one the staging has no room for, is
  // never whole: its upload ends here.
  const uint64_t growth = end > staged ? end - staged : 0;
  if (end > settings_.max_mail_size || end > UINT32_MAX || !RoomFor(key.station, growth, directory_fd)) {
    EndUpload(upload, directory_fd);
    return kServiceWriteError;
  }
  TQ_STAGE(kServiceChecked);
  if (growth > 0) {
    if (!WriteAll(file.get(), block.data, block.count, off_t(block.offset))) {
      ::ftruncate(file.get(), off_t(staged));
      return kServiceWriteError;
    }
    current.size = end;
    disk_.grown += growth;
  }
  TQ_STAGE(kBlockWritten);
  if (!block.final()) return kServiceOk;

  std::vector<uint8_t> first(std::min<uint64_t>(end, kBlockSize));
  if (!ReadAll(file.get(), first.data(), first.size(), 0)) return kServiceWriteError;
  if (::fsync(file.get()) != 0) return kServiceWriteError;
  const std::string published_name = PublishMail(directory_fd, current.staging, key.name);
  if (published_name.empty()) return kServiceWriteError;
  // The move went by the staging name, which another program may have put
  // something else under since the last look: only this upload's own file
  // under the mail name is a delivered mail.  Anything else is reported as
  // a failed write (and left where it is: it is not this service's).
  struct stat moved {};
  if (::fstatat(directory_fd, published_name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
      moved.st_ino != current.inode || moved.st_dev != current.device) {
    uploads.erase(upload);
    return kServiceWriteError;
  }
  ::fsync(directory_fd);
  if (settings_.on_published) settings_.on_published(key.station, published_name);
  published_mail = true;
  uploads.erase(upload);
  published[key] = PublishedUpload{block.offset, std::vector<uint8_t>(block.data, block.data + block.count),
                                   std::move(first), now};
  return kServiceOk;
}

}  // namespace tq::station
