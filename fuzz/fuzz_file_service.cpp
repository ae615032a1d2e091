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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tqnetd/file_service.h"
#include "tqnetd/mail_name.h"
#include "tqnetd/staging.h"
#include "transfer/packets.h"

namespace {

using tq::fuzzing::Fail;
namespace station = tq::station;

constexpr size_t kMostRequests = 24;
const char kVictimText[] = "protected: must never change\n";

struct Scratch {
  std::string base;
  std::string mailbox;
  std::string outside;
  std::string protected_dir;
  std::string victim;
};

const Scratch& TheScratch() {
  static const Scratch scratch = [] {
    Scratch s;
    s.base = tq::fuzzing::MakeScratchDirectory("fserv");
    s.mailbox = s.base + "/mailbox";
    s.outside = s.base + "/outside";
    s.protected_dir = s.base + "/protected";
    s.victim = s.protected_dir + "/victim";
    for (const std::string* d : {&s.mailbox, &s.outside, &s.protected_dir}) {
      if (::mkdir(d->c_str(), 0700) != 0) Fail("cannot make %s", d->c_str());
    }
    tq::fuzzing::WriteWholeFile(s.victim, reinterpret_cast<const uint8_t*>(kVictimText), sizeof kVictimText - 1);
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

bool Plant(const Scratch& s, size_t index) {
  const std::string path = s.mailbox + "/" + PlantedNames()[index];
  switch (index) {
    case 0: return ::link(s.victim.c_str(), path.c_str()) == 0;
    case 1: return ::symlink("../outside/through-link", path.c_str()) == 0;
    case 2: return ::symlink("../outside", path.c_str()) == 0;
    case 3: return ::mkdir(path.c_str(), 0700) == 0;
    case 4: return ::symlink("../outside/staged-pc01", path.c_str()) == 0;
    case 5: return ::symlink("../outside/staged-anonymous", path.c_str()) == 0;
    default: tq::fuzzing::WriteWholeFile(path, kPlantedMail, sizeof kPlantedMail); return true;
  }
}

// What tells a planted entry from anything put in its place: a changed
// entry gets another change time (or another inode, size, mode or link
// count), the planted mail's bytes are read as well.
bool SameAsPlanted(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size && a.st_nlink == b.st_nlink &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The traps as planted for every input.  The mailbox is kept between
// inputs (making it afresh cost most of each run): whatever an input left
// beside the planted names is removed, and a planted entry that is not the
// one planted is planted again.
void PlantTraps(const Scratch& s) {
  static std::vector<struct stat> planted;
  const std::vector<std::string>& names = PlantedNames();
  if (planted.empty()) {
    tq::fuzzing::EmptyDirectory(s.mailbox);
    planted.resize(names.size());
  } else {
    for (const std::string& name : tq::fuzzing::DirectoryNames(s.mailbox)) {
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      if (::unlink((s.mailbox + "/" + name).c_str()) != 0) Fail("cannot remove %s from the mailbox", name.c_str());
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string path = s.mailbox + "/" + names[i];
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0) {
      bool same = SameAsPlanted(now, planted[i]);
      if (same && i == 6) {
        std::vector<uint8_t> bytes;
        same = tq::fuzzing::ReadWholeFile(path, bytes) &&
               std::equal(bytes.begin(), bytes.end(), std::begin(kPlantedMail), std::end(kPlantedMail));
      }
      if (same) continue;
      tq::fuzzing::Trace("planting %s again", names[i].c_str());
      if (i == 3) {
        ::chmod(path.c_str(), 0700);
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      } else if (::unlink(path.c_str()) != 0) {
        Fail("cannot remove %s from the mailbox", path.c_str());
      }
    }
    if (!Plant(s, i) || ::lstat(path.c_str(), &planted[i]) != 0) Fail("cannot plant %s", path.c_str());
  }
  if (tq::fuzzing::DirectoryNames(s.mailbox).size() != names.size()) Fail("the mailbox was not set up again");
}

void CheckNothingEscaped(const Scratch& s) {
  const std::vector<std::string> outside = tq::fuzzing::DirectoryNames(s.outside);
  if (!outside.empty()) Fail("the outside directory gained %s", outside.front().c_str());
  const std::vector<std::string> sub = tq::fuzzing::DirectoryNames(s.mailbox + "/sub");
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

  const std::vector<std::string>& planted = PlantedNames();
  for (const std::string& name : tq::fuzzing::DirectoryNames(s.mailbox)) {
    if (std::find(planted.begin(), planted.end(), name) != planted.end()) continue;
    struct stat status {};
    if (::lstat((s.mailbox + "/" + name).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      Fail("the mailbox gained %s, which is no regular file", name.c_str());
    }
    const bool staging = name.compare(0, station::kStagingPrefix.size(), station::kStagingPrefix) == 0;
    if (!staging && !station::IsMailFileName(name)) Fail("the mailbox gained %s, no mail name", name.c_str());
  }
}

// The request's name field: a directory spelled one of several ways, then
// a last part, then whatever bytes follow the NUL.
void FillName(FuzzedDataProvider& in, const Scratch& s, uint8_t* field) {
  std::string directory;
  switch (in.ConsumeIntegralInRange<int>(0, 8)) {
    case 0: directory = s.mailbox; break;
    case 1:
      directory = s.mailbox;
      std::replace(directory.begin(), directory.end(), '/', '\\');
      break;
    case 2: directory = s.mailbox + "/link"; break;
    case 3: directory = s.mailbox + "/sub"; break;
    case 4: directory = s.mailbox + "/../outside"; break;
    case 5: directory = s.mailbox + "/."; break;
    case 6: directory = s.outside; break;
    case 7: directory = s.mailbox + "//"; break;
    default: directory = in.ConsumeRandomLengthString(40); break;
  }
  std::string last;
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: last = "MLBOXFIL.*"; break;
    case 1: {
      char text[16];
      std::snprintf(text, sizeof text, "MLBOXFIL.%x", in.ConsumeIntegralInRange<unsigned>(0, 0xFFF));
      last = text;
      break;
    }
    case 2: last = "mlboxfil.00F"; break;
    case 3: last = "MLBOXFIL.00e"; break;
    case 4: last = std::string(station::kStagingPrefix) + "50433031-" + "4d4c424f5846494c2e303031"; break;
    default: last = in.ConsumeRandomLengthString(24); break;
  }
  std::string text = directory + "/" + last;
  const bool terminated = in.ConsumeBool();
  const size_t room = terminated ? tq::kMsgNameSize - 1 : tq::kMsgNameSize;
  if (text.size() > room) text.resize(room);
  std::memcpy(field, text.data(), text.size());
  if (!terminated) return;
  field[text.size()] = 0;
  // Bytes after the NUL carry nothing; the service must not read them.
  if (in.ConsumeBool()) {
    std::vector<uint8_t> tail = in.ConsumeBytes<uint8_t>(tq::kMsgNameSize - text.size() - 1);
    std::copy(tail.begin(), tail.end(), field + text.size() + 1);
  }
}

std::vector<uint8_t> BuildRequest(FuzzedDataProvider& in, const Scratch& s) {
  std::vector<uint8_t> message(tq::kMessageHeadSize, 0);
  uint8_t* m = message.data();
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

  if (command == tq::kCommandWriteBlock || (shape & 64)) {
    // The data: as many bytes as the count says (or a fuzzed number), a
    // repeated pattern so that full blocks need only two input bytes.
    size_t data_bytes = (shape & 128) ? in.ConsumeIntegralInRange<size_t>(0, 1100) : std::min<size_t>(count, 1100);
    const uint8_t fill = in.ConsumeIntegral<uint8_t>();
    const uint8_t step = in.ConsumeIntegral<uint8_t>();
    for (size_t i = 0; i < data_bytes; ++i) message.push_back(uint8_t(fill + step * i));
  }
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) message.resize(in.ConsumeIntegralInRange<size_t>(0, message.size()));
  return message;
}

void CheckReply(const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply, size_t length) {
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
      // The outcome to compare when the input runs twice: the reply
      // without the listed files' time and date (the files are made anew).
      std::string told(reinterpret_cast<const char*>(reply.data()), std::min(length, reply.size()));
      for (size_t at = tq::kMsgDataOffset; at + tq::kListEntrySize <= told.size(); at += tq::kListEntrySize) {
        std::fill_n(told.begin() + at + tq::kEntryTimeOffset, 4, '\0');
      }
      outcome += told + '|';
      tq::fuzzing::Trace("request %zu: %zu bytes, command %u, name \"%.66s\" -> reply %zu bytes, status %u, count %u", n,
                         request.size(), request.size() >= 2 ? tq::GetWord(request.data()) : 0,
                         request.size() >= tq::kMsgNameOffset + 1 ? reinterpret_cast<const char*>(request.data() + tq::kMsgNameOffset) : "",
                         length, length >= 4 ? tq::GetWord(reply.data() + tq::kMsgStatusOffset) : 0,
                         length >= 6 ? tq::GetWord(reply.data() + tq::kMsgCountOffset) : 0);
    }
    CheckNothingEscaped(s);
  }
  // A new service over what this one left (staging files taken up again or
  // removed) must keep to the mailbox as well.
  { station::FileService restarted(served, settings); }
  CheckNothingEscaped(s);
  for (const std::string& name : tq::fuzzing::DirectoryNames(s.mailbox)) outcome += name + "/";
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tq::fuzzing::RunInput(data, size, RunOne);
  return 0;
}
