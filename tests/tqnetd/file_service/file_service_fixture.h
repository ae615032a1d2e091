// The file service's tests share one fixture: a service on a mailbox of a
// scratch directory (beside a sibling and an outside directory it must
// never reach), with a clock the test sets, and requests built as the
// client builds them.
#ifndef TQ_TESTS_TQNETD_FILE_SERVICE_FILE_SERVICE_FIXTURE_H_
#define TQ_TESTS_TQNETD_FILE_SERVICE_FILE_SERVICE_FIXTURE_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tqnetd/file_service/file_service.h"
#include "tqnetd/file_service/request_name.h"
#include "transfer/packets.h"

namespace tq::station {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline constexpr int64_t kAge = 300;

inline Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 7 + i / 251);
  return bytes;
}

using testing::ReadFileBytes;
using testing::WriteWholeFile;

// Every entry of a directory, dot files included, sorted.
inline std::vector<std::string> Entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct Reply {
  Bytes bytes;
  int16_t status = -1;
  uint16_t count = 0;
  std::string EntryName(size_t index) const {
    const uint8_t* name = bytes.data() + kMsgDataOffset + index * kListEntrySize + kEntryNameOffset;
    return std::string(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), 12));
  }
  std::vector<std::string> EntryNames() const {
    std::vector<std::string> names;
    for (size_t i = 0; i < count / kListEntrySize; ++i) names.push_back(EntryName(i));
    return names;
  }
};

// A request message as the client builds it; the name field is given whole
// (it may hold bytes after its NUL).
inline Bytes Message(uint16_t command, uint16_t count, uint32_t position, const std::string& name_field,
              uint16_t flags, const Bytes& data = {}) {
  Bytes message(kMessageHeadSize + data.size(), 0);
  PutWord(&message[kMsgCommandOffset], command);
  PutWord(&message[kMsgCountOffset], count);
  PutLong(&message[kMsgPositionOffset], position);
  std::memcpy(&message[kMsgNameOffset], name_field.data(), std::min(name_field.size(), kMsgNameSize));
  PutWord(&message[kMsgFlagsOffset], flags);
  if (command == kCommandWriteBlock) PutWord(&message[kMsgPermissionOffset], kPermission);
  std::copy(data.begin(), data.end(), message.begin() + kMessageHeadSize);
  return message;
}

// The directory's stamp set well in the past, so that a view read now is
// known to be current.
inline void AgeDirectoryStamp(const fs::path& directory) {
  const timespec times[2] = {{std::time(nullptr) - 100, 0}, {std::time(nullptr) - 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, directory.c_str(), times, 0), 0);
}

class FileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Made());
    root_ = scratch_.path();
    mailbox_ = root_ / "pc02";
    sibling_ = root_ / "pc02x";
    outside_ = root_ / "outside";
    for (const auto& directory : {mailbox_, sibling_, outside_}) fs::create_directory(directory);
    now_ = int64_t(std::time(nullptr));
    Start();
  }
  void TearDown() override {
    service_.reset();
  }

  // A fresh service on the same mailbox, as after a restart of the daemon,
  // with the settings of settings_.
  void Start() {
    service_.reset();
    FileServiceSettings settings = settings_;
    settings.staging_age_seconds = kAge;
    settings.now = [this] { return now_; };
    service_ = std::make_unique<FileService>(mailbox_.string(), settings);
  }

  // A name in the client's form: the mailbox path, a backslash, the name.
  std::string InMailbox(const std::string& name) const { return mailbox_.string() + "\\" + name; }

  Reply Send(const std::string& station, const Bytes& message, size_t capacity = kReceiveMessageSize) {
    Reply reply;
    reply.bytes.assign(capacity, 0xEE);
    const size_t length = service_->Handle(station.c_str(), message.data(), message.size(),
                                           reply.bytes.data(), capacity);
    EXPECT_LE(length, capacity);
    reply.bytes.resize(length);
    if (length >= kMessageHeadSize) {
      reply.status = int16_t(GetWord(&reply.bytes[kMsgStatusOffset]));
      reply.count = GetWord(&reply.bytes[kMsgCountOffset]);
    }
    return reply;
  }

  Reply Write(const std::string& station, const std::string& name, uint32_t offset, const Bytes& data) {
    return Send(station, Message(kCommandWriteBlock, uint16_t(data.size()), offset, InMailbox(name),
                                 kOpenFlags, data));
  }
  // A request served through Answer, as the station serves it: a block's
  // bytes may be left for WritePending, and the requester may name one of
  // the station's programs.
  Reply AnswerFor(const Requester& from, const Bytes& message) {
    Reply reply;
    reply.bytes.assign(kReceiveMessageSize, 0xEE);
    reply.bytes.resize(
        service_->Answer(from, message.data(), message.size(), reply.bytes.data(), reply.bytes.size()));
    if (reply.bytes.size() >= kMessageHeadSize) {
      reply.status = int16_t(GetWord(&reply.bytes[kMsgStatusOffset]));
      reply.count = GetWord(&reply.bytes[kMsgCountOffset]);
    }
    return reply;
  }
  Reply Answer(const std::string& station, const std::string& name, uint32_t offset, const Bytes& data,
               uint32_t program = 0) {
    return AnswerFor(Requester{station.c_str(), program},
                     Message(kCommandWriteBlock, uint16_t(data.size()), offset, InMailbox(name), kOpenFlags, data));
  }
  Reply ListFor(const std::string& station, uint32_t program, uint32_t position = 0) {
    return AnswerFor(Requester{station.c_str(), program},
                     Message(kCommandListDirectory, kListBatchEntries, position, InMailbox("MLBOXFIL.*"),
                             kListAttributeMask));
  }

  Reply List(uint32_t position, uint16_t mask = kListAttributeMask, size_t capacity = kReceiveMessageSize) {
    return Send("PC01", Message(kCommandListDirectory, kListBatchEntries, position, InMailbox("MLBOXFIL.*"), mask),
                capacity);
  }

  // Blocks from offset first to offset last (inclusive) of an upload of
  // content, 1024 bytes each, the last one short, as the client sends them.
  void SendBlocks(const std::string& station, const std::string& name, const Bytes& content, size_t first,
                  size_t last) {
    for (size_t offset = first; offset <= last; offset += kBlockSize) {
      const size_t size = std::min<size_t>(kBlockSize, content.size() - std::min(offset, content.size()));
      const Bytes block(content.begin() + offset, content.begin() + offset + size);
      const Reply reply = Write(station, name, uint32_t(offset), block);
      ASSERT_EQ(reply.status, 0) << "block at " << offset;
      ASSERT_EQ(reply.count, size) << "block at " << offset;
    }
  }
  static size_t FinalOffset(const Bytes& content) { return content.size() / kBlockSize * kBlockSize; }
  void Upload(const std::string& station, const std::string& name, const Bytes& content) {
    SendBlocks(station, name, content, 0, FinalOffset(content));
  }

  // The mail files of the mailbox as a local scan would see them.
  std::vector<std::string> Mails() const {
    std::vector<std::string> mails;
    for (const std::string& name : Entries(mailbox_)) {
      if (MatchesMailPattern(name)) mails.push_back(name);
    }
    return mails;
  }

  // Staging files on disk age by their modification time, which the real
  // clock set (possibly a second after the test's clock was read), so the
  // age is counted from the real clock's now.  A file's stamp may come from
  // a finer clock than the coarse one time() reads and lie in its next
  // second, hence the second more.
  void PassStagingAge() { now_ = std::max<int64_t>(now_, int64_t(std::time(nullptr)) + 1) + kAge + 1; }

  testing::ScratchDir scratch_{"/tmp"};
  fs::path root_, mailbox_, sibling_, outside_;
  int64_t now_ = 0;
  FileServiceSettings settings_;
  std::unique_ptr<FileService> service_;
};

}  // namespace tq::station

#endif  // TQ_TESTS_TQNETD_FILE_SERVICE_FILE_SERVICE_FIXTURE_H_
