// The station's file service on real temporary directories: listings,
// uploads gathered until whole, and the confinement to the mailbox.
#include "tqnetd/file_service/file_service.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tqnetd/file_service/dos_entry.h"
#include "tqnetd/file_service/request_name.h"
#include "tqnetd/file_service/publish.h"
#include "tqnetd/file_service/staging.h"
#include "transfer/packets.h"
#include "wire/mail_header.h"
#include "tests/support/scratch_dir.h"
#include "platform/dos_names.h"

namespace tq::station {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kAge = 300;

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 7 + i / 251);
  return bytes;
}

using testing::ReadFileBytes;
using testing::WriteWholeFile;

// Every entry of a directory, dot files included, sorted.
std::vector<std::string> Entries(const fs::path& directory) {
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
Bytes Message(uint16_t command, uint16_t count, uint32_t position, const std::string& name_field,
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
void AgeDirectoryStamp(const fs::path& directory) {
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

// ---- Listing ----------------------------------------------------------------

TEST_F(FileServiceTest, EmptyMailboxListsNothing) {
  const Reply reply = List(0);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.count, 0);
  EXPECT_EQ(reply.bytes.size(), kMessageHeadSize);
}

TEST_F(FileServiceTest, ListsOnlyMailNamesInNameOrder) {
  WriteWholeFile(outside_ / "target", Pattern(10, 1));
  for (const char* name : {"MLBOXFIL.TXT", "mlboxfil.00b", "MLBOXFIL", "MAILMANG.BIN", "MLBOXFIL.1234",
                           "MLBOXFIL.00a.bak", "MLBOXFILX.001", "XMLBOXFIL.001", "MLBOXFIL.0 1"}) {
    WriteWholeFile(mailbox_ / name, Pattern(9, 2));
  }
  fs::create_symlink(outside_ / "target", mailbox_ / "MLBOXFIL.00c");
  ASSERT_EQ(mkfifo((mailbox_ / "MLBOXFIL.00d").c_str(), 0600), 0);
  // An upload under way is listed under its mail name, never under the name
  // of its staging file.
  ASSERT_EQ(Write("PC03", "MLBOXFIL.00e", 0, Pattern(kBlockSize, 3)).status, 0);

  const Reply reply = List(0);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.EntryNames(),
            (std::vector<std::string>{"MLBOXFIL", "MLBOXFIL.00e", "MLBOXFIL.TXT", "mlboxfil.00b"}));
  EXPECT_EQ(reply.bytes.size(), kMessageHeadSize + reply.count);
}

TEST_F(FileServiceTest, FiftyMailsComeInBatchesOf48) {
  // Made in an order unlike their names: the listing sorts them.
  for (int i = 49; i >= 0; --i) WriteWholeFile(mailbox_ / MailFileName((i * 17) % 50), Pattern(7, 0));

  const Reply first = List(0);
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(first.count, kFullListCount);
  ASSERT_EQ(first.bytes.size(), kMessageHeadSize + kFullListCount);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(first.EntryName(size_t(i)), MailFileName(i));

  const Reply second = List(48);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.EntryNames(), (std::vector<std::string>{"MLBOXFIL.030", "MLBOXFIL.031"}));

  const Reply third = List(96);
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(third.count, 0);
}

TEST_F(FileServiceTest, LaterBatchesComeFromTheViewTheFirstOneTook) {
  for (int i = 0; i < 50; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(7, 0));
  const Reply first = List(0);
  ASSERT_EQ(first.count, kFullListCount);
  // Mail coming and going between the batches: a fresh read would shift
  // MLBOXFIL.030 out of both batches.
  fs::remove(mailbox_ / MailFileName(0));
  WriteWholeFile(mailbox_ / MailFileName(0x40), Pattern(7, 0));
  EXPECT_EQ(List(48).EntryNames(), (std::vector<std::string>{"MLBOXFIL.030", "MLBOXFIL.031"}));

  // A new listing sees the mailbox as it is now, and so does a batch that
  // comes long after its first one.
  EXPECT_EQ(List(0).EntryName(0), "MLBOXFIL.001");
  now_ += 60;
  EXPECT_EQ(List(48).EntryNames(), (std::vector<std::string>{"MLBOXFIL.031", "MLBOXFIL.040"}));
}

// ---- Names being staged ----------------------------------------------------

// An upload being staged holds its mail number: a listing shows its name, so
// the next delivery to the mailbox chooses another number, until the upload
// ends and the name is a mail's or free again.
enum class UploadEnd { kPublished, kSwept };

class StagedNameTest : public FileServiceTest, public ::testing::WithParamInterface<UploadEnd> {};

TEST_P(StagedNameTest, IsListedUntilItsUploadEnds) {
  for (int i = 0; i < 2; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(7, 0));
  const Bytes content = Pattern(kBlockSize + 40, 4);
  SendBlocks("PC03", "MLBOXFIL.002", content, 0, 0);
  const fs::path staging = mailbox_ / StagingFileName("PC03", "MLBOXFIL.002");
  const time_t when = time_t(now_) - 3600;
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, staging.c_str(), times, 0), 0);

  const Reply staged = List(0);
  ASSERT_EQ(staged.status, 0);
  ASSERT_EQ(staged.EntryNames(), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002"}));
  // A regular file's attribute, the staging file's stamp, the bytes so far.
  Bytes expected(kListEntrySize, 0);
  BuildMailboxEntry(0x20, when, kBlockSize, "MLBOXFIL.002", expected.data());
  EXPECT_EQ(Bytes(staged.bytes.begin() + kMsgDataOffset + 2 * kListEntrySize, staged.bytes.end()), expected);
  // The next mail chooses the next number, and its upload goes through.
  const Bytes other = Pattern(300, 9);
  Upload("PC01", "MLBOXFIL.003", other);
  EXPECT_EQ(List(0).EntryNames(),
            (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002", "MLBOXFIL.003"}));

  if (GetParam() == UploadEnd::kPublished) {
    SendBlocks("PC03", "MLBOXFIL.002", content, kBlockSize, kBlockSize);
    const Reply listed = List(0);
    ASSERT_EQ(listed.EntryNames(),
              (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002", "MLBOXFIL.003"}));
    EXPECT_EQ(MailboxEntryFileSize(&listed.bytes[kMsgDataOffset + 2 * kListEntrySize]), content.size());
    EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.002"), content);
  } else {
    PassStagingAge();
    EXPECT_EQ(List(0).EntryNames(), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.003"}));
    EXPECT_FALSE(fs::exists(staging));
  }
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.003"), other);
}

INSTANTIATE_TEST_SUITE_P(Ends, StagedNameTest, ::testing::Values(UploadEnd::kPublished, UploadEnd::kSwept),
                         [](const auto& info) {
                           return info.param == UploadEnd::kPublished ? "Published" : "Swept";
                         });

TEST_F(FileServiceTest, AStagedNameThatIsAlsoAMailOrStagedTwiceIsListedOnce) {
  WriteWholeFile(mailbox_ / "MLBOXFIL.003", Pattern(7, 0));
  SendBlocks("PC01", "MLBOXFIL.003", Pattern(kBlockSize, 1), 0, 0);
  SendBlocks("PC01", "MLBOXFIL.004", Pattern(kBlockSize, 2), 0, 0);
  SendBlocks("PC03", "mlboxfil.004", Pattern(kBlockSize, 3), 0, 0);
  SendBlocks("PC03", "MLBOXFIL.4", Pattern(kBlockSize, 4), 0, 0);  // another name of the same number
  const Reply reply = List(0);
  ASSERT_EQ(reply.EntryNames(), (std::vector<std::string>{"MLBOXFIL.003", "MLBOXFIL.004", "MLBOXFIL.4"}));
  EXPECT_EQ(MailboxEntryFileSize(&reply.bytes[kMsgDataOffset]), 7u);  // the mail's own record
}

TEST_F(FileServiceTest, LaterBatchesKeepTheStagingTheFirstBatchSaw) {
  for (int i = 0; i < 50; ++i) {
    if (i != 5 && i != 0x10) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(7, 0));
  }
  const Bytes content = Pattern(kBlockSize + 1, 1);
  SendBlocks("PC03", "MLBOXFIL.005", content, 0, 0);
  const Reply first = List(0);
  ASSERT_EQ(first.count, kFullListCount);
  EXPECT_EQ(first.EntryName(5), "MLBOXFIL.005");
  // Between the batches the upload is published and another one begins
  // before the second batch's entries: read afresh, MLBOXFIL.030 would come
  // in the second batch as well.
  SendBlocks("PC03", "MLBOXFIL.005", content, kBlockSize, kBlockSize);
  SendBlocks("PC01", "MLBOXFIL.010", Pattern(kBlockSize, 2), 0, 0);
  EXPECT_EQ(List(48).EntryNames(), (std::vector<std::string>{"MLBOXFIL.031"}));
  // A new listing sees both.
  const Reply again = List(0);
  EXPECT_EQ(again.EntryName(5), "MLBOXFIL.005");
  EXPECT_EQ(again.EntryName(0x10), "MLBOXFIL.010");
  EXPECT_EQ(List(48).EntryNames(), (std::vector<std::string>{"MLBOXFIL.030", "MLBOXFIL.031"}));
}

TEST_F(FileServiceTest, AMailboxDirectoryPutInPlaceOfTheOldOneIsServed) {
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(7, 0));
  ASSERT_EQ(List(0).EntryNames(), (std::vector<std::string>{"MLBOXFIL.000"}));
  fs::rename(mailbox_, root_ / "old");
  fs::create_directory(mailbox_);
  WriteWholeFile(mailbox_ / "MLBOXFIL.007", Pattern(7, 0));
  EXPECT_EQ(List(0).EntryNames(), (std::vector<std::string>{"MLBOXFIL.007"}));
  Upload("PC01", "MLBOXFIL.001", Pattern(kBlockSize + 3, 1));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), Pattern(kBlockSize + 3, 1));
  EXPECT_EQ(Entries(root_ / "old"), (std::vector<std::string>{"MLBOXFIL.000"}));
}

TEST_F(FileServiceTest, RecordHoldsAttributeTimeDateSizeAndName) {
  struct tm local {};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 3 - 1;
  local.tm_mday = 5;
  local.tm_hour = 14;
  local.tm_min = 27;
  local.tm_sec = 39;
  local.tm_isdst = -1;
  const time_t when = mktime(&local);
  const uint16_t time_word = (14 << 11) | (27 << 5) | (39 / 2);
  const uint16_t date_word = ((2024 - 1980) << 9) | (3 << 5) | 5;

  struct Case {
    const char* name;
    mode_t mode;
    size_t size;
    uint8_t attribute;
  };
  const Case cases[] = {
      {"MLBOXFIL.01F", 0600, 1234, 0x20},  // 12 characters: no terminator
      {"MLBOXFIL.7", 0400, 70000, 0x21},   // owner may not write: read-only
  };
  for (const Case& c : cases) {
    const fs::path path = mailbox_ / c.name;
    WriteWholeFile(path, Pattern(c.size, 5));
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  const Reply reply = List(0);
  ASSERT_EQ(reply.status, 0);
  ASSERT_EQ(reply.count, 2 * kListEntrySize);
  for (size_t i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    Bytes expected(kListEntrySize, 0);
    expected[0] = c.attribute;
    expected[1] = uint8_t(time_word);
    expected[2] = uint8_t(time_word >> 8);
    expected[3] = uint8_t(date_word);
    expected[4] = uint8_t(date_word >> 8);
    for (int b = 0; b < 4; ++b) expected[5 + b] = uint8_t(c.size >> (8 * b));
    std::memcpy(&expected[9], c.name, std::strlen(c.name));
    const Bytes record(reply.bytes.begin() + kMsgDataOffset + i * kListEntrySize,
                       reply.bytes.begin() + kMsgDataOffset + (i + 1) * kListEntrySize);
    EXPECT_EQ(record, expected) << c.name;
  }
}

TEST_F(FileServiceTest, DirectoriesAreListedOnlyUnderTheirMaskBit) {
  fs::create_directory(mailbox_ / "MLBOXFIL.D01");
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(7, 0));

  const Reply with_directories = List(0, kListAttributeMask);
  ASSERT_EQ(with_directories.EntryNames(), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.D01"}));
  EXPECT_EQ(with_directories.bytes[kMsgDataOffset + kListEntrySize], 0x10);
  EXPECT_EQ(GetLong(&with_directories.bytes[kMsgDataOffset + kListEntrySize + kEntrySizeOffset]), 0u);

  EXPECT_EQ(List(0, 0x0000).EntryNames(), (std::vector<std::string>{"MLBOXFIL.000"}));
  EXPECT_EQ(List(0, 0x0002).EntryNames(), (std::vector<std::string>{"MLBOXFIL.000"}));
}

TEST(DosEntryTest, AttributesAndMasks) {
  struct stat file {};
  file.st_mode = S_IFREG | 0644;
  struct stat read_only {};
  read_only.st_mode = S_IFREG | 0444;
  struct stat directory {};
  directory.st_mode = S_IFDIR | 0755;
  struct stat link {};
  link.st_mode = S_IFLNK | 0777;

  EXPECT_EQ(DosAttribute("MLBOXFIL.000", file), 0x20);
  EXPECT_EQ(DosAttribute("MLBOXFIL.000", read_only), 0x21);
  EXPECT_EQ(DosAttribute(".hidden", file), 0x22);
  EXPECT_EQ(DosAttribute("SUB", directory), 0x10);
  EXPECT_EQ(DosAttribute(".sub", directory), 0x12);
  EXPECT_FALSE(DosAttribute("MLBOXFIL.000", link).has_value());

  struct Case {
    uint8_t attribute;
    uint16_t mask;
    bool listed;
  };
  const Case cases[] = {
      {0x20, 0x0000, true},  {0x21, 0x0000, true},  {0x22, 0x0000, false}, {0x22, 0x0002, true},
      {0x10, 0x0002, false}, {0x10, 0x0010, true},  {0x12, 0x0010, false}, {0x12, 0x0016, true},
      {0x24, 0x0002, false}, {0x24, 0x0016, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListedUnderMask(c.attribute, c.mask), c.listed)
        << "attribute " << int(c.attribute) << " mask " << c.mask;
  }
}

TEST(DosEntryTest, TimesOutsideTheDosRangeAreClamped) {
  uint16_t time_word = 1;
  uint16_t date_word = 1;
  PackDosTime(0, time_word, date_word);  // 1970
  EXPECT_EQ(time_word, 0);
  EXPECT_EQ(date_word, (1 << 5) | 1);
  PackDosTime(time_t(5000000000LL), time_word, date_word);  // 2128
  EXPECT_EQ(time_word, (23 << 11) | (59 << 5) | 29);
  EXPECT_EQ(date_word, (127 << 9) | (12 << 5) | 31);
}

TEST_F(FileServiceTest, ListingIsBoundedByTheReplyCapacity) {
  for (int i = 0; i < 5; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(7, 0));
  const Reply bounded = List(0, kListAttributeMask, kMessageHeadSize + 3 * kListEntrySize + 20);
  EXPECT_EQ(bounded.status, 0);
  EXPECT_EQ(bounded.count, 3 * kListEntrySize);
  EXPECT_EQ(bounded.bytes.size(), kMessageHeadSize + 3 * kListEntrySize);

  const Bytes message = Message(kCommandListDirectory, 48, 0, InMailbox("MLBOXFIL.*"), kListAttributeMask);
  uint8_t small[kMessageHeadSize - 1];
  EXPECT_EQ(service_->Handle("PC01", message.data(), message.size(), small, sizeof small), 0u);
}

// ---- Replies ----------------------------------------------------------------

TEST_F(FileServiceTest, RepliesEchoCommandPositionAndNameField) {
  // Bytes after the name's NUL are the client's leftovers: echoed, not read.
  std::string list_name = InMailbox("MLBOXFIL.*");
  list_name += std::string("\0junk", 5);
  std::string write_name = InMailbox("MLBOXFIL.00a");
  write_name += std::string("\0..\\..\\x", 8);
  const Bytes cases[] = {
      Message(kCommandListDirectory, 48, 96, list_name, kListAttributeMask),
      Message(kCommandWriteBlock, 10, 0, write_name, kOpenFlags, Pattern(10, 9)),
      Message(kCommandWriteBlock, 10, 0x01020304, write_name, kOpenFlags, Pattern(10, 9)),  // refused: a hole
      Message(9, 0, 0x7FFF0001, InMailbox("MLBOXFIL.001"), 0),                           // unknown command
  };
  for (const Bytes& request : cases) {
    const Reply reply = Send("PC01", request);
    ASSERT_GE(reply.bytes.size(), kMessageHeadSize);
    EXPECT_TRUE(std::equal(request.begin(), request.begin() + 2, reply.bytes.begin()));
    EXPECT_TRUE(std::equal(request.begin() + kMsgPositionOffset, request.begin() + kMsgFlagsOffset,
                           reply.bytes.begin() + kMsgPositionOffset));
  }
  EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.00a"}));
  EXPECT_TRUE(Entries(outside_).empty());
}

// ---- Uploads ----------------------------------------------------------------

TEST_F(FileServiceTest, BlocksAreAssembledAndTheMailAppearsOnlyWhenWhole) {
  const Bytes content = Pattern(2 * kBlockSize + 452, 11);
  SendBlocks("PC01", "MLBOXFIL.005", content, 0, kBlockSize);
  EXPECT_TRUE(Mails().empty());
  // Listed only as the name being staged, with the bytes so far.
  const Reply staged = List(0);
  ASSERT_EQ(staged.EntryNames(), (std::vector<std::string>{"MLBOXFIL.005"}));
  EXPECT_EQ(MailboxEntryFileSize(&staged.bytes[kMsgDataOffset]), 2 * kBlockSize);

  const Reply final_reply = Write("PC01", "MLBOXFIL.005", 2 * kBlockSize, Bytes(content.begin() + 2048, content.end()));
  EXPECT_EQ(final_reply.status, 0);
  EXPECT_EQ(final_reply.count, 452);
  EXPECT_EQ(final_reply.bytes.size(), kMessageHeadSize);
  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"MLBOXFIL.005"}));  // no staging left
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.005"), content);
}

TEST_F(FileServiceTest, MailsOfEverySizeArePublishedWhole) {
  // Whole blocks end with a block of no data, which publishes all the same.
  const size_t sizes[] = {7, 8, 1023, 1024, 2048, 3000};
  int number = 0;
  for (size_t size : sizes) {
    const std::string name = MailFileName(number++);
    const Bytes content = Pattern(size, uint8_t(size));
    const size_t final_offset = FinalOffset(content);
    if (final_offset > 0) {
      SendBlocks("PC01", name, content, 0, final_offset - kBlockSize);
      EXPECT_FALSE(fs::exists(mailbox_ / name)) << size;
    }
    SendBlocks("PC01", name, content, final_offset, final_offset);
    EXPECT_EQ(ReadFileBytes(mailbox_ / name), content) << size;
  }
  EXPECT_EQ(Entries(mailbox_).size(), std::size(sizes));
}

// The mailbox is looked at as an upload begins and as it is published, not
// for each block between: the blocks go on through the staging file's own
// descriptor while the mailbox's path names nothing, and only the final
// block, which must find the mailbox, decides whether the mail is whole.
TEST_F(FileServiceTest, TheMailboxIsLookedAtAsAnUploadBeginsAndIsPublishedNotForEachBlock) {
  const Bytes content = Pattern(3 * kBlockSize + 10, 5);
  SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
  fs::rename(mailbox_, root_ / "away");
  SendBlocks("PC01", "MLBOXFIL.000", content, kBlockSize, 2 * kBlockSize);
  const Bytes last(content.begin() + 3 * kBlockSize, content.end());
  const Reply refused = Write("PC01", "MLBOXFIL.000", 3 * kBlockSize, last);
  EXPECT_EQ(refused.status, kServiceWriteError);
  fs::rename(root_ / "away", mailbox_);
  // The sender's repeat of the final block, once the mailbox is back.
  SendBlocks("PC01", "MLBOXFIL.000", content, 3 * kBlockSize, 3 * kBlockSize);
  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"MLBOXFIL.000"}));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
}

// A block that does not end its upload is answered first; the following
// blocks of the upload join it, and WritePending writes them once they
// fill 16 KiB, or whatever the service is asked next does (a listing
// shows them written); the final block is written, synced and published
// before its answer.
TEST_F(FileServiceTest, AnAnswerMayGoOutBeforeItsBlockIsWritten) {
  constexpr size_t kBatch = 16;
  const Bytes content = Pattern((kBatch + 2) * kBlockSize + 10, 6);
  const fs::path staging = mailbox_ / StagingFileName("PC01", "MLBOXFIL.000");
  auto block = [&](size_t i) {
    const size_t end = std::min(content.size(), (i + 1) * kBlockSize);
    return Answer("PC01", "MLBOXFIL.000", uint32_t(i * kBlockSize),
                  Bytes(content.begin() + i * kBlockSize, content.begin() + end));
  };
  for (size_t i = 0; i < kBatch; ++i) {
    ASSERT_EQ(block(i).status, 0) << i;
    EXPECT_EQ(fs::file_size(staging), 0u) << i;
    service_->WritePending();
    EXPECT_EQ(fs::file_size(staging), i + 1 == kBatch ? kBatch * kBlockSize : 0u) << i;
  }
  // Left pending, and the next request comes: the listing shows it written.
  ASSERT_EQ(block(kBatch).status, 0);
  service_->WritePending();
  ASSERT_EQ(block(kBatch + 1).status, 0);
  EXPECT_EQ(fs::file_size(staging), kBatch * kBlockSize);
  const Reply listed = List(0);
  ASSERT_EQ(listed.count, kListEntrySize);
  EXPECT_EQ(MailboxEntryFileSize(&listed.bytes[kMsgDataOffset]), (kBatch + 2) * kBlockSize);
  EXPECT_EQ(fs::file_size(staging), (kBatch + 2) * kBlockSize);
  const Reply final_reply = block(kBatch + 2);
  EXPECT_EQ(final_reply.status, 0);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
  EXPECT_FALSE(fs::exists(staging));
}

// Pending bytes of one upload are written before another's block, a repeat
// of a block already answered, or a sweep: every upload stays whole and a
// repeat is told from a different block by what is staged.
TEST_F(FileServiceTest, PendingBlocksAreWrittenBeforeAnotherUploadsBlockARepeatOrASweep) {
  const Bytes first = Pattern(3 * kBlockSize + 5, 1), second = Pattern(2 * kBlockSize + 9, 2);
  const fs::path first_staging = mailbox_ / StagingFileName("PC01", "MLBOXFIL.001");
  auto part = [](const Bytes& content, size_t i) {
    return Bytes(content.begin() + i * kBlockSize, content.begin() + std::min(content.size(), (i + 1) * kBlockSize));
  };
  ASSERT_EQ(Answer("PC01", "MLBOXFIL.001", 0, part(first, 0)).status, 0);
  service_->WritePending();
  ASSERT_EQ(Answer("PC02", "MLBOXFIL.002", 0, part(second, 0)).status, 0);
  EXPECT_EQ(fs::file_size(first_staging), kBlockSize);
  service_->WritePending();
  ASSERT_EQ(Answer("PC01", "MLBOXFIL.001", kBlockSize, part(first, 1)).status, 0);
  service_->WritePending();
  // The answer to block 1 was lost: its repeat is taken, a different block
  // at its place is refused.
  ASSERT_EQ(Answer("PC01", "MLBOXFIL.001", kBlockSize, part(first, 1)).status, 0);
  EXPECT_EQ(fs::file_size(first_staging), 2 * kBlockSize);
  EXPECT_EQ(Answer("PC01", "MLBOXFIL.001", kBlockSize, part(second, 1)).status, kServiceWriteError);
  ASSERT_EQ(Answer("PC01", "MLBOXFIL.001", 2 * kBlockSize, part(first, 2)).status, 0);
  service_->WritePending();
  service_->Sweep();
  EXPECT_EQ(fs::file_size(first_staging), 3 * kBlockSize);
  for (size_t i = 1; i <= 2; ++i) ASSERT_EQ(Answer("PC02", "MLBOXFIL.002", uint32_t(i * kBlockSize), part(second, i)).status, 0);
  ASSERT_EQ(Answer("PC01", "MLBOXFIL.001", 3 * kBlockSize, part(first, 3)).status, 0);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), first);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.002"), second);
}

// A write that fails after its answer went out (here the file size limit
// of the process, as a disk that fills up would) ends the upload: its final
// block is refused, nothing is published and no staging is left.
TEST_F(FileServiceTest, AWriteThatFailsAfterItsAnswerFailsTheMail) {
  const Bytes content = Pattern(3 * kBlockSize + 10, 7);
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 2 * kBlockSize;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<int16_t> statuses;
  for (size_t offset = 0; offset <= 3 * kBlockSize; offset += kBlockSize) {
    const size_t size = std::min<size_t>(kBlockSize, content.size() - offset);
    statuses.push_back(
        Answer("PC01", "MLBOXFIL.000", uint32_t(offset), Bytes(content.begin() + offset, content.begin() + offset + size))
            .status);
    service_->WritePending();
  }
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  // The third block's answer went out before its write failed.
  EXPECT_EQ(statuses, (std::vector<int16_t>{0, 0, 0, kServiceWriteError}));
  EXPECT_TRUE(Entries(mailbox_).empty());
}

// A mail is its 7-byte header and its text: a file that ends before the
// header is whole is answered with the write error and never published,
// and an upload under way under the same name is not touched by it.
TEST_F(FileServiceTest, AFileShorterThanAMailHeaderIsNotPublished) {
  std::vector<std::pair<std::string, uint64_t>> refused;
  settings_.on_refused = [&](const std::string& station, const std::string& name, MailRefusal why, uint64_t size) {
    EXPECT_EQ(why, MailRefusal::kShorterThanHeader);
    refused.emplace_back(station + " " + name, size);
  };
  Start();
  for (size_t size = 0; size < kMailHeaderSize; ++size) {
    SCOPED_TRACE(size);
    for (int repeat = 0; repeat < 2; ++repeat) {
      const Reply reply = Write("PC01", "MLBOXFIL.000", 0, Pattern(size, uint8_t(size)));
      EXPECT_EQ(reply.status, kServiceWriteError);
      EXPECT_EQ(reply.count, 0);
    }
    EXPECT_TRUE(Entries(mailbox_).empty());
  }
  EXPECT_EQ(refused.size(), 2 * kMailHeaderSize);
  EXPECT_EQ(refused.back(), (std::pair<std::string, uint64_t>{"PC01 MLBOXFIL.000", kMailHeaderSize - 1}));

  const Bytes content = Pattern(kBlockSize + 20, 1);
  SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 0, Pattern(5, 2)).status, kServiceWriteError);
  SendBlocks("PC01", "MLBOXFIL.000", content, kBlockSize, kBlockSize);
  Upload("PC01", "MLBOXFIL.001", Pattern(kMailHeaderSize, 3));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), Pattern(kMailHeaderSize, 3));
  EXPECT_EQ(Entries(mailbox_).size(), 2u);
}

TEST_F(FileServiceTest, RepeatedBlockIsAcknowledgedWithoutBeingWrittenAgain) {
  const Bytes content = Pattern(2 * kBlockSize + 100, 21);
  const Bytes first(content.begin(), content.begin() + kBlockSize);
  SendBlocks("PC01", "MLBOXFIL.001", content, 0, kBlockSize);
  // A late copy of the first block, after the second: writing it again
  // would cut the second off.
  const Reply repeat = Write("PC01", "MLBOXFIL.001", 0, first);
  EXPECT_EQ(repeat.status, 0);
  EXPECT_EQ(repeat.count, kBlockSize);
  SendBlocks("PC01", "MLBOXFIL.001", content, 2 * kBlockSize, 2 * kBlockSize);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), content);
}

TEST_F(FileServiceTest, RepeatedFinalBlockAfterPublishingPublishesNothingMore) {
  const Bytes one_block = Pattern(300, 1);
  const Bytes two_blocks = Pattern(kBlockSize + 40, 2);
  Upload("PC01", "MLBOXFIL.000", one_block);
  Upload("PC01", "MLBOXFIL.001", two_blocks);
  for (int repeat = 0; repeat < 2; ++repeat) {
    SendBlocks("PC01", "MLBOXFIL.000", one_block, 0, 0);
    SendBlocks("PC01", "MLBOXFIL.001", two_blocks, kBlockSize, kBlockSize);
  }
  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001"}));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), one_block);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), two_blocks);

  // A different mail to the same name later is a new upload.
  fs::remove(mailbox_ / "MLBOXFIL.000");
  const Bytes next = Pattern(300, 3);
  Upload("PC01", "MLBOXFIL.000", next);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), next);
}

// Copies of an upload's blocks that come after its mail was published (a
// datagram doubled and delayed): the first block must not begin a new
// upload that a late copy of the final block would then publish again.
TEST_F(FileServiceTest, LateCopiesOfThePublishedUploadsBlocksPublishNothingMore) {
  const Bytes content = Pattern(2 * kBlockSize + 30, 4);
  Upload("PC01", "MLBOXFIL.000", content);
  for (size_t offset : {size_t(0), size_t(kBlockSize), size_t(0), size_t(2 * kBlockSize)}) {
    SCOPED_TRACE(offset);
    const size_t size = std::min<size_t>(kBlockSize, content.size() - offset);
    const Reply reply = Write("PC01", "MLBOXFIL.000", uint32_t(offset),
                              Bytes(content.begin() + offset, content.begin() + offset + size));
    // A middle block may be refused or taken; it changes nothing either way.
    if (offset != kBlockSize) {
      EXPECT_EQ(reply.status, 0);
    }
  }
  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"MLBOXFIL.000"}));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
}

// The daemon restarted between publishing a mail and the sender hearing of
// it: the sender's repeat of the final block (or a late copy of the first)
// is acknowledged and publishes nothing more.
TEST_F(FileServiceTest, RepeatsOfAPublishedUploadAfterARestartPublishNothingMore) {
  struct Case {
    const char* label;
    size_t size;
    size_t repeated_offset;
  };
  int number = 0;
  for (const Case& c : {Case{"one block, the final again", 300, 0}, Case{"two blocks, the final again", 1500, 1024},
                        Case{"whole blocks, the empty final again", 2048, 2048},
                        Case{"two blocks, the first again", 1500, 0}}) {
    SCOPED_TRACE(c.label);
    const std::string name = MailFileName(number++);
    const Bytes content = Pattern(c.size, uint8_t(number));
    Upload("PC01", name, content);
    Start();
    const size_t size = std::min<size_t>(kBlockSize, content.size() - c.repeated_offset);
    const Reply reply = Write("PC01", name, uint32_t(c.repeated_offset),
                              Bytes(content.begin() + c.repeated_offset, content.begin() + c.repeated_offset + size));
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.count, size);
    EXPECT_EQ(Entries(mailbox_).size(), size_t(number));
    EXPECT_TRUE(ReadFileBytes(mailbox_ / name) == content);
  }
}

// What is not a repeat after a restart: the same bytes to a mail published
// longer ago than the staging age, or other bytes.  They begin a new
// upload, which publishes under the lowest free number.
TEST_F(FileServiceTest, AfterARestartOnlyARecentMailOfTheSameBytesMakesARepeat) {
  const Bytes content = Pattern(300, 9);
  Upload("PC01", "MLBOXFIL.000", content);
  Start();
  const Bytes other = Pattern(300, 10);
  SendBlocks("PC01", "MLBOXFIL.000", other, 0, 0);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), other);

  PassStagingAge();
  Start();
  SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.002"), content);
  EXPECT_EQ(Entries(mailbox_).size(), 3u);
}

// A repeat of a published upload is told from a new mail that carries the
// same bytes by the sender's listing: a station's next mail is always
// chosen by a listing, and once the station has listed the mailbox with the
// mail's name free (the recipient deleted the mail), the same bytes under
// that name are a new mail.  A listing that still shows the name keeps the
// repeat a repeat.
TEST_F(FileServiceTest, TheSameBytesAfterAListingThatShowsTheNameFreeAreANewMail) {
  for (const size_t size : {size_t(300), size_t(2 * kBlockSize + 30)}) {
    SCOPED_TRACE(size);
    const Bytes content = Pattern(size, uint8_t(size));
    Upload("PC01", "MLBOXFIL.000", content);
    // The sender's repeat of the final block, and a late copy of the first,
    // after a listing that still shows the mail.
    ASSERT_EQ(List(0).EntryNames(), (std::vector<std::string>{"MLBOXFIL.000"}));
    SendBlocks("PC01", "MLBOXFIL.000", content, FinalOffset(content), FinalOffset(content));
    SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
    EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000"}));

    fs::remove(mailbox_ / "MLBOXFIL.000");
    // Another station's listing says nothing of PC01's next mail.
    ASSERT_TRUE(Send("PC03", Message(kCommandListDirectory, kListBatchEntries, 0, InMailbox("MLBOXFIL.*"),
                                     kListAttributeMask))
                    .EntryNames()
                    .empty());
    EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 0, Bytes(content.begin(), content.begin() + std::min(size, size_t(kBlockSize))))
                  .status,
              0);
    EXPECT_TRUE(Mails().empty()) << "a late copy of the first block began nothing";
    ASSERT_TRUE(List(0).EntryNames().empty());
    Upload("PC01", "MLBOXFIL.000", content);
    EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000"}));
    EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
    fs::remove(mailbox_ / "MLBOXFIL.000");
  }
}

// A station's upload published under another number than it asked for
// (another station's mail took that one first) stays that station's mail
// while the published mail exists: a listing that shows the asked-for name
// free (the other mail deleted) does not make the sender's repeat of the
// final block a second copy.
TEST_F(FileServiceTest, ARepeatOfAnUploadPublishedUnderAnotherNumberIsNoNewMailWhileThatMailExists) {
  for (const size_t size : {size_t(300), size_t(2 * kBlockSize + 30)}) {
    SCOPED_TRACE(size);
    Upload("PC03", "MLBOXFIL.000", Pattern(300, uint8_t(size)));
    const Bytes content = Pattern(size, 2);
    Upload("PC01", "MLBOXFIL.000", content);
    ASSERT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001"}));
    fs::remove(mailbox_ / "MLBOXFIL.000");
    ASSERT_EQ(List(0).EntryNames(), (std::vector<std::string>{"MLBOXFIL.001"}));
    SendBlocks("PC01", "MLBOXFIL.000", content, FinalOffset(content), FinalOffset(content));
    SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
    EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.001"})) << "published twice";
    EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), content);
    // Once the mail is gone too, the same bytes are a new mail.
    fs::remove(mailbox_ / "MLBOXFIL.001");
    ASSERT_TRUE(List(0).EntryNames().empty());
    Upload("PC01", "MLBOXFIL.000", content);
    EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000"}));
    EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
    fs::remove(mailbox_ / "MLBOXFIL.000");
  }
}

size_t OpenDescriptors() {
  return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(FileServiceTest, ManyUploadsAtOnceHoldABoundedNumberOfFilesAndAllArriveWhole) {
  constexpr int kUploads = 100;
  settings_.max_uploads_per_station = settings_.max_uploads = kUploads;
  Start();
  auto content = [](int i) { return Pattern(2 * kBlockSize + size_t(i), uint8_t(i)); };
  const size_t before = OpenDescriptors();
  for (size_t offset = 0; offset <= 2 * kBlockSize; offset += kBlockSize) {
    for (int i = 0; i < kUploads; ++i) {
      SendBlocks("PC01", MailFileName(i), content(i), offset, offset);
    }
    EXPECT_LE(OpenDescriptors(), before + 65) << "after the blocks at " << offset;
  }
  for (int i = 0; i < kUploads; ++i) EXPECT_EQ(ReadFileBytes(mailbox_ / MailFileName(i)), content(i)) << i;
  EXPECT_EQ(Entries(mailbox_).size(), size_t(kUploads));
}

TEST_F(FileServiceTest, NameTakenMeanwhileGoesToTheLowestFreeNumber) {
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(7, 0));
  WriteWholeFile(mailbox_ / "MLBOXFIL.003", Pattern(7, 3));
  const Bytes content = Pattern(kBlockSize + 10, 4);
  SendBlocks("PC01", "MLBOXFIL.001", content, 0, 0);
  const Bytes other = Pattern(50, 5);
  WriteWholeFile(mailbox_ / "MLBOXFIL.001", other);  // another writer, meanwhile
  SendBlocks("PC01", "MLBOXFIL.001", content, kBlockSize, kBlockSize);

  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), other);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.002"), content);
  EXPECT_EQ(Entries(mailbox_).size(), 4u);
}

// Two programs of one station list the mailbox before either has staged a
// block: each listing holds the number it leaves lowest for its program, so
// the other program's listing finds it taken and the two choose two
// numbers.  A program's own repeated listing, another station's listings
// and the program's upload are not held up by it; a hold that no upload
// follows ends after the hold time.
TEST_F(FileServiceTest, TwoProgramsOfAStationThatListAtOnceChooseTwoNumbers) {
  using Names = std::vector<std::string>;
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(10, 0));
  AgeDirectoryStamp(mailbox_);
  EXPECT_EQ(ListFor("PC01", 1).EntryNames(), Names{"MLBOXFIL.000"});          // chooses 001
  EXPECT_EQ(ListFor("PC01", 2).EntryNames(), (Names{"MLBOXFIL.000", "MLBOXFIL.001"}));  // chooses 002
  EXPECT_EQ(ListFor("PC01", 1).EntryNames(), (Names{"MLBOXFIL.000", "MLBOXFIL.002"}));  // 001 again
  EXPECT_EQ(ListFor("PC03", 1).EntryNames(), Names{"MLBOXFIL.000"});
  const Bytes first = Pattern(2 * kBlockSize + 5, 1), second = Pattern(kBlockSize + 5, 2);
  for (const auto& [program, name, content] :
       {std::tuple{1u, "MLBOXFIL.001", &first}, std::tuple{2u, "MLBOXFIL.002", &second}}) {
    for (size_t offset = 0; offset <= FinalOffset(*content); offset += kBlockSize) {
      const size_t size = std::min<size_t>(kBlockSize, content->size() - offset);
      ASSERT_EQ(Answer("PC01", name, uint32_t(offset),
                       Bytes(content->begin() + offset, content->begin() + offset + size), program)
                    .status,
                0);
      service_->WritePending();
    }
  }
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.001"), first);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.002"), second);
  // The uploads took their numbers; a third program's listing holds 003,
  // which ends unused.
  EXPECT_EQ(ListFor("PC01", 3).EntryNames(), (Names{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002"}));
  EXPECT_EQ(ListFor("PC01", 4).EntryNames().size(), 4u);
  now_ += settings_.hold_seconds + 1;
  EXPECT_EQ(ListFor("PC01", 4).EntryNames(), (Names{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002"}));
}

// A station that lists from many programs (a flood from many ports) holds
// a few numbers at most, the newest listings' ones: the numbers withheld
// from its own programs stay few, and among the lowest.
TEST_F(FileServiceTest, AStationHoldsAFewNumbersAtMost) {
  settings_.first_batches_per_station = 100;
  Start();
  for (uint32_t program = 1; program <= 40; ++program) {
    const Reply listed = ListFor("PC01", program);
    ASSERT_EQ(listed.status, 0);
    ASSERT_EQ(listed.count / kListEntrySize, std::min<uint32_t>(program - 1, 8)) << program;
    for (const std::string& name : listed.EntryNames()) EXPECT_LE(MailNumberOf(name), 8) << name;
  }
}

// Each program's listing pages through a view of its own, the other
// program's hold merged in where it lies, so two programs of a station that
// list a large mailbox at once still see every entry once.  A station keeps
// the views of a few programs at once: past that, the oldest is dropped and
// that program's next batch reads the mailbox afresh.
TEST_F(FileServiceTest, EachProgramsListingPagesThroughItsOwnView) {
  using Names = std::vector<std::string>;
  settings_.first_batches_per_station = 100;
  Start();
  for (int i = 1; i <= 50; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(7, 0));
  AgeDirectoryStamp(mailbox_);
  ASSERT_EQ(ListFor("PC01", 1).count, kFullListCount);  // holds 000
  now_ += 1;
  const Reply second_first = ListFor("PC01", 2);
  ASSERT_EQ(second_first.count, kFullListCount);
  EXPECT_EQ(second_first.EntryName(0), "MLBOXFIL.000");  // the first program's hold
  const Names first_rest = ListFor("PC01", 1, 48).EntryNames();
  EXPECT_EQ(first_rest, (Names{"MLBOXFIL.031", "MLBOXFIL.032"}));
  EXPECT_EQ(ListFor("PC01", 2, 48).EntryNames(), (Names{"MLBOXFIL.030", "MLBOXFIL.031", "MLBOXFIL.032"}));

  // Views of eight programs: the first program's is kept.
  fs::remove(mailbox_ / MailFileName(1));
  AgeDirectoryStamp(mailbox_);
  now_ += 1;
  for (uint32_t program = 3; program <= 8; ++program) ASSERT_EQ(ListFor("PC01", program).count, kFullListCount);
  EXPECT_EQ(ListFor("PC01", 1, 48).EntryNames(), first_rest);
  // A ninth: the first program's view, the oldest, gives way, and its next
  // batch comes from the mailbox as it is now.
  ASSERT_EQ(ListFor("PC01", 9).count, kFullListCount);
  EXPECT_NE(ListFor("PC01", 1, 48).EntryNames(), first_rest);
}

// A program's first batch may come through its station's daemon (its
// session does not know this station's epoch yet: the daemon's port,
// program 0) and the rest from its session socket.  The listing goes on from the
// view it began, and the number it holds is the program's own: its later
// batches and listings do not find it taken, the station's other programs
// do.
TEST_F(FileServiceTest, AListingBegunThroughTheDaemonGoesOnAsTheProgramsOwn) {
  using Names = std::vector<std::string>;
  for (int i = 0; i < 50; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(7, 0));
  AgeDirectoryStamp(mailbox_);
  ASSERT_EQ(ListFor("PC01", 0).count, kFullListCount);  // holds 032
  EXPECT_EQ(ListFor("PC01", 7, 48).EntryNames(), (Names{"MLBOXFIL.030", "MLBOXFIL.031"}));
  now_ += 1;
  EXPECT_EQ(ListFor("PC01", 7, 0).count, kFullListCount);
  EXPECT_EQ(ListFor("PC01", 7, 48).EntryNames(), (Names{"MLBOXFIL.030", "MLBOXFIL.031"}));
  ASSERT_EQ(ListFor("PC01", 8, 0).count, kFullListCount);
  EXPECT_EQ(ListFor("PC01", 8, 48).EntryNames(), (Names{"MLBOXFIL.030", "MLBOXFIL.031", "MLBOXFIL.032"}));
}

TEST_F(FileServiceTest, MailNumberTakenInAnotherSpellingCountsAsTaken) {
  WriteWholeFile(mailbox_ / "MLBOXFIL.00A", Pattern(7, 0));
  Upload("PC01", "MLBOXFIL.00a", Pattern(20, 1));
  EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.00A"}));
}

TEST_F(FileServiceTest, LinksPlantedInTheMailboxAreNeverWrittenThrough) {
  const Bytes secret = Pattern(30, 7);
  WriteWholeFile(outside_ / "target", secret);
  fs::create_symlink(outside_ / "target", mailbox_ / "MLBOXFIL.000");
  fs::create_symlink(outside_ / "created", mailbox_ / "MLBOXFIL.001");  // dangling

  const Bytes first = Pattern(40, 8);
  const Bytes second = Pattern(kBlockSize + 40, 9);
  Upload("PC01", "MLBOXFIL.000", first);
  Upload("PC01", "MLBOXFIL.001", second);

  EXPECT_EQ(Entries(outside_), (std::vector<std::string>{"target"}));
  EXPECT_EQ(ReadFileBytes(outside_ / "target"), secret);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.002"), first);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.003"), second);
  EXPECT_TRUE(fs::is_symlink(mailbox_ / "MLBOXFIL.000"));
}

// Names put at an upload's staging name while the service runs (after it
// took up what it found at its start): the upload makes its staging file
// afresh, never writing through a link nor keeping bytes that lay there.
TEST_F(FileServiceTest, ANameLeftAtAStagingNameIsReplacedByAFreshFile) {
  const Bytes secret = Pattern(30, 7);
  WriteWholeFile(outside_ / "target", secret);
  fs::create_symlink(outside_ / "target", mailbox_ / StagingFileName("PC01", "MLBOXFIL.000"));
  fs::create_symlink(outside_ / "created", mailbox_ / StagingFileName("PC01", "MLBOXFIL.001"));  // dangling
  WriteWholeFile(mailbox_ / StagingFileName("PC01", "MLBOXFIL.002"), Pattern(2 * kBlockSize, 5));

  const Bytes uploads[] = {Pattern(40, 8), Pattern(kBlockSize + 40, 9), Pattern(10, 3)};
  for (int i = 0; i < 3; ++i) Upload("PC01", MailFileName(i), uploads[i]);

  EXPECT_EQ(Entries(outside_), (std::vector<std::string>{"target"}));
  EXPECT_EQ(ReadFileBytes(outside_ / "target"), secret);
  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadFileBytes(mailbox_ / MailFileName(i)), uploads[i]) << i;
}

TEST_F(FileServiceTest, StagingReplacedByALinkIsNotWrittenThrough) {
  const Bytes content = Pattern(kBlockSize + 5, 1);
  SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
  const fs::path staging = mailbox_ / StagingFileName("PC01", "MLBOXFIL.000");
  ASSERT_TRUE(fs::exists(staging));
  WriteWholeFile(outside_ / "target", Pattern(10, 2));
  fs::remove(staging);
  fs::create_symlink(outside_ / "target", staging);

  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", kBlockSize, Pattern(5, 3)).status, kServiceWriteError);
  EXPECT_EQ(ReadFileBytes(outside_ / "target"), Pattern(10, 2));
  EXPECT_TRUE(Mails().empty());
}

// Another program of the mailbox's user keeps moving a file of its own over
// an upload's staging name while the uploads run.  The service moves the
// staging name to the mail name, so what it moves may be that file: an
// upload is answered OK only when the mail it left is its own bytes.
TEST_F(FileServiceTest, AFileMovedOverTheStagingNameIsNeverAnsweredAsTheMail) {
  const fs::path staging = mailbox_ / StagingFileName("PC01", "MLBOXFIL.000");
  const fs::path planted = mailbox_ / "planted";
  const Bytes impostor = Pattern(50, 9);
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    while (!stop.load()) {
      WriteWholeFile(planted, impostor);
      ::rename(planted.c_str(), staging.c_str());
    }
  });
  int answered_ok = 0;
  int wrong = 0;
  for (int i = 0; i < 100; ++i) {
    const Bytes content = Pattern(kBlockSize + 100, uint8_t(i));
    bool ok = Write("PC01", "MLBOXFIL.000", 0, Bytes(content.begin(), content.begin() + kBlockSize)).status == 0 &&
              Write("PC01", "MLBOXFIL.000", kBlockSize, Bytes(content.begin() + kBlockSize, content.end())).status == 0;
    for (const std::string& mail : Mails()) {
      if (ok && ReadFileBytes(mailbox_ / mail) != content) ++wrong;
      fs::remove(mailbox_ / mail);
    }
    if (ok) ++answered_ok;
    now_ += settings_.hold_seconds + 1;  // a refused upload does not hold up the next
  }
  stop = true;
  mover.join();
  EXPECT_EQ(wrong, 0) << "uploads answered OK whose mail held other bytes, of " << answered_ok;
}

TEST_F(FileServiceTest, StationsWritingTheSameNameAtOnceGetTwoMails) {
  const Bytes from_pc01 = Pattern(2 * kBlockSize + 1, 1);
  const Bytes from_pc03 = Pattern(kBlockSize + 700, 2);
  SendBlocks("PC01", "MLBOXFIL.004", from_pc01, 0, 0);
  SendBlocks("PC03", "MLBOXFIL.004", from_pc03, 0, 0);
  SendBlocks("PC01", "MLBOXFIL.004", from_pc01, kBlockSize, kBlockSize);
  SendBlocks("PC03", "MLBOXFIL.004", from_pc03, kBlockSize, kBlockSize);
  SendBlocks("PC01", "MLBOXFIL.004", from_pc01, 2 * kBlockSize, 2 * kBlockSize);

  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.004"}));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), from_pc01);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.004"), from_pc03);
}

TEST_F(FileServiceTest, UploadBegunAfreshUnderTheSameNameLeavesNoStaleTail) {
  const Bytes abandoned = Pattern(3 * kBlockSize + 9, 1);
  SendBlocks("PC01", "MLBOXFIL.000", abandoned, 0, 2 * kBlockSize);
  now_ += settings_.hold_seconds + 1;  // the first upload has fallen silent
  const Bytes fresh = Pattern(kBlockSize + 9, 2);
  Upload("PC01", "MLBOXFIL.000", fresh);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), fresh);
  EXPECT_EQ(Entries(mailbox_).size(), 1u);
}

TEST_F(FileServiceTest, BlockThatDoesNotContinueAnUploadIsRefused) {
  const Bytes content = Pattern(3 * kBlockSize + 3, 1);
  const Bytes second(content.begin() + kBlockSize, content.begin() + 2 * kBlockSize);
  const Bytes third(content.begin() + 2 * kBlockSize, content.begin() + 3 * kBlockSize);
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", kBlockSize, second).status, kServiceWriteError);
  EXPECT_TRUE(Entries(mailbox_).empty());

  SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 2 * kBlockSize, third).status, kServiceWriteError);
  // Another station's first block does not continue this one's upload.
  EXPECT_EQ(Write("PC03", "MLBOXFIL.000", kBlockSize, second).status, kServiceWriteError);
  SendBlocks("PC01", "MLBOXFIL.000", content, kBlockSize, 3 * kBlockSize);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
}

TEST_F(FileServiceTest, AbandonedUploadIsSweptAfterTheStagingAge) {
  const Bytes content = Pattern(2 * kBlockSize + 3, 1);
  SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
  SendBlocks("PC03", "MLBOXFIL.000", content, 0, 0);
  ASSERT_EQ(Entries(mailbox_).size(), 2u);

  now_ += kAge - 10;
  SendBlocks("PC03", "MLBOXFIL.000", content, kBlockSize, kBlockSize);  // PC03 goes on
  service_->Sweep();
  EXPECT_EQ(Entries(mailbox_).size(), 2u);

  now_ += 20;  // PC01 has been silent for longer than the age, PC03 not
  service_->Sweep();
  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{StagingFileName("PC03", "MLBOXFIL.000")}));
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", kBlockSize, Bytes(content.begin() + kBlockSize, content.begin() + 2048))
                .status,
            kServiceWriteError);
  EXPECT_TRUE(Mails().empty());

  PassStagingAge();  // a request sweeps as well
  EXPECT_EQ(List(0).count, 0);
  EXPECT_TRUE(Entries(mailbox_).empty());
}

TEST_F(FileServiceTest, YoungStagingGoesOnAcrossARestart) {
  const Bytes content = Pattern(2 * kBlockSize + 77, 1);
  SendBlocks("PC01", "MLBOXFIL.000", content, 0, 0);
  now_ += 60;
  Start();
  SendBlocks("PC01", "MLBOXFIL.000", content, kBlockSize, 2 * kBlockSize);
  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"MLBOXFIL.000"}));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), content);
}

TEST_F(FileServiceTest, OldStagingIsRemovedAtStartAndNeverPublished) {
  const Bytes content = Pattern(2 * kBlockSize + 77, 1);
  SendBlocks("PC01", "MLBOXFIL.000", content, 0, kBlockSize);
  // Not a name this service makes; removed all the same.
  WriteWholeFile(mailbox_ / (std::string(kStagingPrefix) + "zz"), Pattern(5, 0));
  PassStagingAge();
  Start();
  EXPECT_TRUE(Entries(mailbox_).empty());
  const Bytes last(content.begin() + 2 * kBlockSize, content.end());
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 2 * kBlockSize, last).status, kServiceWriteError);
  EXPECT_TRUE(Entries(mailbox_).empty());
}

TEST_F(FileServiceTest, FullMailboxRefusesToPublishAndKeepsTheUploadForARepeat) {
  for (int i = 0; i < kMailNumberCount; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Bytes{});
  const Bytes content = Pattern(kBlockSize + 50, 1);
  const Bytes last(content.begin() + kBlockSize, content.end());
  SendBlocks("PC01", "MLBOXFIL.123", content, 0, 0);
  const Reply refused = Write("PC01", "MLBOXFIL.123", kBlockSize, last);
  EXPECT_EQ(refused.status, kServiceWriteError);
  EXPECT_EQ(refused.count, 0);
  EXPECT_TRUE(ReadFileBytes(mailbox_ / "MLBOXFIL.123").empty());

  fs::remove(mailbox_ / "MLBOXFIL.abc");
  EXPECT_EQ(Write("PC01", "MLBOXFIL.123", kBlockSize, last).status, 0);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.abc"), content);
}

TEST_F(FileServiceTest, RequesterWithoutAStationName) {
  const Bytes content = Pattern(100, 1);
  const Bytes message = Message(kCommandWriteBlock, 100, 0, InMailbox("MLBOXFIL.00f"), kOpenFlags, content);
  uint8_t reply[kMessageHeadSize];
  ASSERT_EQ(service_->Handle(message.data(), message.size(), reply, sizeof reply), kMessageHeadSize);
  EXPECT_EQ(GetWord(reply + kMsgStatusOffset), 0);
  EXPECT_EQ(GetWord(reply + kMsgCountOffset), 100);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.00f"), content);
}

TEST_F(FileServiceTest, MoveNeverReplacesAnExistingName) {
  WriteWholeFile(mailbox_ / "staged", Pattern(20, 1));
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(20, 2));
  fs::create_symlink(outside_ / "nowhere", mailbox_ / "MLBOXFIL.001");
  const int directory = open(mailbox_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  EXPECT_EQ(MoveWithoutReplacing(directory, "staged", "MLBOXFIL.000"), EEXIST);
  EXPECT_EQ(MoveWithoutReplacing(directory, "staged", "MLBOXFIL.001"), EEXIST);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), Pattern(20, 2));
  EXPECT_EQ(MoveWithoutReplacing(directory, "staged", "MLBOXFIL.002"), 0);
  close(directory);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.002"), Pattern(20, 1));
  EXPECT_FALSE(fs::exists(mailbox_ / "staged"));
  EXPECT_TRUE(Entries(outside_).empty());
}

// ---- Refused requests -------------------------------------------------------

TEST_F(FileServiceTest, MalformedRequestsAreRefusedAndChangeNothing) {
  const std::string name = InMailbox("MLBOXFIL.001");
  Bytes short_message = Message(kCommandWriteBlock, 0, 0, name, kOpenFlags);
  short_message.resize(kMessageHeadSize - 1);
  Bytes short_data = Message(kCommandWriteBlock, 100, 0, name, kOpenFlags, Pattern(50, 1));
  Bytes from_end = Message(kCommandWriteBlock, 10, 0, name, kOpenFlags, Pattern(10, 1));
  PutWord(&from_end[kMsgOriginOffset], 2);  // from the end
  const Bytes cases[] = {
      short_message,
      Bytes{},
      Message(0, 10, 0, name, kOpenFlags, Pattern(10, 1)),
      Message(4, 10, 0, name, kOpenFlags, Pattern(10, 1)),
      Message(kCommandWriteBlock, kBlockSize + 1, 0, name, kOpenFlags, Pattern(kBlockSize + 1, 1)),
      short_data,
      from_end,
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Reply reply = Send("PC01", cases[i]);
    EXPECT_EQ(reply.status, kServiceRefused) << "case " << i;
    EXPECT_EQ(reply.count, 0) << "case " << i;
    EXPECT_EQ(reply.bytes.size(), kMessageHeadSize) << "case " << i;
  }
  EXPECT_TRUE(Entries(mailbox_).empty());
}

TEST_F(FileServiceTest, NamesOutsideTheMailboxOrNotMailNamesAreRefused) {
  fs::create_directory_symlink(outside_, mailbox_ / "linkdir");
  const std::string mailbox = mailbox_.string();
  const std::string field_of_66(kMsgNameSize, 'x');
  std::string long_name = mailbox + "/" + std::string(kMsgNameSize, '.');
  long_name.resize(kMsgNameSize);  // fills the field: no NUL
  const std::string nul_then_mailbox = outside_.string() + "\\MLBOXFIL.001" + std::string(1, '\0') + mailbox;

  const std::string write_names[] = {
      mailbox + "\\..\\outside\\MLBOXFIL.001",
      mailbox + "\\..\\MLBOXFIL.001",
      mailbox + "\\..",
      mailbox + "\\.",
      mailbox + "\\",
      outside_.string() + "\\MLBOXFIL.001",
      outside_.string() + "/MLBOXFIL.001",
      sibling_.string() + "\\MLBOXFIL.001",
      mailbox + "\\linkdir\\MLBOXFIL.001",
      mailbox + "\\MLBOXFIL.001\\MLBOXFIL.002",
      long_name,
      field_of_66,
      std::string("MLBOXFIL.001\0../x", 17),
      nul_then_mailbox,
      "pc02\\MLBOXFIL.001",
      "",
      mailbox + "\\MAILMANG.BIN",
      mailbox + "\\MLBOXFIL.1234",
      mailbox + "\\MLBOXFIL.xyz",
      mailbox + "\\MLBOXFIL.",
      mailbox + "\\MLBOXFIL",
      mailbox + "\\MLBOXFIL.*",
      mailbox + "\\" + StagingFileName("PC01", "MLBOXFIL.001"),
  };
  for (const std::string& name : write_names) {
    const Reply reply = Send("PC01", Message(kCommandWriteBlock, 9, 0, name, kOpenFlags, Pattern(9, 1)));
    EXPECT_EQ(reply.status, kServiceRefused) << name;
    EXPECT_EQ(reply.count, 0) << name;
  }

  WriteWholeFile(sibling_ / "MLBOXFIL.000", Pattern(7, 0));
  const std::string list_names[] = {
      sibling_.string() + "\\MLBOXFIL.*",
      mailbox + "\\linkdir\\..\\pc02x\\MLBOXFIL.*",
      mailbox + "\\*.*",
      mailbox + "\\MLBOXFIL.0*",
      mailbox + "\\MAILMANG.BIN",
      mailbox + "\\..\\pc02x\\MLBOXFIL.*",
  };
  for (const std::string& name : list_names) {
    const Reply reply = Send("PC01", Message(kCommandListDirectory, 48, 0, name, kListAttributeMask));
    EXPECT_NE(reply.status, 0) << name;
    EXPECT_EQ(reply.count, 0) << name;
    EXPECT_EQ(reply.bytes.size(), kMessageHeadSize) << name;
  }

  EXPECT_EQ(Entries(mailbox_), (std::vector<std::string>{"linkdir"}));
  EXPECT_TRUE(Entries(outside_).empty());
  EXPECT_EQ(Entries(sibling_), (std::vector<std::string>{"MLBOXFIL.000"}));
}

TEST_F(FileServiceTest, MailboxReachedThroughOtherSpellingsIsServed) {
  // The 65-character limit holds the NUL as the field's 66th byte.
  std::string padded = mailbox_.string();
  const size_t tail = std::strlen("\\MLBOXFIL.003");
  while (padded.size() + tail + 2 <= kMsgNameSize - 1) padded += "/.";
  if (padded.size() + tail < kMsgNameSize - 1) padded += "/";
  padded += "\\MLBOXFIL.003";
  ASSERT_EQ(padded.size(), kMsgNameSize - 1);

  fs::create_directory_symlink(mailbox_, root_ / "lan");
  const std::string names[] = {
      mailbox_.string() + "/MLBOXFIL.000",
      (root_ / "lan").string() + "\\MLBOXFIL.001",  // through a link to the mailbox
      (root_ / "pc02x" / ".." / "pc02").string() + "\\mlboxfil.2",
      padded,
  };
  for (const std::string& name : names) {
    const Reply reply = Send("PC01", Message(kCommandWriteBlock, 9, 0, name, kOpenFlags, Pattern(9, 1)));
    EXPECT_EQ(reply.status, 0) << name;
  }
  EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.003", "mlboxfil.2"}));
  EXPECT_EQ(Send("PC01", Message(kCommandListDirectory, 48, 0, (root_ / "lan").string() + "\\mlboxfil.*",
                                 kListAttributeMask))
                .count,
            4 * kListEntrySize);
}

TEST_F(FileServiceTest, MissingMailboxAnswersWithAnError) {
  fs::remove_all(mailbox_);
  EXPECT_EQ(List(0).status, kServiceReadError);
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 0, Pattern(9, 1)).status, kServiceWriteError);
  EXPECT_FALSE(fs::exists(mailbox_));
}

// ---- Names ------------------------------------------------------------------

TEST(MailNameTest, WhatAWriteAndAListingAccept) {
  struct Case {
    const char* name;
    bool writable;  // IsMailFileName
    bool matched;   // MatchesMailPattern
  };
  const Case cases[] = {
      {"MLBOXFIL.00a", true, true},  {"MLBOXFIL.FFF", true, true}, {"mlboxfil.7", true, true},
      {"MLBOXFIL.1234", false, false}, {"MLBOXFIL.xyz", false, true}, {"MLBOXFIL.", false, false},
      {"MLBOXFIL", false, true},     {"MLBOXFIL.a.b", false, false}, {"MLBOXFI.001", false, false},
      {"MAILMANG.BIN", false, false}, {"MLBOXFIL.0 1", false, false}, {"MLBOXFIL.-1", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsMailFileName(c.name), c.writable) << c.name;
    EXPECT_EQ(MatchesMailPattern(c.name), c.matched) << c.name;
  }
  EXPECT_TRUE(IsMailPattern("MLBOXFIL.*"));
  EXPECT_TRUE(IsMailPattern("mlboxfil.*"));
  EXPECT_FALSE(IsMailPattern("MLBOXFIL.*x"));
  EXPECT_FALSE(IsMailPattern("*.*"));
}

// A listing's test of a name agrees with the directory search's matching,
// for mail names and for names one byte away from one.
TEST(MailNameTest, ListingMatchesAsTheDirectorySearch) {
  static const char kBytes[] = "09afAFgG .*?~\x83\xe5/";
  const std::string bytes = std::string(kBytes, sizeof kBytes - 1) + std::string(1, '\0');
  for (const char* prefix : {"MLBOXFIL.", "mlboxFIL.", "MLBOXFIL_", "MLBOXFI.."}) {
    for (char a : bytes) {
      for (char b : {'0', 'c', 'G', '.', '*'}) {
        for (char c : bytes) {
          const std::string name = std::string(prefix) + a + b + c;
          const std::string text(name.c_str());
          const bool dos = FitsDosName(text.c_str()) && MatchesDosPattern("MLBOXFIL.*", text.c_str());
          EXPECT_EQ(MatchesMailPattern(name), dos) << name;
        }
      }
    }
  }
}

TEST(MailNameTest, NumbersAsTheClientReadsThem) {
  struct Case {
    const char* name;
    int number;
  };
  const Case cases[] = {
      {"MLBOXFIL.ABC", 0xABC}, {"MLBOXFIL.1", 1}, {"MLBOXFIL.XYZ", -1}, {"MLBOXFIL", -1},
      {"MLBOXFIL.1G", 1},      {"MLBOXFIL.00a.bak", 0x00A}, {"MLBOXFIL.fff1", 0xFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(MailNumberOf(c.name), c.number) << c.name;
  EXPECT_EQ(MailFileName(10), "MLBOXFIL.00a");
}

TEST(StagingNameTest, KeyComesBackAndNoMailSearchMatchesIt) {
  const std::pair<std::string, std::string> keys[] = {
      {"PC01", "MLBOXFIL.00a"}, {"", "MLBOXFIL.FFF"}, {std::string("\x83\x81-x", 4), "mlboxfil.1"}};
  for (const auto& [station, name] : keys) {
    const std::string file_name = StagingFileName(station, name);
    std::string parsed_station, parsed_name;
    ASSERT_TRUE(ParseStagingFileName(file_name, parsed_station, parsed_name)) << file_name;
    EXPECT_EQ(parsed_station, station);
    EXPECT_EQ(parsed_name, name);
    EXPECT_FALSE(MatchesMailPattern(file_name));
    EXPECT_FALSE(StartsWithMailPrefix(file_name));
  }
  std::string station, name;
  EXPECT_FALSE(ParseStagingFileName("MLBOXFIL.000", station, name));
  EXPECT_FALSE(ParseStagingFileName(".tqstage-zz", station, name));
}


// ---- Two uploads under one station and name ---------------------------------

// A sender as the client is: it sends its block, goes on to the next one
// only when the block is acknowledged, sends it again on an error status,
// and gives up at the 21st failure of one block.
struct Sender {
  std::string station;
  Bytes content;
  size_t offset = 0;
  int failures = 0;
  bool done = false;
  bool failed() const { return failures > 20; }
  bool active() const { return !done && !failed(); }
};

class TwoSendersTest : public FileServiceTest {
 protected:
  void Step(Sender& sender, const std::string& name) {
    if (!sender.active()) return;
    const size_t size = std::min<size_t>(kBlockSize, sender.content.size() - sender.offset);
    const Bytes block(sender.content.begin() + sender.offset, sender.content.begin() + sender.offset + size);
    const Reply reply = Write(sender.station, name, uint32_t(sender.offset), block);
    if (reply.status != 0) {
      ++sender.failures;
      return;
    }
    sender.failures = 0;
    if (size < kBlockSize) sender.done = true;
    else sender.offset += kBlockSize;
  }
};

// Two programs of one station that chose the same number send at once, their
// blocks interleaved one by one.  The blocks after the first carry nothing
// that tells the two apart: the second first block waits until the first
// upload is published, and then both mails arrive, each whole.
TEST_F(TwoSendersTest, InterleavedUploadsOfOneStationAndNameNeverMix) {
  struct Case {
    size_t first_size, second_size;
  };
  for (const Case& c : {Case{3 * kBlockSize + 100, 3 * kBlockSize + 200}, Case{5 * kBlockSize, 700},
                        Case{700, 2 * kBlockSize + 1}, Case{2 * kBlockSize + 9, 6 * kBlockSize + 9}}) {
    SCOPED_TRACE(std::to_string(c.first_size) + " and " + std::to_string(c.second_size));
    for (const auto& entry : fs::directory_iterator(mailbox_)) fs::remove(entry.path());
    Start();
    Sender first{"PC01", Pattern(c.first_size, 1)};
    Sender second{"PC01", Pattern(c.second_size, 2)};
    for (int round = 0; round < 100 && (first.active() || second.active()); ++round) {
      Step(first, "MLBOXFIL.005");
      Step(second, "MLBOXFIL.005");
    }
    EXPECT_TRUE(first.done);
    EXPECT_TRUE(second.done);
    ASSERT_EQ(Mails().size(), 2u);
    EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.005"), first.content);
    EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), second.content);
    EXPECT_EQ(Entries(mailbox_).size(), 2u);  // no staging left
  }
}

TEST_F(TwoSendersTest, ADifferentFirstBlockWaitsWhileTheUploadGoesOnAndBeginsAfreshOnceItFellSilent) {
  const Bytes first = Pattern(4 * kBlockSize + 5, 1);
  const Bytes second = Pattern(2 * kBlockSize + 5, 2);
  SendBlocks("PC01", "MLBOXFIL.000", first, 0, kBlockSize);
  const Bytes second_start(second.begin(), second.begin() + kBlockSize);
  // Nothing staged is written over, neither by the other first block nor
  // by a later block that differs from the staged one.
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 0, second_start).status, kServiceWriteError);
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", kBlockSize, Bytes(second.begin() + kBlockSize,
                                                            second.begin() + 2 * kBlockSize)).status,
            kServiceWriteError);
  now_ += settings_.hold_seconds;
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 0, second_start).status, kServiceWriteError);

  // The first upload falls silent; the second begins afresh, and the first
  // cannot come back into it.
  now_ += 1;
  Upload("PC01", "MLBOXFIL.000", second);
  EXPECT_EQ(Write("PC01", "MLBOXFIL.000", 2 * kBlockSize,
                  Bytes(first.begin() + 2 * kBlockSize, first.begin() + 3 * kBlockSize)).status,
            kServiceWriteError);
  EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000"}));
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), second);
}

// ---- Bounds of the staging --------------------------------------------------

class StagingBoundsTest : public FileServiceTest {
 protected:
  static constexpr uint64_t kMail = 4 * kBlockSize;
  void SetUp() override {
    settings_.max_mail_size = kMail;
    settings_.max_uploads_per_station = 3;
    settings_.max_uploads = 5;
    settings_.staged_mails_per_station = 2;  // 8 KiB
    settings_.staged_mails = 3;              // 12 KiB
    settings_.disk_reserve_bytes = 0;
    FileServiceTest::SetUp();
  }
  // Stages the first blocks bytes of an upload (whole blocks), all acknowledged.
  void Stage(const std::string& station, int number, size_t blocks) {
    SendBlocks(station, MailFileName(number), Pattern(kMail + 1, uint8_t(number)), 0,
               (blocks - 1) * kBlockSize);
  }
  int16_t FirstBlock(const std::string& station, int number) {
    return Write(station, MailFileName(number), 0, Pattern(kBlockSize, uint8_t(number))).status;
  }
  size_t Stagings() const {
    const auto names = Entries(mailbox_);
    return size_t(std::count_if(names.begin(), names.end(), [](const std::string& name) {
      return name.compare(0, kStagingPrefix.size(), kStagingPrefix) == 0;
    }));
  }
};

TEST_F(StagingBoundsTest, AMailOverTheSizeLimitIsRefusedAndLeavesNothing) {
  std::vector<uint64_t> refused;
  settings_.on_refused = [&](const std::string& station, const std::string& name, MailRefusal why, uint64_t size) {
    EXPECT_EQ(station + " " + name, "PC01 MLBOXFIL.001");
    EXPECT_EQ(why, MailRefusal::kOverSizeLimit);
    refused.push_back(size);
  };
  Start();
  const Bytes at_limit = Pattern(kMail, 1);  // four whole blocks and an empty one
  Upload("PC01", "MLBOXFIL.000", at_limit);
  EXPECT_EQ(ReadFileBytes(mailbox_ / "MLBOXFIL.000"), at_limit);

  const Bytes over = Pattern(kMail + 1, 2);
  SendBlocks("PC01", "MLBOXFIL.001", over, 0, kMail - kBlockSize);
  const Bytes last(over.end() - 1, over.end());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Reply refused = Write("PC01", "MLBOXFIL.001", uint32_t(kMail), last);
    EXPECT_EQ(refused.status, kServiceWriteError);
    EXPECT_EQ(refused.count, 0);
  }
  EXPECT_EQ(Mails(), (std::vector<std::string>{"MLBOXFIL.000"}));
  EXPECT_EQ(Stagings(), 0u);
  // Told once, with the bytes it came to: its repeat finds no upload.
  EXPECT_EQ(refused, (std::vector<uint64_t>{kMail + 1}));
}

TEST_F(StagingBoundsTest, UploadsUnderWayAreBoundedPerStationAndInAll) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FirstBlock("PC01", i), 0) << i;
  EXPECT_EQ(FirstBlock("PC01", 3), kServiceWriteError);
  EXPECT_EQ(FirstBlock("PC03", 4), 0);
  EXPECT_EQ(FirstBlock("PC03", 5), 0);
  EXPECT_EQ(FirstBlock("PC05", 6), kServiceWriteError);  // five in all
  EXPECT_EQ(Stagings(), 5u);
  // A published mail makes room again.
  EXPECT_EQ(Write("PC01", MailFileName(0), kBlockSize, Pattern(3, 0)).status, 0);
  EXPECT_EQ(FirstBlock("PC05", 6), 0);
  EXPECT_EQ(Mails().size(), 1u);
}

TEST_F(StagingBoundsTest, StagedBytesAreBoundedPerStationAndInAll) {
  settings_.max_uploads_per_station = settings_.max_uploads = 10;  // not the bound here
  Start();
  Stage("PC01", 0, 4);
  Stage("PC01", 1, 3);
  Stage("PC01", 2, 1);  // the 8 KiB of PC01's share
  EXPECT_EQ(FirstBlock("PC01", 3), kServiceWriteError);
  // A block that would pass the share ends its upload.
  EXPECT_EQ(Write("PC01", MailFileName(1), 3 * kBlockSize, Pattern(kBlockSize, 9)).status, kServiceWriteError);
  EXPECT_EQ(Stagings(), 2u);  // the refused upload's staging is gone
  EXPECT_EQ(Write("PC01", MailFileName(1), 3 * kBlockSize, Pattern(kBlockSize, 9)).status, kServiceWriteError);
  EXPECT_EQ(FirstBlock("PC01", 1), 0);  // 6 KiB of PC01

  Stage("PC03", 4, 4);  // 10 KiB in all
  EXPECT_EQ(FirstBlock("PC05", 6), 0);
  EXPECT_EQ(FirstBlock("PC05", 7), 0);  // the 12 KiB of all
  EXPECT_EQ(FirstBlock("PC07", 8), kServiceWriteError);
  EXPECT_EQ(Stagings(), 6u);
  EXPECT_TRUE(Mails().empty());
}

// Uploads that will never finish (their senders were killed) fill a
// station's share: the station's next upload takes the place of its least
// recently written one once that has been silent for a few seconds, never
// of one that is moving, nor of another station's.  At the share of all, a
// station's upload takes the place of any station's upload silent for
// longer than a sender repeats a block.
TEST_F(StagingBoundsTest, AnUploadAtItsStationsBoundTakesThePlaceOfAStalledOne) {
  settings_.max_uploads = 4;
  Start();
  const int64_t start = now_;
  EXPECT_EQ(FirstBlock("PC03", 9), 0);
  for (int i = 0; i < 3; ++i) {
    now_ = start + i;
    EXPECT_EQ(FirstBlock("PC01", i), 0) << i;
  }
  // PC01 at its bound of 3: none of its uploads is silent long enough yet.
  EXPECT_EQ(FirstBlock("PC01", 3), kServiceWriteError);
  now_ += 1;  // the first is silent for 3 s now, the others for 2 s and 1 s
  EXPECT_EQ(FirstBlock("PC01", 3), 0);
  EXPECT_EQ(Write("PC01", MailFileName(0), kBlockSize, Pattern(3, 0)).status, kServiceWriteError);
  // The second, moving again, is kept; the third gives way.
  EXPECT_EQ(Write("PC01", MailFileName(1), kBlockSize, Pattern(kBlockSize, 1)).status, 0);
  now_ += 2;
  EXPECT_EQ(FirstBlock("PC01", 4), 0);
  EXPECT_EQ(Write("PC01", MailFileName(2), kBlockSize, Pattern(3, 2)).status, kServiceWriteError);
  EXPECT_EQ(Write("PC01", MailFileName(1), 2 * kBlockSize, Pattern(3, 1)).status, 0);
  EXPECT_EQ(Mails(), (std::vector<std::string>{MailFileName(1)}));
  // All four of all are under way (PC03's too); PC05 waits until one of
  // them has been silent for the hold time.
  EXPECT_EQ(FirstBlock("PC01", 5), 0);
  EXPECT_EQ(FirstBlock("PC05", 6), kServiceWriteError);
  now_ = start + settings_.hold_seconds;
  EXPECT_EQ(FirstBlock("PC05", 6), kServiceWriteError);
  now_ += 1;  // PC03's upload has been silent for longer than that
  EXPECT_EQ(FirstBlock("PC05", 6), 0);
  EXPECT_EQ(Write("PC03", MailFileName(9), kBlockSize, Pattern(3, 9)).status, kServiceWriteError);
  EXPECT_EQ(Stagings(), 4u);
}

TEST_F(StagingBoundsTest, AReserveOfFreeDiskIsKept) {
  settings_.disk_reserve_bytes = UINT64_MAX / 2;  // more than any disk holds
  std::vector<std::string> refused;
  settings_.on_refused = [&](const std::string& station, const std::string& name, MailRefusal why, uint64_t size) {
    EXPECT_EQ(why, MailRefusal::kDiskReserve);
    refused.push_back(station + " " + name + " " + std::to_string(size));
  };
  Start();
  EXPECT_EQ(FirstBlock("PC01", 0), kServiceWriteError);
  EXPECT_EQ(Write("PC01", MailFileName(1), 0, Pattern(10, 1)).status, kServiceWriteError);
  EXPECT_TRUE(Entries(mailbox_).empty());
  // Each refusal is told, so that the operator hears why mail stopped.
  EXPECT_EQ(refused, (std::vector<std::string>{"PC01 " + MailFileName(0) + " " + std::to_string(kBlockSize),
                                                "PC01 " + MailFileName(1) + " 10"}));
  settings_.on_refused = nullptr;
  settings_.disk_reserve_bytes = 0;
  Start();
  EXPECT_EQ(FirstBlock("PC01", 0), 0);
}

TEST_F(StagingBoundsTest, StagingsLeftByAnEarlierRunCountAgainstTheBounds) {
  Stage("PC01", 0, 4);
  Stage("PC01", 1, 4);
  Start();
  EXPECT_EQ(FirstBlock("PC01", 2), kServiceWriteError);
  EXPECT_EQ(Stagings(), 2u);
}

// ---- The cost of listings -----------------------------------------------------

TEST_F(FileServiceTest, AListingIsServedFromTheViewKeptWhileTheDirectoryIsUnchanged) {
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(10, 0));
  AgeDirectoryStamp(mailbox_);
  ASSERT_EQ(List(0).EntryNames(), (std::vector<std::string>{"MLBOXFIL.000"}));
  // A mail written over in place changes no name: the kept view is served.
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(500, 0));
  for (int i = 0; i < 3; ++i) {
    const Reply reply = List(0);
    ASSERT_EQ(reply.count, kListEntrySize);
    EXPECT_EQ(GetLong(&reply.bytes[kMsgDataOffset + kEntrySizeOffset]), 10u);
  }
  // A name made in it is seen at once.
  WriteWholeFile(mailbox_ / "MLBOXFIL.001", Pattern(10, 1));
  EXPECT_EQ(List(0).EntryNames(), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001"}));
}

TEST_F(FileServiceTest, ChangesFromOutsideAreReadAgainAtABoundedRate) {
  settings_.rereads_per_station = 1;
  settings_.rereads = 2;
  Start();
  auto list_as = [&](const std::string& station) {
    return Send(station, Message(kCommandListDirectory, kListBatchEntries, 0, InMailbox("MLBOXFIL.*"),
                                 kListAttributeMask))
        .EntryNames();
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(list_as("PC01"), Names{});
  WriteWholeFile(mailbox_ / "MLBOXFIL.000", Pattern(10, 0));
  EXPECT_EQ(list_as("PC01"), Names{"MLBOXFIL.000"});  // PC01's re-read of this second
  WriteWholeFile(mailbox_ / "MLBOXFIL.001", Pattern(10, 1));
  EXPECT_EQ(list_as("PC01"), Names{"MLBOXFIL.000"});  // the kept view
  EXPECT_EQ(list_as("PC03"), (Names{"MLBOXFIL.000", "MLBOXFIL.001"}));
  WriteWholeFile(mailbox_ / "MLBOXFIL.002", Pattern(10, 2));
  EXPECT_EQ(list_as("PC05"), (Names{"MLBOXFIL.000", "MLBOXFIL.001"}));  // two in all this second
  // A mail the service publishes itself is listed at once.
  Upload("PC01", "MLBOXFIL.003", Pattern(10, 3));
  EXPECT_EQ(list_as("PC01"), (Names{"MLBOXFIL.000", "MLBOXFIL.001", "MLBOXFIL.002", "MLBOXFIL.003"}));
  WriteWholeFile(mailbox_ / "MLBOXFIL.004", Pattern(10, 4));
  EXPECT_EQ(list_as("PC01").size(), 4u);
  now_ += 1;
  EXPECT_EQ(list_as("PC01").size(), 5u);
}

TEST_F(FileServiceTest, FirstBatchesOfAStationAreAnsweredAtABoundedRate) {
  settings_.first_batches_per_station = 3;
  Start();
  for (int i = 0; i < 50; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(10, uint8_t(i)));
  const Bytes first = Message(kCommandListDirectory, kListBatchEntries, 0, InMailbox("MLBOXFIL.*"),
                              kListAttributeMask);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send("PC01", first).count, 48 * kListEntrySize) << i;
  // Over the rate: no answer, so the sender asks again after its wait.
  EXPECT_TRUE(Send("PC01", first).bytes.empty());
  EXPECT_EQ(List(48).count, 2 * kListEntrySize);  // later batches go on
  EXPECT_EQ(Send("PC03", first).count, 48 * kListEntrySize);  // another station's own rate
  now_ += 1;
  EXPECT_EQ(Send("PC01", first).count, 48 * kListEntrySize);
}

// A later batch that continues no listing of its station (another mask than
// its listing's, no listing, a view gone) makes a view as a first batch
// does, and counts against the same rate.
TEST_F(FileServiceTest, LaterBatchesThatMakeAViewCountAsFirstBatches) {
  settings_.first_batches_per_station = 3;
  Start();
  for (int i = 0; i < 100; ++i) WriteWholeFile(mailbox_ / MailFileName(i), Pattern(10, uint8_t(i)));
  struct Case {
    const char* what;
    uint32_t position;
    bool listed_before;  // a first batch under kListAttributeMask came first
    int64_t later;       // seconds after that first batch
  } cases[] = {
      {"another mask than its listing's", 48, true, 1},
      {"no listing begun", 48, false, 1},
      {"a position no batch gives", 1, false, 1},
      {"its listing's view gone", 48, true, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    if (c.listed_before) {
      ASSERT_EQ(List(0).count, 48 * kListEntrySize);
    }
    now_ += c.later;  // a second of its own
    // Every request under a mask of its own, as no sender asks: each must
    // make a view.
    const uint16_t masks[] = {0x16, 0x17, 0x36, 0x37, 0x06};
    size_t answered = 0;
    for (uint16_t mask : masks) {
      if (c.listed_before && c.later <= 10 && mask == kListAttributeMask) continue;
      answered += List(c.position, mask).bytes.empty() ? 0 : 1;
    }
    EXPECT_EQ(answered, 3u);
    now_ += 1;
    EXPECT_FALSE(List(c.position, 0x37).bytes.empty());
  }
}

}  // namespace
}  // namespace tq::station
