// The file service on a mailbox whose file system fills up: a small tmpfs,
// mounted in a mount namespace of the test's own (needs root; skipped
// otherwise).  An upload the disk has no room for ends with a write error,
// leaves neither a mail nor a staging file behind, and the same service
// takes it whole once there is room again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/station_daemon.h"
#include "tests/tqnetd/file_service/file_service_fixture.h"
#include "tqnetd/file_service/file_service.h"
#include "wire/byte_order.h"
#include "wire/file_service_message.h"
#include "wire/packet_header.h"

namespace tq::station {
namespace {

Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A block of PC01's MLBOXFIL.000 as the client sends it: the reply's status
// (-1 when there is none).
int16_t WriteBlock(FileService& service, const fs::path& mailbox, uint32_t offset, const Bytes& data) {
  const Bytes message = Message(kCommandWriteBlock, uint16_t(data.size()), offset,
                                mailbox.string() + "\\MLBOXFIL.000", kOpenFlags, data);
  Bytes reply(tq::kMaxMessage, 0);
  const size_t length = service.Handle("PC01", message.data(), message.size(), reply.data(), reply.size());
  if (length < kMessageHeadSize) return -1;
  return int16_t(GetWord(&reply[kMsgStatusOffset]));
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

  int16_t Write(uint32_t offset, const Bytes& data) { return WriteBlock(*service_, mailbox_, offset, data); }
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

// A disk that takes writes into the system's cache and loses them when it
// writes them back: an ext4 file system on a loop device whose backing file
// lies on a tmpfs that is nearly full.  A sync of a file then fails, and
// the system marks the lost pages clean, so a later sync of the same file
// succeeds although the bytes never reached the disk.
class ADiskThatLosesWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    mkfs_ = testing::FindOnPath("mkfs.ext4");
    for (const char* known : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"}) {
      if (mkfs_.empty() && access(known, X_OK) == 0) mkfs_ = known;
    }
    if (mkfs_.empty()) GTEST_SKIP() << "no mkfs.ext4";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    }
    ASSERT_TRUE(scratch_.Made());
    backing_ = fs::path(scratch_.path()) / "backing";
    mailbox_ = fs::path(scratch_.path()) / "pc02";
    fs::create_directory(backing_);
    fs::create_directory(mailbox_);
    ASSERT_EQ(mount("tmpfs", backing_.c_str(), "tmpfs", 0, "size=16m,mode=0700"), 0) << std::strerror(errno);
    backing_mounted_ = true;
    const fs::path image = backing_ / "image";
    { std::ofstream(image.string()); }
    fs::resize_file(image, 64 << 20);
    const testing::Finished made = testing::RunToEnd(
        mkfs_, {"-q", "-F", "-O", "^has_journal", "-E", "lazy_itable_init=0,lazy_journal_init=0", image.string()});
    ASSERT_EQ(made.exit_status, 0) << made.output;
    std::string device;
    const int loop = AttachLoop(image, device);
    if (loop < 0) GTEST_SKIP() << "no loop device: " << std::strerror(errno);
    const int mounted = mount(device.c_str(), mailbox_.c_str(), "ext4", 0, "errors=continue");
    const int error = errno;
    close(loop);  // the mount holds the device from here on
    ASSERT_EQ(mounted, 0) << std::strerror(error);
    mailbox_mounted_ = true;
    // What the file system takes in before it writes back is far more than
    // the backing file has room for.
    const fs::path filler = backing_ / "filler";
    std::ofstream out(filler, std::ios::binary);
    const Bytes chunk(4096, 'f');
    while (fs::space(backing_).available > 256 * 1024 &&
           out.write(reinterpret_cast<const char*>(chunk.data()), chunk.size())) {
    }
    out.close();
    FileServiceSettings settings;
    settings.disk_reserve_bytes = 0;
    service_ = std::make_unique<FileService>(mailbox_.string(), settings);
  }
  void TearDown() override {
    service_.reset();
    if (mailbox_mounted_) umount2(mailbox_.c_str(), MNT_DETACH);
    if (backing_mounted_) umount2(backing_.c_str(), MNT_DETACH);
  }
  // A free loop device over the file: its descriptor (-1: none), to be kept
  // open until the device is mounted, since the device is let go of when
  // nothing holds it any more.
  static int AttachLoop(const fs::path& image, std::string& device) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    int attached = -1;
    for (int attempt = 0; attempt < 8 && control >= 0 && backing >= 0 && attached < 0; ++attempt) {
      const int number = ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) break;
      device = "/dev/loop" + std::to_string(number);
      const int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
      if (loop < 0) continue;
      loop_info64 info{};
      info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (ioctl(loop, LOOP_SET_FD, backing) == 0 && ioctl(loop, LOOP_SET_STATUS64, &info) == 0) {
        attached = loop;
      } else {
        ioctl(loop, LOOP_CLR_FD, 0);
        close(loop);
      }
    }
    if (backing >= 0) close(backing);
    if (control >= 0) close(control);
    return attached;
  }
  void GiveTheBackingRoom() { fs::resize_file(backing_ / "filler", 0); }

  int16_t Write(uint32_t offset, const Bytes& data) { return WriteBlock(*service_, mailbox_, offset, data); }
  // The file as the disk holds it, not as the system's cache does.
  Bytes FromTheDisk(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    Bytes bytes;
    std::array<uint8_t, 65536> buffer;
    for (ssize_t got; (got = read(fd, buffer.data(), buffer.size())) > 0;) {
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
    }
    close(fd);
    return bytes;
  }
  std::vector<std::string> Left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(mailbox_)) {
      if (entry.path().filename() != "lost+found") names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::ScratchDir scratch_{"/tmp"};
  std::string mkfs_;
  fs::path backing_, mailbox_;
  bool backing_mounted_ = false, mailbox_mounted_ = false;
  std::unique_ptr<FileService> service_;
};

// The final block's sync fails: the bytes staged before it may be lost,
// whatever a later sync says.  So the sender's repeat of that block, which
// comes once the disk has room again, is no delivery: nothing is
// published, and the mail sent afresh arrives whole.
TEST_F(ADiskThatLosesWrites, AMailWhoseSyncFailedIsNeverPublished) {
  const Bytes mail = Pattern(1024 * 1024 + 300, 3);
  const uint32_t final_offset = uint32_t(mail.size() / kBlockSize * kBlockSize);
  const Bytes final_block(mail.begin() + final_offset, mail.end());
  for (uint32_t offset = 0; offset < final_offset; offset += kBlockSize) {
    ASSERT_EQ(Write(offset, Bytes(mail.begin() + offset, mail.begin() + offset + kBlockSize)), kServiceOk)
        << "at " << offset;
  }
  EXPECT_EQ(Write(final_offset, final_block), kServiceWriteError) << "the sync did not fail: nothing was tried";
  GiveTheBackingRoom();
  const int16_t repeat = Write(final_offset, final_block);
  if (repeat == kServiceOk) {
    EXPECT_EQ(FromTheDisk(mailbox_ / "MLBOXFIL.000"), mail) << "answered as delivered, not on the disk";
  }
  EXPECT_EQ(repeat, kServiceWriteError);
  EXPECT_EQ(Left(), std::vector<std::string>{}) << "a mail or its staging stayed behind";

  for (uint32_t offset = 0; offset < final_offset; offset += kBlockSize) {
    ASSERT_EQ(Write(offset, Bytes(mail.begin() + offset, mail.begin() + offset + kBlockSize)), kServiceOk);
  }
  ASSERT_EQ(Write(final_offset, final_block), kServiceOk);
  ASSERT_EQ(Left(), std::vector<std::string>{"MLBOXFIL.000"});
  EXPECT_EQ(FromTheDisk(mailbox_ / "MLBOXFIL.000"), mail);
}

}  // namespace
}  // namespace tq::station
