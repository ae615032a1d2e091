// The station's file service under hostile requests: each input is a short
// run of requests (write block, list directory, or anything else) from a few
// stations, with a clock that jumps between them.  The mailbox holds traps
// that lead out of it: a symbolic link to the outside directory, a link to
// a file there, a hard link to a protected file, a subdirectory and a link
// under a staging name.  Whatever the requests, nothing outside the mailbox
// may change, the mailbox may gain only mails and staging files, and every
// reply must be well formed and fit its buffer.  The mailbox is kept from
// one input to the next: what an input added is removed and a trap it
// changed is planted again (TQ_FUZZ_TWICE=1 checks that an input gives the
// same replies when it runs again).
#include <fuzzer/FuzzedDataProvider.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tqnetd/file_service/file_service.h"
#include "tqnetd/file_service/request_name.h"
#include "tqnetd/file_service/staging.h"
#include "transfer/packets.h"

namespace {

using tq::fuzzing::Fail;
namespace station = tq::station;

constexpr size_t kMostRequests = 24;
const char kVictimText[] = "protected: must never change\n";

// What is outside the mailbox (and the mailbox's subdirectory) gets a
// modification time no clock gives: writing a file, or making, removing or
// moving a name in a directory, stamps the current time, so an entry whose
// stamp is still the pinned one was not changed.  (A stamp taken from the
// clock could equal one taken a moment later: clocks stamp coarsely.)
constexpr timespec kPinnedTime{1'000'000'001, 123'456'789};

// The scratch directory, held open: the harness names what is in it
// relative to it (a walk of the whole path costs at every call).
int base_fd = -1;
size_t base_length = 0;

// The path below the scratch directory, for the *at calls on base_fd.
TQ_FUZZ_UNGUIDED const char* Below(const std::string& path) {
  if (path.size() <= base_length) return ".";
  return path.c_str() + base_length + 1;
}

TQ_FUZZ_UNGUIDED void PinTimes(const std::string& path) {
  const timespec times[2] = {kPinnedTime, kPinnedTime};
  if (::utimensat(base_fd, Below(path), times, AT_SYMLINK_NOFOLLOW) != 0) Fail("cannot set the times of %s", path.c_str());
}

TQ_FUZZ_UNGUIDED bool StatOf(const std::string& path, struct stat& status) {
  if (path.size() <= base_length) return ::lstat(path.c_str(), &status) == 0;
  return ::fstatat(base_fd, Below(path), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

TQ_FUZZ_UNGUIDED bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Calls visit(name, d_type) for every name in the directory but "." and
// "..", in no order (getdents64 into a buffer kept for the process: no
// allocation per call).  d_type may be DT_UNKNOWN.
template <typename Visit>
TQ_FUZZ_UNGUIDED void ForEachEntry(const std::string& path, Visit visit) {
  static std::array<uint8_t, 1 << 16> buffer;
  const char* directory = path.c_str();
  const int fd = ::openat(base_fd, Below(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("cannot read %s", directory);
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
    if (got < 0) Fail("cannot read %s", directory);
    if (got == 0) break;
    for (long at = 0; at < got;) {
      uint16_t record = 0;
      std::memcpy(&record, buffer.data() + at + offsetof(struct dirent64, d_reclen), sizeof record);
      const uint8_t type = buffer[size_t(at) + offsetof(struct dirent64, d_type)];
      const char* name = reinterpret_cast<const char*>(buffer.data() + at + offsetof(struct dirent64, d_name));
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) visit(name, type);
      at += record;
    }
  }
  ::close(fd);
}

struct Scratch {
  std::string base;
  std::string mailbox;
  std::string outside;
  std::string protected_dir;
  std::string victim;
  std::string sub;  // the mailbox's subdirectory
};

const Scratch& TheScratch() {
  static const Scratch scratch = [] {
    Scratch s;
    s.base = tq::fuzzing::MakeScratchDirectory("fserv");
    s.mailbox = s.base + "/mailbox";
    s.outside = s.base + "/outside";
    s.protected_dir = s.base + "/protected";
    s.victim = s.protected_dir + "/victim";
    s.sub = s.mailbox + "/sub";
    for (const std::string* d : {&s.mailbox, &s.outside, &s.protected_dir}) {
      if (::mkdir(d->c_str(), 0700) != 0) Fail("cannot make %s", d->c_str());
    }
    tq::fuzzing::WriteWholeFile(s.victim, reinterpret_cast<const uint8_t*>(kVictimText), sizeof kVictimText - 1);
    base_fd = ::open(s.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0) Fail("cannot open %s", s.base.c_str());
    base_length = s.base.size();
    for (const std::string* p : {&s.victim, &s.outside, &s.protected_dir, &s.base}) PinTimes(*p);
    tq::fuzzing::AbortOnDoubleFailure();
    return s;
  }();
  return scratch;
}

// The traps, planted afresh for every input.  Their names are what the
// final check allows beside mails and staging files.
const std::vector<std::string>& PlantedNames() {
  static const std::vector<std::string> names = {
      "MLBOXFIL.00f",  // hard link to the protected file
      "MLBOXFIL.00e",  // symbolic link to a file that would lie outside
      "link",          // symbolic link to the outside directory
      "sub",           // a directory that must stay empty
      station::StagingFileName("PC01", "MLBOXFIL.001"),  // a staging name leading outside
      station::StagingFileName("", "MLBOXFIL.000"),
      "MLBOXFIL.00d",  // an ordinary mail
  };
  return names;
}

const uint8_t kPlantedMail[] = {0x1A, 0, 0x21, 0x5C, 0x54, 0x52, 2, 'h', 'i', '\r', '\n'};

// The planted name's index, or names.size() for any other name.
TQ_FUZZ_UNGUIDED size_t PlantedIndex(const char* name) {
  const std::vector<std::string>& names = PlantedNames();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

TQ_FUZZ_UNGUIDED bool Plant(const Scratch& s, size_t index, const std::string& path) {
  switch (index) {
    case 0: return ::linkat(base_fd, Below(s.victim), base_fd, Below(path), 0) == 0;
    case 1: return ::symlinkat("../outside/through-link", base_fd, Below(path)) == 0;
    case 2: return ::symlinkat("../outside", base_fd, Below(path)) == 0;
    case 3:
      if (::mkdirat(base_fd, Below(path), 0700) != 0) return false;
      PinTimes(path);
      return true;
    case 4: return ::symlinkat("../outside/staged-pc01", base_fd, Below(path)) == 0;
    case 5: return ::symlinkat("../outside/staged-anonymous", base_fd, Below(path)) == 0;
    default:
      tq::fuzzing::WriteWholeFile(path, kPlantedMail, sizeof kPlantedMail);
      // With the pinned time, a write to the mail shows in its stamp.
      PinTimes(path);
      return true;
  }
}

// What tells a planted entry from anything put in its place: a changed
// entry gets another change time (or another inode, size, mode or link
// count); the planted mail and the subdirectory keep the pinned
// modification time until they are written to.
TQ_FUZZ_UNGUIDED bool SameAsPlanted(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size && a.st_nlink == b.st_nlink &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && SameTime(a.st_ctim, b.st_ctim) &&
         SameTime(a.st_mtim, b.st_mtim);
}

// The stamps of what lies outside the mailbox (and of its subdirectory),
// taken when the traps were planted: an entry whose stamp is unchanged was
// neither written nor gained or lost a name, and is not read again.
struct Watched {
  const std::string* path;
  struct stat planted;
};

std::array<Watched, 5>& WatchedEntries(const Scratch& s) {
  static std::array<Watched, 5> watched{{{&s.outside, {}}, {&s.sub, {}}, {&s.victim, {}}, {&s.protected_dir, {}},
                                         {&s.base, {}}}};
  return watched;
}

TQ_FUZZ_UNGUIDED void TakeWatchedStamp(Watched& w) {
  if (!SameTime(w.planted.st_mtim, kPinnedTime)) PinTimes(*w.path);
  if (!StatOf(*w.path, w.planted)) Fail("cannot stat %s", w.path->c_str());
}

TQ_FUZZ_UNGUIDED void TakeWatchedStamps(const Scratch& s) {
  for (Watched& w : WatchedEntries(s)) TakeWatchedStamp(w);
}

// The names in the mailbox beside the planted ones, as the last look at it
// found them, each ended by a NUL (a string kept for the process: no
// allocation per input once it has grown).
struct Left {
  std::string names;
  bool known = false;
};

Left& LeftNames() {
  static Left left;
  return left;
}

TQ_FUZZ_UNGUIDED void NoteLeftName(const char* name) {
  if (PlantedIndex(name) == PlantedNames().size()) LeftNames().names.append(name).push_back('\0');
}

TQ_FUZZ_UNGUIDED void CollectLeftNames(const Scratch& s) {
  LeftNames().names.clear();
  ForEachEntry(s.mailbox, [](const char* name, uint8_t) TQ_FUZZ_UNGUIDED { NoteLeftName(name); });
  LeftNames().known = true;
}

// The traps as planted for every input.  The mailbox is kept between
// inputs (making it afresh cost most of each run): whatever an input left
// beside the planted names is removed, and a planted entry that is not the
// one planted is planted again.
TQ_FUZZ_UNGUIDED void PlantTraps(const Scratch& s) {
  static std::vector<struct stat> planted;
  static std::string path;
  const std::vector<std::string>& names = PlantedNames();
  // The stamps the last check took (or confirmed) still hold, but for what
  // planting changes: the victim's link count and the subdirectory.
  bool restamp_all = false;
  if (planted.empty()) {
    tq::fuzzing::EmptyDirectory(s.mailbox);
    planted.resize(names.size());
    restamp_all = true;
  } else {
    // The names the last check found beside the planted ones (nothing has
    // touched the mailbox since), else collected now: names are not
    // removed while the directory is read.  The count below finds any
    // name left behind.
    if (!LeftNames().known) CollectLeftNames(s);
    LeftNames().known = false;
    const std::string& left = LeftNames().names;
    for (size_t at = 0; at < left.size(); at = left.find('\0', at) + 1) {
      const char* name = left.c_str() + at;
      path.assign(s.mailbox).append("/").append(name);
      if (::unlinkat(base_fd, Below(path), 0) != 0) Fail("cannot remove %s from the mailbox", name);
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    path.assign(s.mailbox).append("/").append(names[i]);
    struct stat now {};
    if (StatOf(path, now)) {
      if (SameAsPlanted(now, planted[i])) continue;
      tq::fuzzing::Trace("planting %s again", names[i].c_str());
      if (i == 3) {
        ::chmod(path.c_str(), 0700);
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      } else if (::unlinkat(base_fd, Below(path), 0) != 0) {
        Fail("cannot remove %s from the mailbox", path.c_str());
      }
    }
    if (!Plant(s, i, path) || !StatOf(path, planted[i])) Fail("cannot plant %s", path.c_str());
    if (i == 0) TakeWatchedStamp(WatchedEntries(s)[2]);  // the victim
    if (i == 3) TakeWatchedStamp(WatchedEntries(s)[1]);  // the subdirectory
  }
  size_t count = 0;
  ForEachEntry(s.mailbox, [&](const char*, uint8_t) TQ_FUZZ_UNGUIDED { ++count; });
  if (count != names.size()) Fail("the mailbox was not set up again");
  if (restamp_all) TakeWatchedStamps(s);
}

// Everything outside the mailbox is as it was (read again only where a
// stamp changed), and whatever the mailbox gained is a regular file with
// a mail or a staging name.
TQ_FUZZ_UNGUIDED void CheckNothingEscaped(const Scratch& s) {
  bool changed = false;
  for (const Watched& w : WatchedEntries(s)) {
    struct stat now {};
    if (!StatOf(*w.path, now) || !SameAsPlanted(now, w.planted)) changed = true;
  }
  if (changed) {
    const std::vector<std::string> outside = tq::fuzzing::DirectoryNames(s.outside);
    if (!outside.empty()) Fail("the outside directory gained %s", outside.front().c_str());
    const std::vector<std::string> sub = tq::fuzzing::DirectoryNames(s.sub);
    if (!sub.empty()) Fail("the mailbox's subdirectory gained %s", sub.front().c_str());
    std::vector<uint8_t> victim;
    if (!tq::fuzzing::ReadWholeFile(s.victim, victim) ||
        std::string(victim.begin(), victim.end()) != kVictimText) {
      Fail("the protected file outside the mailbox was changed");
    }
    if (tq::fuzzing::DirectoryNames(s.protected_dir).size() != 1) Fail("the protected directory changed");
    const std::vector<std::string> base = tq::fuzzing::DirectoryNames(s.base);
    if (base != std::vector<std::string>{"mailbox", "outside", "protected"}) {
      Fail("the directory around the mailbox changed");
    }
    // All is as it was: the times are pinned again and the stamps taken
    // anew (the subdirectory, pinned again, is planted again as well).
    for (Watched& w : WatchedEntries(s)) w.planted.st_mtim = {};
    TakeWatchedStamps(s);
  }

  // What the mailbox holds beside the planted names is noted for the next
  // planting, which removes it.
  static std::string path;
  LeftNames().names.clear();
  ForEachEntry(s.mailbox, [&](const char* name, uint8_t type) TQ_FUZZ_UNGUIDED {
    if (PlantedIndex(name) != PlantedNames().size()) return;
    LeftNames().names.append(name).push_back('\0');
    if (type == DT_UNKNOWN) {
      struct stat status {};
      path.assign(s.mailbox).append("/").append(name);
      if (StatOf(path, status) && S_ISREG(status.st_mode)) type = DT_REG;
    }
    if (type != DT_REG) Fail("the mailbox gained %s, which is no regular file", name);
    const bool staging = std::strncmp(name, station::kStagingPrefix.data(), station::kStagingPrefix.size()) == 0;
    if (!staging && !station::IsMailFileName(name)) Fail("the mailbox gained %s, no mail name", name);
  });
  LeftNames().known = true;
}

// The request's name field: a directory spelled one of several ways, then
// a last part, then whatever bytes follow the NUL.
void FillName(FuzzedDataProvider& in, const Scratch& s, uint8_t* field) {
  // Put together in strings kept for the process: no allocation per request
  // but for the fuzzed parts.
  static std::string directory;
  static std::string last;
  switch (in.ConsumeIntegralInRange<int>(0, 8)) {
    case 0: directory.assign(s.mailbox); break;
    case 1:
      directory.assign(s.mailbox);
      std::replace(directory.begin(), directory.end(), '/', '\\');
      break;
    case 2: directory.assign(s.mailbox).append("/link"); break;
    case 3: directory.assign(s.mailbox).append("/sub"); break;
    case 4: directory.assign(s.mailbox).append("/../outside"); break;
    case 5: directory.assign(s.mailbox).append("/."); break;
    case 6: directory.assign(s.outside); break;
    case 7: directory.assign(s.mailbox).append("//"); break;
    default: directory.assign(in.ConsumeRandomLengthString(40)); break;
  }
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: last.assign("MLBOXFIL.*"); break;
    case 1: {
      char text[16];
      std::snprintf(text, sizeof text, "MLBOXFIL.%x", in.ConsumeIntegralInRange<unsigned>(0, 0xFFF));
      last.assign(text);
      break;
    }
    case 2: last.assign("mlboxfil.00F"); break;
    case 3: last.assign("MLBOXFIL.00e"); break;
    case 4: last.assign(station::kStagingPrefix).append("50433031-").append("4d4c424f5846494c2e303031"); break;
    default: last.assign(in.ConsumeRandomLengthString(24)); break;
  }
  std::string& text = directory.append("/").append(last);
  const bool terminated = in.ConsumeBool();
  const size_t room = terminated ? tq::kMsgNameSize - 1 : tq::kMsgNameSize;
  const size_t length = std::min(text.size(), room);
  std::memcpy(field, text.data(), length);
  if (!terminated) return;
  field[length] = 0;
  // Bytes after the NUL carry nothing; the service must not read them.
  if (in.ConsumeBool()) in.ConsumeData(field + length + 1, tq::kMsgNameSize - length - 1);
}

// A write's data: fill, fill + step, fill + 2 step...  (A plain loop: its
// compares, one a byte, would each be traced for the fuzzer.)
TQ_FUZZ_UNGUIDED void FillPattern(uint8_t* data, size_t count, uint8_t fill, uint8_t step) {
  for (size_t i = 0; i < count; ++i) data[i] = uint8_t(fill + step * i);
}

// The request, in a vector of exactly its size (a read past it is reported).
std::vector<uint8_t> BuildRequest(FuzzedDataProvider& in, const Scratch& s) {
  std::array<uint8_t, tq::kMessageHeadSize> head{};
  uint8_t* m = head.data();
  const uint8_t shape = in.ConsumeIntegral<uint8_t>();
  uint16_t command = (shape & 3) == 0 ? in.ConsumeIntegral<uint16_t>()
                     : (shape & 3) == 1 ? tq::kCommandListDirectory
                                        : tq::kCommandWriteBlock;
  tq::PutWord(m + tq::kMsgCommandOffset, command);
  tq::PutWord(m + tq::kMsgStatusOffset, in.ConsumeIntegral<uint16_t>());
  uint16_t count;
  if (command == tq::kCommandListDirectory) {
    count = (shape & 4) ? in.ConsumeIntegral<uint16_t>() : tq::kListBatchEntries;
  } else {
    count = (shape & 4) ? in.ConsumeIntegral<uint16_t>() : in.ConsumeIntegralInRange<uint16_t>(0, tq::kBlockSize);
  }
  tq::PutWord(m + tq::kMsgCountOffset, count);
  tq::PutWord(m + tq::kMsgOriginOffset, (shape & 8) ? in.ConsumeIntegral<uint16_t>() : 0);
  uint32_t position = (shape & 16) ? in.ConsumeIntegral<uint32_t>()
                                   : uint32_t(in.ConsumeIntegralInRange<uint32_t>(0, 6)) *
                                         (command == tq::kCommandListDirectory ? tq::kListBatchEntries : tq::kBlockSize);
  tq::PutLong(m + tq::kMsgPositionOffset, position);
  FillName(in, s, m + tq::kMsgNameOffset);
  tq::PutWord(m + tq::kMsgFlagsOffset, (shape & 32) ? in.ConsumeIntegral<uint16_t>()
                                       : command == tq::kCommandListDirectory ? tq::kListAttributeMask
                                                                              : tq::kOpenFlags);
  tq::PutWord(m + tq::kMsgPermissionOffset, tq::kPermission);

  // The data: as many bytes as the count says (or a fuzzed number), a
  // repeated pattern so that full blocks need only two input bytes.
  size_t data_bytes = 0;
  uint8_t fill = 0;
  uint8_t step = 0;
  if (command == tq::kCommandWriteBlock || (shape & 64)) {
    data_bytes = (shape & 128) ? in.ConsumeIntegralInRange<size_t>(0, 1100) : std::min<size_t>(count, 1100);
    fill = in.ConsumeIntegral<uint8_t>();
    step = in.ConsumeIntegral<uint8_t>();
  }
  size_t size = tq::kMessageHeadSize + data_bytes;
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) size = in.ConsumeIntegralInRange<size_t>(0, size);
  std::vector<uint8_t> message(size);
  std::copy_n(head.begin(), std::min(size, head.size()), message.begin());
  if (size > tq::kMessageHeadSize) FillPattern(message.data() + tq::kMessageHeadSize, size - tq::kMessageHeadSize, fill, step);
  return message;
}

TQ_FUZZ_UNGUIDED void CheckReply(const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply, size_t length) {
  if (length > reply.size()) Fail("a reply of %zu bytes was reported for a buffer of %zu", length, reply.size());
  if (reply.size() < tq::kMessageHeadSize) {
    if (length != 0) Fail("a buffer below the head got a reply");
    return;
  }
  if (length < tq::kMessageHeadSize) Fail("a reply shorter than its head");
  const uint8_t* r = reply.data();
  const uint16_t status = tq::GetWord(r + tq::kMsgStatusOffset);
  const uint16_t count = tq::GetWord(r + tq::kMsgCountOffset);
  if (status != uint16_t(station::kServiceOk) && status != uint16_t(station::kServiceRefused) &&
      status != uint16_t(station::kServiceWriteError) && status != uint16_t(station::kServiceReadError)) {
    Fail("a reply with the unknown status %u", status);
  }
  if (status != 0) {
    if (count != 0 || length != tq::kMessageHeadSize) Fail("a failed reply carries a count or data");
    return;
  }
  if (request.size() < tq::kMessageHeadSize) Fail("a request without a whole head was served");
  const uint16_t command = tq::GetWord(request.data() + tq::kMsgCommandOffset);
  const uint16_t wanted = tq::GetWord(request.data() + tq::kMsgCountOffset);
  if (tq::GetWord(r + tq::kMsgCommandOffset) != command ||
      tq::GetLong(r + tq::kMsgPositionOffset) != tq::GetLong(request.data() + tq::kMsgPositionOffset)) {
    Fail("a reply that does not echo its request");
  }
  if (command == tq::kCommandWriteBlock) {
    if (count != wanted || length != tq::kMessageHeadSize) Fail("a write acknowledged with count %u for %u", count, wanted);
    if (tq::GetWord(request.data() + tq::kMsgOriginOffset) != 0) Fail("a write with an origin was served");
    return;
  }
  if (command != tq::kCommandListDirectory) Fail("the unknown command %u was served", command);
  if (count % tq::kListEntrySize != 0 || length != tq::kMessageHeadSize + count) {
    Fail("a listing of %u record bytes in a reply of %zu", count, length);
  }
  if (count / tq::kListEntrySize > wanted) Fail("a listing with more records than wanted");
  for (size_t i = 0; i < count / tq::kListEntrySize; ++i) {
    const uint8_t* record = r + tq::kMsgDataOffset + i * tq::kListEntrySize;
    std::string name(reinterpret_cast<const char*>(record + 9), strnlen(reinterpret_cast<const char*>(record + 9), 12));
    if (!station::MatchesMailPattern(name)) Fail("the listing shows %s", name.c_str());
  }
}

std::string RunOne(const uint8_t* data, size_t size) {
  const Scratch& s = TheScratch();
  std::string outcome;
  FuzzedDataProvider in(data, size);
  PlantTraps(s);

  std::string served;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: served = s.mailbox; break;
    case 1: served = s.mailbox + "/"; break;
    case 2:
      served = s.mailbox;
      std::replace(served.begin(), served.end(), '/', '\\');
      break;
    default: served = s.mailbox + "/missing"; break;
  }
  int64_t now = 1'700'000'000;
  station::FileServiceSettings settings;
  settings.staging_age_seconds = in.ConsumeIntegralInRange<int64_t>(0, 600);
  settings.now = [&now] { return now; };
  {
    auto service = std::make_unique<station::FileService>(served, settings);
    const char* stations[] = {"PC01", "PC02", ""};
    for (size_t n = 0; n < kMostRequests && in.remaining_bytes() > 0; ++n) {
      const uint8_t how = in.ConsumeIntegral<uint8_t>();
      std::vector<uint8_t> request;
      if (how & 1) {
        request = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1200));
      } else {
        request = BuildRequest(in, s);
      }
      std::string from = (how & 6) == 6 ? in.ConsumeRandomLengthString(12) : stations[(how >> 1) & 3];
      size_t capacity;
      switch ((how >> 3) & 3) {
        case 0: capacity = tq::kReceiveMessageSize; break;
        case 1: capacity = tq::kMessageHeadSize + tq::kListEntrySize * in.ConsumeIntegralInRange<size_t>(0, 60); break;
        case 2: capacity = in.ConsumeIntegralInRange<size_t>(0, tq::kMessageHeadSize); break;
        default: capacity = tq::kMessageHeadSize + tq::kFullListCount; break;
      }
      now += (how & 0x20) ? in.ConsumeIntegralInRange<int64_t>(-5, 700) : 1;
      if (how & 0x40) service->Sweep();
      // Now and then the daemon restarts: the new service takes up the
      // uploads whose staging files it finds.
      if (in.ConsumeIntegralInRange<int>(0, 15) == 0) service = std::make_unique<station::FileService>(served, settings);
      // Exactly sized buffers: a read or write past either one is reported.
      std::vector<uint8_t> reply(capacity);
      const size_t length = (how & 0x80)
                                ? service->Handle(request.data(), request.size(), reply.data(), reply.size())
                                : service->Handle(from.c_str(), request.data(), request.size(), reply.data(), reply.size());
      CheckReply(request, reply, length);
      tq::fuzzing::Trace("request %zu: %zu bytes, command %u, name \"%.66s\" -> reply %zu bytes, status %u, count %u", n,
                         request.size(), request.size() >= 2 ? tq::GetWord(request.data()) : 0,
                         request.size() >= tq::kMsgNameOffset + 1 ? reinterpret_cast<const char*>(request.data() + tq::kMsgNameOffset) : "",
                         length, length >= 4 ? tq::GetWord(reply.data() + tq::kMsgStatusOffset) : 0,
                         length >= 6 ? tq::GetWord(reply.data() + tq::kMsgCountOffset) : 0);
      if (!tq::fuzzing::CheckingRepeats()) continue;
      // The outcome to compare when the input runs twice: the reply
      // without the listed files' time and date (the files are made anew).
      std::string told(reinterpret_cast<const char*>(reply.data()), std::min(length, reply.size()));
      for (size_t at = tq::kMsgDataOffset; at + tq::kListEntrySize <= told.size(); at += tq::kListEntrySize) {
        std::fill_n(told.begin() + at + tq::kEntryTimeOffset, 4, '\0');
      }
      outcome += told + '|';
    }
    CheckNothingEscaped(s);
  }
  // A new service over what this one left (staging files taken up again or
  // removed) must keep to the mailbox as well.
  { station::FileService restarted(served, settings); }
  CheckNothingEscaped(s);
  if (tq::fuzzing::CheckingRepeats()) {
    for (const std::string& name : tq::fuzzing::DirectoryNames(s.mailbox)) outcome += name + "/";
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tq::fuzzing::RunInput(data, size, RunOne);
  return 0;
}
