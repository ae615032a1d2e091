#include "tqnetd/file_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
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

// An upload being gathered in its staging file.
struct Upload {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t last_activity = 0;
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

  int64_t Now() const {
    return settings.now ? settings.now() : int64_t(std::time(nullptr));
  }
  bool Expired(int64_t since, int64_t now) const { return now - since > settings.staging_age_seconds; }

  // Opens the mailbox directory; its canonical path in canonical.
  int OpenMailbox(std::string& canonical) const {
    if (!CanonicalPath(mailbox, canonical)) return -1;
    return ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }

  // True when the requested directory is the mailbox itself.
  static bool IsMailbox(const std::string& requested, const std::string& mailbox_canonical) {
    std::string canonical;
    return CanonicalPath(requested, canonical) && canonical == mailbox_canonical;
  }

  void TakeUpLeftovers();
  void SweepLocked(int64_t now);
  bool RepeatOfPublished(const UploadKey& key, int directory_fd, const Block& block, int64_t now) const;
  int16_t Write(const UploadKey& key, int directory_fd, const Block& block);
  int16_t List(int directory_fd, uint32_t position, size_t wanted, uint16_t mask, uint8_t* records,
               uint16_t& record_bytes);
};

// Staging files of an earlier run: a young one is taken up again, so that its
// upload can go on; any other is removed.  None is ever published as it lies.
void FileService::State::TakeUpLeftovers() {
  std::string canonical;
  FileDescriptor directory(OpenMailbox(canonical));
  if (!directory.ok()) return;
  std::vector<std::string> names;
  ReadDirectoryNames(directory.get(), names);
  const int64_t now = Now();
  for (const std::string& name : names) {
    if (name.compare(0, kStagingPrefix.size(), kStagingPrefix) != 0) continue;
    UploadKey key;
    struct stat status {};
    const bool usable = ParseStagingFileName(name, key.station, key.name) &&
                        IsMailFileName(key.name) &&
                        ::fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                        !Expired(int64_t(status.st_mtim.tv_sec), now);
    if (!usable) {
      ::unlinkat(directory.get(), name.c_str(), 0);
      continue;
    }
    uploads[key] = Upload{status.st_dev, status.st_ino, int64_t(status.st_mtim.tv_sec)};
  }
}

void FileService::State::SweepLocked(int64_t now) {
  for (auto it = published.begin(); it != published.end();) {
    it = Expired(it->second.published_at, now) ? published.erase(it) : std::next(it);
  }
  const bool any_abandoned = std::any_of(uploads.begin(), uploads.end(), [&](const auto& upload) {
    return Expired(upload.second.last_activity, now);
  });
  if (!any_abandoned) return;
  std::string canonical;
  FileDescriptor directory(OpenMailbox(canonical));
  for (auto it = uploads.begin(); it != uploads.end();) {
    if (!Expired(it->second.last_activity, now)) {
      ++it;
      continue;
    }
    // Removed only while it is still the file the upload made.
    const std::string staging = StagingFileName(it->first.station, it->first.name);
    struct stat status {};
    if (directory.ok() &&
        ::fstatat(directory.get(), staging.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        status.st_ino == it->second.inode && status.st_dev == it->second.device) {
      ::unlinkat(directory.get(), staging.c_str(), 0);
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
  std::vector<uint8_t> present(block.count);
  return ReadAll(mail.get(), present.data(), present.size(), off_t(block.offset)) &&
         std::equal(present.begin(), present.end(), block.data);
}

int16_t FileService::State::Write(const UploadKey& key, int directory_fd, const Block& block) {
  const int64_t now = Now();
  const std::string staging = StagingFileName(key.station, key.name);
  auto upload = uploads.find(key);

  if (upload == uploads.end()) {
    if (RepeatOfPublished(key, directory_fd, block, now)) return kServiceOk;
    // Only the first block starts an upload; a later one whose staging is
    // gone would leave a hole at the start of the mail.
    if (block.offset != 0) return kServiceWriteError;
    ::unlinkat(directory_fd, staging.c_str(), 0);
    FileDescriptor file(::openat(directory_fd, staging.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat status {};
    if (!file.ok() || ::fstat(file.get(), &status) != 0) return kServiceWriteError;
    published.erase(key);
    upload = uploads.emplace(key, Upload{status.st_dev, status.st_ino, now}).first;
  }

  // Only the staging file this upload made is written: never a link, nor a
  // file put in its place.
  FileDescriptor file(
      ::openat(directory_fd, staging.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!file.ok() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_nlink != 1 || status.st_ino != upload->second.inode ||
      status.st_dev != upload->second.device) {
    uploads.erase(upload);
    return kServiceWriteError;
  }
  upload->second.last_activity = now;
  const uint64_t staged = uint64_t(status.st_size);
  const uint64_t end = uint64_t(block.offset) + block.count;
  if (block.offset > staged || end > UINT32_MAX) return kServiceWriteError;

  // A full block that is already staged unchanged is a repeat (its answer
  // was lost, or the packet came twice): writing it again would cut off the
  // blocks staged after it.
  if (!block.final() && end <= staged) {
    std::vector<uint8_t> present(block.count);
    if (ReadAll(file.get(), present.data(), present.size(), off_t(block.offset)) &&
        std::equal(present.begin(), present.end(), block.data)) {
      return kServiceOk;
    }
  }
  // Anything staged past this block is stale: an upload begun afresh under
  // the same name, or the tail of a block cut short.
  if (!WriteAll(file.get(), block.data, block.count, off_t(block.offset)) ||
      ::ftruncate(file.get(), off_t(end)) != 0) {
    return kServiceWriteError;
  }
  if (!block.final()) return kServiceOk;

  std::vector<uint8_t> first(std::min<uint64_t>(end, kBlockSize));
  if (!ReadAll(file.get(), first.data(), first.size(), 0)) return kServiceWriteError;
  if (::fsync(file.get()) != 0) return kServiceWriteError;
  if (PublishMail(directory_fd, staging, key.name).empty()) return kServiceWriteError;
  ::fsync(directory_fd);
  uploads.erase(upload);
  published[key] = PublishedUpload{block.offset, std::vector<uint8_t>(block.data, block.data + block.count),
                                   std::move(first), now};
  return kServiceOk;
}

int16_t FileService::State::List(int directory_fd, uint32_t position, size_t wanted, uint16_t mask,
                                  uint8_t* records, uint16_t& record_bytes) {
  record_bytes = 0;
  std::vector<std::string> names;
  if (!ReadDirectoryNames(directory_fd, names)) return kServiceReadError;
  struct Found {
    std::string name;
    uint8_t attribute;
    struct stat status;
  };
  std::vector<Found> found;
  for (std::string& name : names) {
    if (!MatchesMailPattern(name)) continue;
    struct stat status {};
    if (::fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::optional<uint8_t> attribute = DosAttribute(name, status);
    if (!attribute || !ListedUnderMask(*attribute, mask)) continue;
    found.push_back(Found{std::move(name), *attribute, status});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
  size_t index = position;
  size_t count = 0;
  for (; index < found.size() && count < wanted; ++index, ++count) {
    const Found& entry = found[index];
    BuildMailboxEntry(entry.attribute, entry.status.st_mtim.tv_sec,
                      S_ISREG(entry.status.st_mode) ? uint64_t(entry.status.st_size) : 0, entry.name,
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
    std::string mailbox;
    FileDescriptor directory(state_->OpenMailbox(mailbox));
    if (!directory.ok()) return answer(kServiceWriteError, 0);
    if (!State::IsMailbox(name.directory, mailbox)) return answer(kServiceRefused, 0);
    const Block block{position, request + kMsgDataOffset, count};
    const UploadKey key{from_station != nullptr ? from_station : "", name.last};
    const int16_t status = state_->Write(key, directory.get(), block);
    return answer(status, status == kServiceOk ? count : 0);
  }

  if (!IsMailPattern(name.last)) return answer(kServiceRefused, 0);
  std::string mailbox;
  FileDescriptor directory(state_->OpenMailbox(mailbox));
  if (!directory.ok()) return answer(kServiceReadError, 0);
  if (!State::IsMailbox(name.directory, mailbox)) return answer(kServiceRefused, 0);
  const size_t room = std::min((capacity - kMessageHeadSize) / kListEntrySize, kMostEntriesInReply);
  uint16_t record_bytes = 0;
  const int16_t status = state_->List(directory.get(), position, std::min<size_t>(count, room),
                                      GetWord(request + kMsgFlagsOffset), reply + kMsgDataOffset,
                                      record_bytes);
  return answer(status, record_bytes, record_bytes);
}

}  // namespace tq::station
