// The file service on a mailbox whose file system fills up: a small tmpfs,
// mounted in a mount namespace of the test's own (needs root; skipped
// otherwise).  An upload the disk has no room for ends with a write error,
// leaves neither a mail nor a staging file behind, and the same service
// takes it whole once there is room again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tqnetd/file_service.h"
#include "wire/byte_order.h"
#include "wire/file_service_message.h"
#include "wire/packet_header.h"

namespace tq::station {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 7 + i / 251);
  return bytes;
}

Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Room {
  const char* name;
  const char* options;  // the tmpfs's
  bool inodes;          // fill it with files (else with bytes)
};
void PrintTo(const Room& r, std::ostream* os) { *os << r.name; }

class AFullMailboxDisk : public ::testing::TestWithParam<Room> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    }
    ASSERT_TRUE(scratch_.Made());
    mailbox_ = fs::path(scratch_.path()) / "pc02";
    fs::create_directory(mailbox_);
    ASSERT_EQ(mount("tmpfs", mailbox_.c_str(), "tmpfs", 0, GetParam().options), 0) << std::strerror(errno);
    mounted_ = true;
    FileServiceSettings settings;
    settings.disk_reserve_bytes = 0;  // the disk's very end is what is tried
    service_ = std::make_unique<FileService>(mailbox_.string(), settings);
  }
  void TearDown() override {
    service_.reset();
    if (mounted_) umount2(mailbox_.c_str(), MNT_DETACH);
  }

  // Fills the disk until a write fails, keeping the filler files.
  void Fill(bool inodes) {
    for (int i = 0; i < 100000; ++i) {
      const fs::path filler = mailbox_ / ("filler" + std::to_string(i));
      const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) return;  // no inode left
      fillers_.push_back(filler);
      if (!inodes) {
        const Bytes chunk(4096, 'f');
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        close(fd);
        return;
      }
      close(fd);
    }
  }
  void FreeRoom() {
    for (const fs::path& filler : fillers_) fs::remove(filler);
    fillers_.clear();
  }

  int16_t Write(uint32_t offset, const Bytes& data) {
    Bytes message(kMessageHeadSize + data.size(), 0);
    PutWord(&message[kMsgCommandOffset], kCommandWriteBlock);
    PutWord(&message[kMsgCountOffset], uint16_t(data.size()));
    PutLong(&message[kMsgPositionOffset], offset);
    const std::string name = mailbox_.string() + "\\MLBOXFIL.000";
    std::memcpy(&message[kMsgNameOffset], name.data(), std::min(name.size(), kMsgNameSize));
    PutWord(&message[kMsgFlagsOffset], kOpenFlags);
    PutWord(&message[kMsgPermissionOffset], kPermission);
    std::copy(data.begin(), data.end(), message.begin() + kMessageHeadSize);
    Bytes reply(tq::kMaxMessage, 0);
    const size_t length = service_->Handle("PC01", message.data(), message.size(), reply.data(), reply.size());
    if (length < kMessageHeadSize) return -1;
    return int16_t(GetWord(&reply[kMsgStatusOffset]));
  }
  // Sends the mail's blocks until one fails: its status (0 when all went).
  int16_t Upload(const Bytes& mail) {
    for (size_t offset = 0; offset <= mail.size() / kBlockSize * kBlockSize; offset += kBlockSize) {
      const size_t size = std::min<size_t>(kBlockSize, mail.size() - offset);
      const int16_t status = Write(uint32_t(offset), Bytes(mail.begin() + offset, mail.begin() + offset + size));
      if (status != kServiceOk) return status;
    }
    return kServiceOk;
  }
  // What the mailbox holds besides the fillers: mails and staging files.
  std::vector<std::string> Left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(mailbox_)) {
      const std::string name = entry.path().filename();
      if (name.rfind("filler", 0) != 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::ScratchDir scratch_{"/tmp"};
  fs::path mailbox_;
  bool mounted_ = false;
  std::vector<fs::path> fillers_;
  std::unique_ptr<FileService> service_;
};

TEST_P(AFullMailboxDisk, RefusesTheMailWholeAndTakesItOnceThereIsRoom) {
  const Bytes mail = Pattern(40 * 1024 + 321, 5);
  Fill(GetParam().inodes);
  ASSERT_FALSE(fillers_.empty());
  EXPECT_EQ(Upload(mail), kServiceWriteError);
  EXPECT_EQ(Left(), std::vector<std::string>{}) << "a partial mail or its staging stayed behind";
  FreeRoom();
  ASSERT_EQ(Upload(mail), kServiceOk);
  ASSERT_EQ(Left(), std::vector<std::string>{"MLBOXFIL.000"});
  EXPECT_EQ(ReadAll(mailbox_ / "MLBOXFIL.000"), mail);
}

// Room for part of the mail only: the disk fills in the middle of it.
class AMailboxDiskFillingUp : public AFullMailboxDisk {};

TEST_P(AMailboxDiskFillingUp, MidMailLeavesNothingPartial) {
  const Bytes mail = Pattern(40 * 1024 + 321, 9);
  Fill(false);
  FreeRoom();
  // Leave about half the mail's room free.
  const fs::path filler = mailbox_ / "filler-half";
  {
    std::ofstream out(filler, std::ios::binary);
    const Bytes chunk(4096, 'f');
    while (out.write(reinterpret_cast<const char*>(chunk.data()), chunk.size())) {
    }
  }
  fs::resize_file(filler, fs::file_size(filler) - 20 * 1024);
  fillers_.push_back(filler);
  EXPECT_EQ(Upload(mail), kServiceWriteError);
  EXPECT_EQ(Left(), std::vector<std::string>{}) << "a partial mail or its staging stayed behind";
  FreeRoom();
  ASSERT_EQ(Upload(mail), kServiceOk);
  EXPECT_EQ(ReadAll(mailbox_ / "MLBOXFIL.000"), mail);
}

const Room kNoBlocksLeft{"NoBlocksLeft", "size=256k,mode=0700", false};
INSTANTIATE_TEST_SUITE_P(Table, AFullMailboxDisk,
                         ::testing::Values(kNoBlocksLeft,
                                           Room{"NoInodesLeft", "size=1m,nr_inodes=16,mode=0700", true}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Table, AMailboxDiskFillingUp, ::testing::Values(kNoBlocksLeft),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tq::station
