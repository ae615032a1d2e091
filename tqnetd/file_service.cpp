#include "tqnetd/file_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "tqnetd/dos_entry.h"
#include "tqnetd/mail_name.h"
#include "tqnetd/publish.h"
#include "tqnetd/staging.h"
#include "transfer/packets.h"

namespace tq::station {
namespace {

// The count word of a listing reply holds bytes of records.
constexpr size_t kMostEntriesInReply = 0xFFFF / kListEntrySize;

// Uploads under way that keep their staging file open between blocks; past
// this many, the least recently written one gives its descriptor back (and
// opens its file again at its next block).
constexpr size_t kMostOpenStagings = 64;
// A listing's later batches are served from the view its first batch took,
// while it is this young.
constexpr int64_t kListingViewSeconds = 10;
// A directory stamp this close to the moment the directory was read may
// not show a change made right after.
constexpr int64_t kRacyStampSeconds = 2;
// Views of the mailbox under different attribute masks kept at once.
constexpr size_t kMostMaskViews = 4;

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool CanonicalPath(const std::string& path, std::string& canonical) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  canonical = resolved;
  std::free(resolved);
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t count, off_t offset) {
  while (count > 0) {
    const ssize_t written = ::pwrite(fd, data, count, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    data += written;
    count -= size_t(written);
    offset += written;
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t count, off_t offset) {
  while (count > 0) {
    const ssize_t got = ::pread(fd, data, count, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    data += got;
    count -= size_t(got);
    offset += got;
  }
  return true;
}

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

// One entry of a listing's view of the mailbox.
struct ListedEntry {
  std::array<char, 13> name{};  // an 8.3 name and its NUL
  uint8_t attribute = 0;
  // The entry's record as a listing sends it, made once when read.
  std::array<uint8_t, kListEntrySize> record{};
};

using Entries = std::vector<ListedEntry>;

// The mailbox as the first batch of a station's listing found it, sorted by
// name: the later batches come from it, so that a mail arriving or going
// meanwhile neither shifts an entry into two batches nor out of all of them.
struct ListingView {
  uint16_t mask = 0;
  int64_t made = 0;
  std::shared_ptr<const Entries> entries;
};

// The directory's stamp: it changes with every name made, removed or moved
// in it.
struct DirectoryStamp {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const DirectoryStamp& o) const {
    return device == o.device && inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

// The mail entries of the mailbox, every attribute, as last read; the view
// under each mask asked for is drawn from it once.
struct DirectoryView {
  bool read = false;
  // The stamp was so close to the moment of reading that a change within
  // the same stamp could have been missed: not to be trusted as current.
  bool racy = false;
  // The service published a mail since.
  bool published_since = false;
  DirectoryStamp stamp;
  Entries all;
  std::map<uint16_t, std::shared_ptr<const Entries>> by_mask;
};

// Re-reads of the directory charged to a station (or to all) in one second.
struct RereadCount {
  int64_t second = 0;
  uint32_t used = 0;
  bool Take(int64_t now, uint32_t limit) {
    if (second != now) {
      second = now;
      used = 0;
    }
    if (used >= limit) return false;
    ++used;
    return true;
  }
};

// An upload already published: its first and final blocks, to know a late
// copy or a repeat of them.
struct PublishedUpload {
  uint32_t final_offset = 0;
  std::vector<uint8_t> final_data;
  std::vector<uint8_t> first_data;
  int64_t published_at = 0;
};

struct Block {
  uint32_t offset = 0;
  const uint8_t* data = nullptr;
  uint16_t count = 0;
  bool final() const { return count < kBlockSize; }
};

}  // namespace

struct FileService::State {
  std::string mailbox;
  FileServiceSettings settings;
  std::mutex mutex;
  std::map<UploadKey, Upload> uploads;
  std::map<UploadKey, PublishedUpload> published;
  std::map<std::string, ListingView> listings;  // by requesting station
  DirectoryView directory_view;
  std::map<std::string, RereadCount> rereads;  // by requesting station
  std::map<std::string, RereadCount> first_batches;  // by requesting station
  RereadCount all_rereads;

  // The mailbox directory, kept open while its path names the same
  // directory.
  FileDescriptor mailbox_fd;
  dev_t mailbox_device = 0;
  ino_t mailbox_inode = 0;

  int64_t Now() const {
    return settings.now ? settings.now() : int64_t(std::time(nullptr));
  }
  bool Expired(int64_t since, int64_t now) const { return now - since > settings.staging_age_seconds; }

  // The mailbox directory, or -1 when its path names none.  A directory put
  // in its place is opened anew.
  int OpenMailbox() {
    struct stat named {};
    if (::stat(mailbox.c_str(), &named) != 0 || !S_ISDIR(named.st_mode)) {
      mailbox_fd.reset();
      return -1;
    }
    if (mailbox_fd.ok() && named.st_dev == mailbox_device && named.st_ino == mailbox_inode) {
      return mailbox_fd.get();
    }
    std::string canonical;
    mailbox_fd.reset(CanonicalPath(mailbox, canonical)
                         ? ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : -1);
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
  bool IsMailbox(const std::string& requested) const {
    struct stat status {};
    return ::stat(requested.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_dev == mailbox_device && status.st_ino == mailbox_inode;
  }

  void TakeUpLeftovers();
  void SweepLocked(int64_t now);
  bool RepeatOfPublished(const UploadKey& key, int directory_fd, const Block& block, int64_t now) const;
  void MakeRoomForDescriptor();
  bool OpenStaging(int directory_fd, Upload& upload);
  void EndUpload(std::map<UploadKey, Upload>::iterator upload, int directory_fd);
  bool MayBegin(const std::string& station) const;
  bool RoomFor(const std::string& station, uint64_t growth, int directory_fd) const;
  uint64_t StagedBytes(const std::string* station) const;
  int16_t Write(const UploadKey& key, int directory_fd, const Block& block);
  bool ReadDirectory(int directory_fd, const DirectoryStamp& stamp);
  std::shared_ptr<const Entries> ViewUnder(uint16_t mask);
  bool ContinuesListing(const std::string& station, uint32_t position, uint16_t mask, int64_t now) const;
  int16_t List(const std::string& station, int directory_fd, uint32_t position, size_t wanted,
               uint16_t mask, uint8_t* records, uint16_t& record_bytes);
};

// Staging files of an earlier run: a young one is taken up again, so that its
// upload can go on; any other is removed.  None is ever published as it lies.
void FileService::State::TakeUpLeftovers() {
  const int directory = OpenMailbox();
  if (directory < 0) return;
  std::vector<std::string> names;
  ReadDirectoryNames(directory, names);
  const int64_t now = Now();
  for (const std::string& name : names) {
    if (name.compare(0, kStagingPrefix.size(), kStagingPrefix) != 0) continue;
    UploadKey key;
    struct stat status {};
    const bool usable = ParseStagingFileName(name, key.station, key.name) &&
                        IsMailFileName(key.name) &&
                        ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                        !Expired(int64_t(status.st_mtim.tv_sec), now) &&
                        uint64_t(status.st_size) <= settings.max_mail_size && MayBegin(key.station) &&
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

void FileService::State::SweepLocked(int64_t now) {
  for (auto it = published.begin(); it != published.end();) {
    it = Expired(it->second.published_at, now) ? published.erase(it) : std::next(it);
  }
  for (auto it = listings.begin(); it != listings.end();) {
    it = now - it->second.made > kListingViewSeconds ? listings.erase(it) : std::next(it);
  }
  for (auto* counts : {&rereads, &first_batches}) {
    for (auto it = counts->begin(); it != counts->end();) {
      it = it->second.second != now ? counts->erase(it) : std::next(it);
    }
  }
  const bool any_abandoned = std::any_of(uploads.begin(), uploads.end(), [&](const auto& upload) {
    return Expired(upload.second.last_activity, now);
  });
  if (!any_abandoned) return;
  const int directory = OpenMailbox();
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
bool FileService::State::RepeatOfPublished(const UploadKey& key, int directory_fd, const Block& block,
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

void FileService::State::MakeRoomForDescriptor() {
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
bool FileService::State::OpenStaging(int directory_fd, Upload& upload) {
  MakeRoomForDescriptor();
  upload.file.reset(
      ::openat(directory_fd, upload.staging.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  return upload.file.ok() && ::fstat(upload.file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_ino == upload.inode && status.st_dev == upload.device;
}

// Ends an upload: its staging file is removed while it is still the file
// the upload made.
void FileService::State::EndUpload(std::map<UploadKey, Upload>::iterator upload, int directory_fd) {
  struct stat status {};
  const Upload& ending = upload->second;
  if (directory_fd >= 0 &&
      ::fstatat(directory_fd, ending.staging.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_ino == ending.inode && status.st_dev == ending.device) {
    ::unlinkat(directory_fd, ending.staging.c_str(), 0);
  }
  uploads.erase(upload);
}

uint64_t FileService::State::StagedBytes(const std::string* station) const {
  uint64_t bytes = 0;
  for (const auto& [key, upload] : uploads) {
    if (station == nullptr || key.station == *station) bytes += upload.size;
  }
  return bytes;
}

// Whether the station may begin one more upload.
bool FileService::State::MayBegin(const std::string& station) const {
  if (uploads.size() >= settings.max_uploads) return false;
  const size_t of_station = size_t(std::count_if(uploads.begin(), uploads.end(), [&](const auto& upload) {
    return upload.first.station == station;
  }));
  return of_station < settings.max_uploads_per_station;
}

// Whether growth more staged bytes stay within the station's share, the
// share of all and the disk's reserve (not looked at for directory_fd -1).
bool FileService::State::RoomFor(const std::string& station, uint64_t growth, int directory_fd) const {
  const uint64_t mail = settings.max_mail_size;
  if (StagedBytes(&station) + growth > settings.staged_mails_per_station * mail) return false;
  if (StagedBytes(nullptr) + growth > settings.staged_mails * mail) return false;
  if (directory_fd < 0 || growth == 0) return true;
  struct statvfs disk {};
  if (::fstatvfs(directory_fd, &disk) != 0) return false;
  const uint64_t free_bytes = uint64_t(disk.f_bavail) * uint64_t(disk.f_frsize);
  return free_bytes >= growth && free_bytes - growth >= settings.disk_reserve_bytes;
}

int16_t FileService::State::Write(const UploadKey& key, int directory_fd, const Block& block) {
  const int64_t now = Now();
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
        if (block.offset != 0 || now - current.last_activity <= settings.hold_seconds) {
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
    if (end > settings.max_mail_size || !MayBegin(key.station) ||
        !RoomFor(key.station, end, directory_fd)) {
      return kServiceWriteError;
    }
    std::string staging = StagingFileName(key.station, key.name);
    ::unlinkat(directory_fd, staging.c_str(), 0);
    FileDescriptor created(::openat(directory_fd, staging.c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat status {};
    if (!created.ok() || ::fstat(created.get(), &status) != 0) return kServiceWriteError;
    published.erase(key);
    MakeRoomForDescriptor();
    upload = uploads.emplace(key, Upload{}).first;
    upload->second.device = status.st_dev;
    upload->second.inode = status.st_ino;
    upload->second.staging = std::move(staging);
    upload->second.file = std::move(created);
  }

  Upload& current = upload->second;
  FileDescriptor& file = current.file;
  current.last_activity = now;
  const uint64_t staged = current.size;
  // A mail over the size limit, or one the staging has no room for, is
  // never whole: its upload ends here.
  const uint64_t growth = end > staged ? end - staged : 0;
  if (end > settings.max_mail_size || end > UINT32_MAX || !RoomFor(key.station, growth, directory_fd)) {
    EndUpload(upload, directory_fd);
    return kServiceWriteError;
  }
  if (growth > 0) {
    if (!WriteAll(file.get(), block.data, block.count, off_t(block.offset))) {
      ::ftruncate(file.get(), off_t(staged));
      return kServiceWriteError;
    }
    current.size = end;
  }
  if (!block.final()) return kServiceOk;

  std::vector<uint8_t> first(std::min<uint64_t>(end, kBlockSize));
  if (!ReadAll(file.get(), first.data(), first.size(), 0)) return kServiceWriteError;
  if (::fsync(file.get()) != 0) return kServiceWriteError;
  if (PublishMail(directory_fd, current.staging, key.name).empty()) return kServiceWriteError;
  ::fsync(directory_fd);
  directory_view.published_since = true;
  uploads.erase(upload);
  published[key] = PublishedUpload{block.offset, std::vector<uint8_t>(block.data, block.data + block.count),
                                   std::move(first), now};
  return kServiceOk;
}

static bool StampOf(int directory_fd, DirectoryStamp& stamp) {
  struct stat status {};
  if (::fstat(directory_fd, &status) != 0) return false;
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.modified = status.st_mtim;
  stamp.changed = status.st_ctim;
  return true;
}

// Reads the mail entries of the directory whose stamp was just taken.
bool FileService::State::ReadDirectory(int directory_fd, const DirectoryStamp& stamp) {
  timespec reading{};
  ::clock_gettime(CLOCK_REALTIME, &reading);
  DirectoryView& view = directory_view;
  view.read = false;
  view.by_mask.clear();
  view.all.clear();
  std::vector<std::string> names;
  if (!ReadDirectoryNames(directory_fd, names)) return false;
  for (const std::string& name : names) {
    if (!MatchesMailPattern(name) || name.size() >= sizeof(ListedEntry::name)) continue;
    struct stat status {};
    if (::fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::optional<uint8_t> attribute = DosAttribute(name, status);
    if (!attribute) continue;
    ListedEntry entry;
    std::memcpy(entry.name.data(), name.c_str(), name.size() + 1);
    entry.attribute = *attribute;
    BuildMailboxEntry(*attribute, std::time_t(status.st_mtim.tv_sec),
                      S_ISREG(status.st_mode) ? uint64_t(status.st_size) : 0, entry.name.data(),
                      entry.record.data());
    view.all.push_back(entry);
  }
  std::sort(view.all.begin(), view.all.end(), [](const ListedEntry& a, const ListedEntry& b) {
    return std::strcmp(a.name.data(), b.name.data()) < 0;
  });
  view.read = true;
  view.published_since = false;
  view.stamp = stamp;
  // File systems stamp coarsely (a clock tick, a second on some): a change
  // made in the stamp's own interval may leave it as it was.
  // (Every change of a name stamps the modification time.)
  view.racy = stamp.modified.tv_sec + kRacyStampSeconds >= reading.tv_sec;
  return true;
}

std::shared_ptr<const Entries> FileService::State::ViewUnder(uint16_t mask) {
  DirectoryView& view = directory_view;
  auto found = view.by_mask.find(mask);
  if (found != view.by_mask.end()) return found->second;
  // Masks are asked for one or two at a time; a requester trying them all
  // makes the views again rather than holding each.
  if (view.by_mask.size() >= kMostMaskViews) view.by_mask.clear();
  auto entries = std::make_shared<Entries>();
  for (const ListedEntry& entry : view.all) {
    if (ListedUnderMask(entry.attribute, mask)) entries->push_back(entry);
  }
  return view.by_mask[mask] = std::move(entries);
}

// A listing begins at position 0; a later batch takes the view of its
// beginning while that is young and made under the same mask.  Any other
// request makes a view of its own, as a first batch does.
bool FileService::State::ContinuesListing(const std::string& station, uint32_t position, uint16_t mask,
                                          int64_t now) const {
  const auto listing = listings.find(station);
  return position != 0 && listing != listings.end() && listing->second.entries != nullptr &&
         listing->second.mask == mask && now - listing->second.made <= kListingViewSeconds;
}

int16_t FileService::State::List(const std::string& station, int directory_fd, uint32_t position,
                                 size_t wanted, uint16_t mask, uint8_t* records, uint16_t& record_bytes) {
  record_bytes = 0;
  const int64_t now = Now();
  ListingView& listing = listings[station];
  if (!ContinuesListing(station, position, mask, now)) {
    DirectoryStamp stamp;
    if (!StampOf(directory_fd, stamp)) {
      listings.erase(station);
      return kServiceReadError;
    }
    DirectoryView& view = directory_view;
    const bool unchanged = view.read && !view.published_since && !view.racy && view.stamp == stamp;
    // Read again: when nothing was read yet or the service published since
    // (at most once per mail), else when the directory changed and neither
    // this station nor all have used up their re-reads of this second.
    const bool must = !view.read || view.published_since;
    if (!unchanged && (must || (rereads[station].Take(now, settings.rereads_per_station) &&
                                all_rereads.Take(now, settings.rereads)))) {
      if (!ReadDirectory(directory_fd, stamp)) {
        listings.erase(station);
        return kServiceReadError;
      }
    }
    listing.entries = ViewUnder(mask);
    listing.mask = mask;
    listing.made = now;
  }
  const Entries& entries = *listing.entries;
  size_t index = position;
  size_t count = 0;
  for (; index < entries.size() && count < wanted; ++index, ++count) {
    std::memcpy(records + count * kListEntrySize, entries[index].record.data(), kListEntrySize);
  }
  record_bytes = uint16_t(count * kListEntrySize);
  return kServiceOk;
}

FileService::FileService(std::string mailbox_directory, FileServiceSettings settings)
    : state_(std::make_unique<State>()) {
  std::replace(mailbox_directory.begin(), mailbox_directory.end(), '\\', '/');
  state_->mailbox = std::move(mailbox_directory);
  state_->settings = std::move(settings);
  state_->TakeUpLeftovers();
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
  std::memset(reply, 0, kMessageHeadSize);
  auto echo = [&](size_t offset, size_t size) {
    if (length > offset) std::memcpy(reply + offset, request + offset, std::min(size, length - offset));
  };
  echo(kMsgCommandOffset, 2);
  echo(kMsgPositionOffset, 4);
  echo(kMsgNameOffset, kMsgNameSize);
  // data_bytes: the records of a listing that follow the head.
  auto answer = [&](int16_t status, uint16_t count, size_t data_bytes = 0) {
    PutWord(reply + kMsgStatusOffset, uint16_t(status));
    PutWord(reply + kMsgCountOffset, count);
    return kMessageHeadSize + data_bytes;
  };
  if (length < kMessageHeadSize) return answer(kServiceRefused, 0);

  const uint16_t command = GetWord(request + kMsgCommandOffset);
  const uint16_t count = GetWord(request + kMsgCountOffset);
  const uint32_t position = GetLong(request + kMsgPositionOffset);
  RequestName name;
  if (command != kCommandWriteBlock && command != kCommandListDirectory) return answer(kServiceRefused, 0);
  if (!SplitRequestName(request + kMsgNameOffset, kMsgNameSize, name)) return answer(kServiceRefused, 0);

  if (command == kCommandWriteBlock) {
    if (count > kBlockSize || count > length - kMessageHeadSize ||
        GetWord(request + kMsgOriginOffset) != 0 || !IsMailFileName(name.last)) {
      return answer(kServiceRefused, 0);
    }
    const int directory = state_->OpenMailbox();
    if (directory < 0) return answer(kServiceWriteError, 0);
    if (!state_->IsMailbox(name.directory)) return answer(kServiceRefused, 0);
    const Block block{position, request + kMsgDataOffset, count};
    const UploadKey key{from_station != nullptr ? from_station : "", name.last};
    const int16_t status = state_->Write(key, directory, block);
    return answer(status, status == kServiceOk ? count : 0);
  }

  if (!IsMailPattern(name.last)) return answer(kServiceRefused, 0);
  const int directory = state_->OpenMailbox();
  if (directory < 0) return answer(kServiceReadError, 0);
  if (!state_->IsMailbox(name.directory)) return answer(kServiceRefused, 0);
  // A flood of listings costs the daemon no more than this rate of them:
  // every request that makes a view counts, a first batch or a later one
  // under another mask or after its view is gone.
  const std::string station = from_station != nullptr ? from_station : "";
  const uint16_t mask = GetWord(request + kMsgFlagsOffset);
  const int64_t now = state_->Now();
  if (!state_->ContinuesListing(station, position, mask, now) &&
      !state_->first_batches[station].Take(now, state_->settings.first_batches_per_station)) {
    return 0;
  }
  const size_t room = std::min((capacity - kMessageHeadSize) / kListEntrySize, kMostEntriesInReply);
  uint16_t record_bytes = 0;
  const int16_t status =
      state_->List(station, directory, position,
                   std::min<size_t>(count, room), mask, reply + kMsgDataOffset, record_bytes);
  return answer(status, record_bytes, record_bytes);
}

}  // namespace tq::station
