// The mailbox scan over a directory of hostile entries built from the input
// (held in memory, tests/support/memory_file_system.h; TQ_FUZZ_DISK=1 also scans a copy
// on disk with the POSIX file system and wants the same tables):
// names that match MLBOXFIL.* and names that nearly do, files shorter than
// a header, any header bytes, read-only files, directories, symbolic links
// (to mails and to nowhere) and named pipes, sometimes hundreds of mails so
// that the table fills.  The machine table and LastCheckStamp come from the
// input as well.
//
// The scan runs in a mode the input chooses.  A kept entry must be an accepted regular file
// whose header the mode wants, recorded with its real size; every plainly
// named mail the mode wants must be kept unless the table is full.  Then the
// mail list is shown for the listed entries (paging with N and B, never
// reading), which must show the first page, place its lines only on the list
// rows, and leave the mailbox as it was.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <vector>

#include "config/machine_table.h"
#include "frame/core/frame_state.h"
#include "fuzz/fuzz_support.h"
#include "mailbox/mail_file.h"
#include "mailbox/mail_view.h"
#include "mailbox/mailbox_scan.h"
#include "platform/dos_file_info.h"
#include "tests/support/fake_console.h"
#include "tests/support/memory_file_system.h"
#include "wire/mail_name.h"

namespace {

using tq::fuzzing::Fail;

constexpr size_t kMostFiles = 300;

struct Scratch {
  std::string mailbox;       // host path
  std::string program_path;  // the same, ending in "\", as the machine table holds it
};

const Scratch& TheScratch() {
  static const Scratch scratch = [] {
    Scratch s;
    s.mailbox = tq::fuzzing::MakeScratchDirectory("mbox") + "/mbox";
    if (::mkdir(s.mailbox.c_str(), 0700) != 0) Fail("cannot make %s", s.mailbox.c_str());
    s.program_path = s.mailbox + "\\";
    if (s.program_path.size() > tq::kMaxMailboxDirectory) Fail("the scratch mailbox path is too long");
    tq::fuzzing::AbortOnDoubleFailure();
    return s;
  }();
  return scratch;
}

std::string SafeName(std::string name) {
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "MLBOXFIL";
  return name;
}

std::string FuzzedName(FuzzedDataProvider& in, unsigned& next_number) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
    case 1:
      next_number = in.ConsumeBool() ? next_number + 1 : in.ConsumeIntegralInRange<unsigned>(0, 0xFFF);
      return tq::MailFileName(next_number & 0xFFF);
    case 2: return "MLBOXFIL";
    case 3: return SafeName("mlboxfil." + in.ConsumeRandomLengthString(3));
    case 4: return SafeName("MLBOXFIL." + in.ConsumeRandomLengthString(5));
    case 5: return SafeName("." + std::string(in.ConsumeBool() ? "MLBOXFIL.001" : "mlboxfil"));
    case 6: return "MAILMANG.BIN";
    default: return SafeName(in.ConsumeRandomLengthString(14));
  }
}

using MemoryMailbox = tq::testing::MemoryFileSystem;

// A mail's bytes: a header (whole, cut short, or any bytes) and some text,
// appended to the mailbox's store for the entry.
void FuzzedContent(FuzzedDataProvider& in, MemoryMailbox& mailbox, MemoryMailbox::Entry& entry) {
  std::vector<uint8_t>& bytes = mailbox.Store();
  const size_t start = bytes.size();
  const auto consume = [&](size_t count) {
    count = std::min(count, in.remaining_bytes());
    if (count == 0) return;
    bytes.resize(bytes.size() + count);
    in.ConsumeData(bytes.data() + bytes.size() - count, count);
  };
  consume(in.ConsumeIntegralInRange<size_t>(0, tq::kMailHeaderSize + 1));
  const uint8_t text = in.ConsumeIntegral<uint8_t>();
  if (text & 0x80) {
    // A long first line, or many short ones, cheaply.
    const size_t length = in.ConsumeIntegralInRange<size_t>(0, 700);
    const uint8_t fill = in.ConsumeIntegral<uint8_t>();
    const size_t from = bytes.size();
    bytes.resize(from + length, fill);
    if (text & 0x40) {
      for (size_t i = 8; i < length; i += 9) bytes[from + i] = '\n';
    }
  } else {
    consume(text & 0x3F);
  }
  mailbox.NewContent(start, entry);
}

// The mailbox lives in memory (a directory on disk costs system calls by
// the thousand per input); with TQ_FUZZ_DISK set the same entries are also
// put on disk and scanned by the POSIX file system, which must agree.  It
// keeps its memory from one input to the next.
[[noreturn]] void Changes(const char* what, const char* path) {
  Fail("%s %s: the mailbox scan and the mail list only read", what, path);
}

// Nothing changes it, and it allocates nothing per call; every entry
// carries one stamp.
MemoryMailbox& TheMailbox() {
  static MemoryMailbox mailbox;
  static const bool ready = [] {
    mailbox.KeepNames(false);
    mailbox.RefuseChanges(Changes);
    uint16_t time = 0, date = 0;
    tq::DosStamp(1'700'000'000, time, date);
    mailbox.SetFileStamp(time, date);
    return true;
  }();
  static_cast<void>(ready);
  return mailbox;
}

bool CheckingDisk() {
  static const bool disk = std::getenv("TQ_FUZZ_DISK") != nullptr;
  return disk;
}

void FillMailbox(FuzzedDataProvider& in, const Scratch& s) {
  MemoryMailbox& mailbox = TheMailbox();
  mailbox.Reset();
  unsigned next_number = 0;
  size_t made = 0;
  while (made < kMostFiles && in.remaining_bytes() > 0) {
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    if (kind == 0xFF) break;  // the rest of the input sets up the rest
    // A later entry takes the name.
    const std::string name = FuzzedName(in, next_number);
    MemoryMailbox::Entry entry;
    switch (kind & 7) {
      case 0:
      case 1:
      case 2: {
        // Mails, and with the top bit many of them in a row, numbered on
        // (the copies share their bytes).
        const size_t copies = (kind & 0x80) ? in.ConsumeIntegralInRange<size_t>(1, 90) : 1;
        FuzzedContent(in, mailbox, entry);
        if (kind & 0x40) entry.permissions = 0444;  // read-only
        for (size_t i = 0; i < copies && made < kMostFiles; ++i, ++made) {
          mailbox.Add(s.mailbox, i == 0 ? name : tq::MailFileName(++next_number & 0xFFF), entry);
        }
        continue;
      }
      case 3:
        entry.kind = MemoryMailbox::Kind::kDirectory;
        entry.permissions = 0700;
        break;
      case 4:
        entry.kind = MemoryMailbox::Kind::kLink;
        entry.target = in.ConsumeBool() ? "MLBOXFIL.000" : "nowhere";
        break;
      case 5:
        entry.kind = MemoryMailbox::Kind::kPipe;
        entry.permissions = 0600;
        break;
      case 6:
        // A mail that is hidden (no owner write bit and a dot name are the
        // platform's read-only and hidden).
        FuzzedContent(in, mailbox, entry);
        entry.permissions = (kind & 0x40) ? 0000 : 0200;
        break;
      default:
        // A directory holding a mail: never looked into.
        entry.kind = MemoryMailbox::Kind::kDirectory;
        entry.permissions = 0700;
        break;
    }
    mailbox.Add(s.mailbox, name, entry);
    ++made;
  }
  mailbox.Seal();
}

void FuzzMachineTable(FuzzedDataProvider& in, const Scratch& s) {
  for (tq::MachineEntry& entry : tq::MachineTable) {
    entry.name.fill(static_cast<char>(tq::kUndefinedMark));
    entry.path.fill(static_cast<char>(tq::kUndefinedMark));
  }
  const uint16_t defined = in.ConsumeIntegral<uint16_t>();
  for (size_t i = 0; i < tq::kMachineCount; ++i) {
    if ((defined & (1u << i)) == 0) continue;
    tq::MachineEntry& entry = tq::MachineTable[i];
    entry.name.fill('\0');
    entry.path.fill('\0');
    const std::string name = in.ConsumeRandomLengthString(tq::kMachineNameSize - 1);
    std::memcpy(entry.name.data(), name.data(), name.size());
    entry.path[0] = '\\';
  }
  tq::OwnMachineNo = in.ConsumeIntegralInRange<int16_t>(0, tq::kMachineCount - 1);
  tq::MachineEntry& own = tq::MachineTable[size_t(tq::OwnMachineNo)];
  if (static_cast<uint8_t>(own.name[0]) == tq::kUndefinedMark) own.name.fill('\0');
  own.path.fill('\0');
  std::memcpy(own.path.data(), s.program_path.data(), s.program_path.size());
}

TQ_FUZZ_UNGUIDED std::string EntryName(const tq::MailboxEntry& entry) {
  const char* name = reinterpret_cast<const char*>(entry.data() + tq::kEntryNameOffset);
  return std::string(name, strnlen(name, tq::kEntryNameSize));
}

TQ_FUZZ_UNGUIDED bool Wanted(uint16_t mode, std::span<const uint8_t> bytes) {
  if (bytes.size() < tq::kMailHeaderSize) return false;
  const tq::MailHeader header = tq::DecodeMailHeader(bytes.data());
  if (header.read_flag != 0) return (mode & tq::ScanSaved) != 0;
  if (mode & tq::ScanUnread) return true;
  return (mode & tq::ScanNew) != 0 && tq::StampLater(header.stamp, tq::LastCheckStamp);
}

TQ_FUZZ_UNGUIDED bool PlainMailName(const std::string& name) {
  if (name.size() != 12 || name.compare(0, 9, "MLBOXFIL.") != 0) return false;
  return std::all_of(name.begin() + 9, name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void CheckStampText(const tq::PackedStamp& stamp);
void CheckListOutput(const std::string& out, uint16_t count);

// What the harness itself sees in the mailbox, taken once per input.
struct Seen {
  bool regular = false;   // a regular file, not through a link
  bool readable = false;  // its owner may read it
  off_t size = 0;
  // The whole file, when it could be read: the memory mailbox's own bytes,
  // or those read from disk into held.
  std::span<const uint8_t> bytes;
  std::vector<uint8_t> held;
  bool read = false;
};
using Snapshot = std::unordered_map<std::string, Seen>;

// What lies on disk, seen through lstat and reads of its own.
TQ_FUZZ_UNGUIDED Snapshot TakeDiskSnapshot(const Scratch& s) {
  Snapshot snapshot;
  for (const std::string& name : tq::fuzzing::DirectoryNames(s.mailbox)) {
    Seen& seen = snapshot[name];
    struct stat status {};
    if (::lstat((s.mailbox + "/" + name).c_str(), &status) != 0) continue;
    seen.regular = S_ISREG(status.st_mode);
    seen.readable = (status.st_mode & 0400) != 0;
    seen.size = seen.regular ? status.st_size : 0;
    if (seen.regular) seen.read = tq::fuzzing::ReadWholeFile(s.mailbox + "/" + name, seen.held);
    if (seen.read) seen.bytes = seen.held;
  }
  return snapshot;
}

// What the harness sees of one entry of the memory mailbox.
TQ_FUZZ_UNGUIDED Seen SeenInMemory(const std::string& name, const MemoryMailbox::Entry& entry) {
  Seen seen;
  seen.regular = entry.kind == MemoryMailbox::Kind::kFile;
  seen.readable = entry.kind == MemoryMailbox::Kind::kLink || (entry.permissions & 0400) != 0;
  seen.size = seen.regular ? static_cast<off_t>(entry.size) : 0;
  if (seen.regular && TheMailbox().OpenableForReading(TheScratch().mailbox, name) != nullptr) {
    seen.read = true;
    seen.bytes = TheMailbox().Bytes(entry);
  }
  return seen;
}

// The same for every entry (to compare with the copy on disk).
TQ_FUZZ_UNGUIDED Snapshot TakeSnapshot() {
  Snapshot snapshot;
  const MemoryMailbox& mailbox = TheMailbox();  // const: the entries stay as they are
  for (const auto& named : mailbox.Entries()) snapshot[named.name] = SeenInMemory(named.name, named.entry);
  return snapshot;
}

TQ_FUZZ_UNGUIDED void CheckSameSnapshot(const Snapshot& memory, const Snapshot& disk) {
  for (const auto& [name, seen] : memory) {
    const auto other = disk.find(name);
    if (other == disk.end() || other->second.regular != seen.regular || other->second.readable != seen.readable ||
        other->second.size != seen.size || other->second.read != seen.read ||
        (seen.read && !std::equal(seen.bytes.begin(), seen.bytes.end(), other->second.bytes.begin(), other->second.bytes.end()))) {
      Fail("%s differs between the memory mailbox and its copy on disk (regular %d %d, readable %d %d, size %ld %ld, read %d %d)", name.c_str(), seen.regular, other == disk.end() ? -1 : other->second.regular, seen.readable, other == disk.end() ? -1 : other->second.readable, long(seen.size), other == disk.end() ? -1L : long(other->second.size), seen.read, other == disk.end() ? -1 : other->second.read);
    }
  }
  if (memory.size() != disk.size()) Fail("the copy on disk has %zu entries, not %zu", disk.size(), memory.size());
}

// The table a scan left, without the time and date words (a file on disk
// has its own).
TQ_FUZZ_UNGUIDED std::string TableWithoutStamps() {
  std::string table;
  for (uint16_t i = 0; i < tq::MailboxCount; ++i) {
    tq::MailboxEntry entry = tq::MailboxTable[i];
    std::fill_n(entry.begin() + tq::kEntryTimeOffset, 4, 0);
    table.append(reinterpret_cast<const char*>(entry.data()), entry.size());
  }
  return table;
}

// Checked against the memory mailbox itself, which nothing changes while
// it is scanned (with TQ_FUZZ_DISK the copy on disk was found the same).
TQ_FUZZ_UNGUIDED void CheckScan(uint16_t mode, uint16_t result) {
  const MemoryMailbox& mailbox = TheMailbox();
  if (tq::MailboxCount > tq::kMailboxTableSize) Fail("%u entries in a table of 255", tq::MailboxCount);
  if ((result == 0) != (tq::MailboxCount == 0) || (result != 0 && result != mode)) {
    Fail("mode %u: result %u with %u entries", mode, result, tq::MailboxCount);
  }
  std::unordered_set<std::string> kept;
  for (uint16_t i = 0; i < tq::MailboxCount; ++i) {
    const tq::MailboxEntry& entry = tq::MailboxTable[i];
    const std::string name = EntryName(entry);
    if (!kept.insert(name).second) Fail("%s is listed twice", name.c_str());
    const uint8_t attribute = entry[tq::kEntryAttributeOffset];
    if (attribute != 0x20 && (attribute & 0x1F) != 0x01) Fail("%s kept with attribute %02x", name.c_str(), attribute);
    const MemoryMailbox::Entry* file = mailbox.EntryNamed(TheScratch().mailbox, name);
    if (file == nullptr) Fail("%s kept, no regular file", name.c_str());
    const Seen seen = SeenInMemory(name, *file);
    if (!seen.regular) Fail("%s kept, no regular file", name.c_str());
    if (tq::EntryFileSize(entry) != seen.size) Fail("%s kept with a wrong size", name.c_str());
    if (!seen.read || !Wanted(mode, seen.bytes)) {
      Fail("mode %u keeps %s, which it does not want", mode, name.c_str());
    }
    CheckStampText(tq::DecodeMailHeader(seen.bytes.data()).stamp);
  }
  if (tq::MailboxCount == tq::kMailboxTableSize) return;
  // Mails by their plain names, writable or read-only, are found whole.
  for (const auto& named : mailbox.Entries()) {
    const std::string& name = named.name;
    if (!PlainMailName(name)) continue;
    const Seen seen = SeenInMemory(name, named.entry);
    if (kept.count(name) != 0 || !seen.regular || !seen.readable) continue;
    if (seen.read && Wanted(mode, seen.bytes)) Fail("mode %u misses %s", mode, name.c_str());
  }
}

TQ_FUZZ_UNGUIDED void CheckStampText(const tq::PackedStamp& stamp) {
  char text[16];
  std::memset(text, 'x', sizeof text);
  tq::FormatStamp(stamp, text);
  if (std::strlen(text) != 14) Fail("the stamp %04x %04x gives \"%s\"", stamp.time, stamp.date, text);
  // YY-MM-DD HH:MM
  static const char kShape[] = "00-00-00 00:00";
  for (size_t i = 0; i < 14; ++i) {
    if (kShape[i] == '0' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) {
      Fail("the stamp %04x %04x gives \"%s\"", stamp.time, stamp.date, text);
    }
  }
}

void BrowseAndCheck(uint16_t mode, FuzzedDataProvider& in, const Scratch& s, std::string& outcome) {
  tq::ScanMailbox(mode, s.program_path.c_str());
  const uint16_t count = tq::MailboxCount;
  const MemoryMailbox& mailbox = TheMailbox();
  const size_t before = mailbox.Entries().size();

  // Paging and stray keys; no Enter, so no mail is read.
  static const char kKeys[] = "NnBb x1\x08\x82QNN";
  std::string keys;
  for (uint8_t k : in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 24))) keys += kKeys[k % (sizeof kKeys - 1)];
  tq::testing::FakeConsole console;
  console.Type(keys);
  console.OnIdle([&] { console.Type("q"); });
  const uint16_t key = tq::BrowseMailList(mode);
  tq::fuzzing::Trace("list of mode %u, %u entries, keys \"%s\": %s", mode, count, keys.c_str(), console.DirectOutput().c_str());
  if (key != 'Q' && key != 'q') Fail("the mail list ended with the key %04x", key);
  CheckListOutput(console.DirectOutput(), count);
  if (mailbox.Entries().size() != before || mailbox.OpenFiles() != 0) {
    Fail("showing the list changed the mailbox or left a file open");
  }
  if (tq::fuzzing::CheckingRepeats()) {  // the outcome is only compared then
    outcome += keys;
    outcome += console.DirectOutput();
  }
}

// Every list line is placed on rows 1 to 22 and begins with its number,
// and the first page is shown whole.
TQ_FUZZ_UNGUIDED void CheckListOutput(const std::string& out, uint16_t count) {
  std::set<int> shown;
  for (size_t at = out.find("\x1b["); at != std::string::npos; at = out.find("\x1b[", at + 1)) {
    int row = 0;
    int column = 0;
    int used = 0;
    if (std::sscanf(out.c_str() + at, "\x1b[%d;%dH%n", &row, &column, &used) != 2 || used == 0 || column != 1) continue;
    const size_t text = at + size_t(used);
    if (row == 23 || row == 24 || out.compare(text, 1, "\x1b") == 0 || text >= out.size()) continue;
    int number = 0;
    if (row < 1 || row > 22 || std::sscanf(out.c_str() + text, "%3d ", &number) != 1 || number < 1 || number > count) {
      Fail("a list line at row %d: \"%.40s\"", row, out.c_str() + text);
    }
    shown.insert(number);
  }
  for (int n = 1; n <= std::min<int>(count, 22); ++n) {
    if (shown.count(n) == 0) Fail("list number %d of the first page was not shown", n);
  }
}

// Scans in every mode on disk: the tables without their stamps.
std::vector<std::string> ScanOnDisk(const Scratch& s) {
  tq::fuzzing::EmptyDirectory(s.mailbox);
  TheMailbox().Materialize(s.mailbox);
  tq::InstallFileSystem(nullptr);
  std::vector<std::string> tables;
  for (uint16_t mode = 0; mode < 8; ++mode) {
    tq::ScanMailbox(mode, s.program_path.c_str());
    tables.push_back(TableWithoutStamps());
  }
  tq::InstallFileSystem(&TheMailbox());
  return tables;
}

std::string RunOne(const uint8_t* data, size_t size) {
  const Scratch& s = TheScratch();
  tq::InstallFileSystem(&TheMailbox());
  FuzzedDataProvider in(data, size);
  std::string outcome;
  tq::LastCheckStamp.time = in.ConsumeIntegral<uint16_t>();
  tq::LastCheckStamp.date = in.ConsumeIntegral<uint16_t>();
  CheckStampText(tq::LastCheckStamp);
  FillMailbox(in, s);
  FuzzMachineTable(in, s);

  std::vector<std::string> on_disk;
  if (CheckingDisk()) {
    on_disk = ScanOnDisk(s);
    CheckSameSnapshot(TakeSnapshot(), TakeDiskSnapshot(s));
  }
  // One mode per input, from the input: the fuzzer pairs modes with
  // mailboxes itself, and an input costs one scan, not eight.
  {
    const uint16_t mode = in.ConsumeIntegralInRange<uint16_t>(0, 7);
    const uint16_t result = tq::ScanMailbox(mode, s.program_path.c_str());
    tq::fuzzing::Trace("mode %u: result %u, %u entries", mode, result, tq::MailboxCount);
    CheckScan(mode, result);
    if (TheMailbox().OpenFiles() != 0) Fail("mode %u left a file open", mode);
    const std::string table = TableWithoutStamps();
    if (!on_disk.empty() && on_disk[mode] != table) Fail("mode %u: the scan on disk keeps other entries", mode);
    if (tq::fuzzing::CheckingRepeats()) {
      outcome += char(mode);
      outcome += char(result);
      outcome += table;
    }
  }
  // A missing mailbox directory finds nothing, and so does one too long for
  // the 80-byte path buffers.
  const std::string missing = s.program_path + "nothing\\";
  const std::string too_long = s.program_path + std::string(80 - s.program_path.size(), 'x') + "\\";
  for (const std::string* directory : {&missing, &too_long}) {
    if (tq::ScanMailbox(tq::ScanUnread | tq::ScanNew, directory->c_str()) != 0 || tq::MailboxCount != 0) {
      Fail("the mailbox directory %s yields mail", directory->c_str());
    }
  }

  static const uint16_t kViews[] = {tq::ScanUnread | tq::ScanNew, tq::ScanSaved};
  BrowseAndCheck(kViews[in.ConsumeIntegralInRange<size_t>(0, 1)], in, s, outcome);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tq::fuzzing::RunInput(data, size, RunOne);
  return 0;
}
