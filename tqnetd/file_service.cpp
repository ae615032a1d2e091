#include "tqnetd/file_service.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  std::string staging;  // the staging file's name in the mailbox
  FileDescriptor file;  // not open after a restart or when given back
};

// One entry of a listing's view of the mailbox.
struct ListedEntry {
  std::array<char, 13> name{};  // an 8.3 name and its NUL
  uint8_t attribute = 0;
  int64_t modified = 0;
  uint64_t size = 0;
};

// The mailbox as the first batch of a station's listing found it, sorted by
// name: the later batches come from it, so that a mail arriving or going
// meanwhile neither shifts an entry into two batches nor out of all of them.
struct ListingView {
  uint16_t mask = 0;
  int64_t made = 0;
  std::vector<ListedEntry> entries;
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
  int16_t Write(const UploadKey& key, int directory_fd, const Block& block);
  bool ReadListing(int directory_fd, uint16_t mask, int64_t now, ListingView& view);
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
                        !Expired(int64_t(status.st_mtim.tv_sec), now);
    if (!usable) {
      ::unlinkat(directory, name.c_str(), 0);
      continue;
    }
    Upload& upload = uploads[key];
    upload.device = status.st_dev;
    upload.inode = status.st_ino;
    upload.last_activity = int64_t(status.st_mtim.tv_sec);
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

int16_t FileService::State::Write(const UploadKey& key, int directory_fd, const Block& block) {
  const int64_t now = Now();
  auto upload = uploads.find(key);

  if (upload == uploads.end()) {
    if (RepeatOfPublished(key, directory_fd, block, now)) return kServiceOk;
    // Only the first block starts an upload; a later one whose staging is
    // gone would leave a hole at the start of the mail.
    if (block.offset != 0) return kServiceWriteError;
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

  // Only the staging file this upload made is written: never a link, nor a
  // file put in its place, and never the file once its name is gone.
  Upload& current = upload->second;
  struct stat status {};
  if (::fstatat(directory_fd, current.staging.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_ino != current.inode ||
      status.st_dev != current.device ||
      (!current.file.ok() && !OpenStaging(directory_fd, current))) {
    uploads.erase(upload);
    return kServiceWriteError;
  }
  FileDescriptor& file = current.file;
  current.last_activity = now;
  const uint64_t staged = uint64_t(status.st_size);
  const uint64_t end = uint64_t(block.offset) + block.count;
  if (block.offset > staged || end > UINT32_MAX) return kServiceWriteError;

  // A full block that is already staged unchanged is a repeat (its answer
  // was lost, or the packet came twice): writing it again would cut off the
  // blocks staged after it.
  if (!block.final() && end <= staged) {
    std::array<uint8_t, kBlockSize> present;
    if (ReadAll(file.get(), present.data(), block.count, off_t(block.offset)) &&
        std::equal(present.begin(), present.begin() + block.count, block.data)) {
      return kServiceOk;
    }
  }
  // Anything staged past this block is stale: an upload begun afresh under
  // the same name, or the tail of a block cut short.
  if (!WriteAll(file.get(), block.data, block.count, off_t(block.offset)) ||
      (end < staged && ::ftruncate(file.get(), off_t(end)) != 0)) {
    return kServiceWriteError;
  }
  if (!block.final()) return kServiceOk;

  std::vector<uint8_t> first(std::min<uint64_t>(end, kBlockSize));
  if (!ReadAll(file.get(), first.data(), first.size(), 0)) return kServiceWriteError;
  if (::fsync(file.get()) != 0) return kServiceWriteError;
  if (PublishMail(directory_fd, current.staging, key.name).empty()) return kServiceWriteError;
  ::fsync(directory_fd);
  uploads.erase(upload);
  published[key] = PublishedUpload{block.offset, std::vector<uint8_t>(block.data, block.data + block.count),
                                   std::move(first), now};
  return kServiceOk;
}

bool FileService::State::ReadListing(int directory_fd, uint16_t mask, int64_t now, ListingView& view) {
  view.mask = mask;
  view.made = now;
  view.entries.clear();
  std::vector<std::string> names;
  if (!ReadDirectoryNames(directory_fd, names)) return false;
  for (const std::string& name : names) {
    if (!MatchesMailPattern(name) || name.size() >= sizeof(ListedEntry::name)) continue;
    struct stat status {};
    if (::fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::optional<uint8_t> attribute = DosAttribute(name, status);
    if (!attribute || !ListedUnderMask(*attribute, mask)) continue;
    ListedEntry entry;
    std::memcpy(entry.name.data(), name.c_str(), name.size() + 1);
    entry.attribute = *attribute;
    entry.modified = int64_t(status.st_mtim.tv_sec);
    entry.size = S_ISREG(status.st_mode) ? uint64_t(status.st_size) : 0;
    view.entries.push_back(entry);
  }
  std::sort(view.entries.begin(), view.entries.end(), [](const ListedEntry& a, const ListedEntry& b) {
    return std::strcmp(a.name.data(), b.name.data()) < 0;
  });
  return true;
}

int16_t FileService::State::List(const std::string& station, int directory_fd, uint32_t position,
                                 size_t wanted, uint16_t mask, uint8_t* records, uint16_t& record_bytes) {
  record_bytes = 0;
  const int64_t now = Now();
  // A listing begins at position 0; a later batch takes the view of its
  // beginning while that is young and made under the same mask.
  ListingView& view = listings[station];
  const bool current = position != 0 && !view.entries.empty() && view.mask == mask &&
                       now - view.made <= kListingViewSeconds;
  if (!current && !ReadListing(directory_fd, mask, now, view)) {
    listings.erase(station);
    return kServiceReadError;
  }
  size_t index = position;
  size_t count = 0;
  for (; index < view.entries.size() && count < wanted; ++index, ++count) {
    const ListedEntry& entry = view.entries[index];
    BuildMailboxEntry(entry.attribute, std::time_t(entry.modified), entry.size, entry.name.data(),
                      records + count * kListEntrySize);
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
  const size_t room = std::min((capacity - kMessageHeadSize) / kListEntrySize, kMostEntriesInReply);
  uint16_t record_bytes = 0;
  const int16_t status =
      state_->List(from_station != nullptr ? from_station : "", directory, position,
                   std::min<size_t>(count, room), GetWord(request + kMsgFlagsOffset),
                   reply + kMsgDataOffset, record_bytes);
  return answer(status, record_bytes, record_bytes);
}

}  // namespace tq::station
