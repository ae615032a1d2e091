#include "mailbox/mail_keep.h"

#include <array>
#include <cstring>

#include "mailbox/mailbox_scan.h"
#include "platform/files.h"

namespace tq {
namespace {

constexpr size_t kLineBufferSize = 512;

// The new content of a kept mail is written to a work file of its own
// first ("KP" and six characters, extension "$$$") and then renamed over the
// mail, so a kept mail is either complete or unchanged.  "MLBOXFIL.*" never
// matches it, neither here nor in a remote listing.
constexpr char kKeepWorkTemplate[] = "KPXXXXXX.$$$";
constexpr size_t kKeepWorkVariedBegin = 2;
constexpr size_t kKeepWorkVariedEnd = 8;
constexpr char kKeepWorkDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Work files left by runs that were killed, or names taken by others, are
// passed over; a mailbox with this many of them keeps no more mail.
constexpr uint32_t kKeepWorkCandidates = 1000;

// A new work file of the mailbox for one keep, created exclusively: two
// programs keeping at once never share one, and a name some other file (or
// a link) holds already is passed over.  Its full name goes to path.
FileHandle CreateKeepWorkFile(const char* directory, PathBuffer& path) {
  std::array<char, sizeof kKeepWorkTemplate> name;
  std::memcpy(name.data(), kKeepWorkTemplate, sizeof kKeepWorkTemplate);
  for (uint32_t candidate = 0; candidate < kKeepWorkCandidates; ++candidate) {
    uint32_t rest = candidate;
    for (size_t i = kKeepWorkVariedEnd; i > kKeepWorkVariedBegin; --i) {
      name[i - 1] = kKeepWorkDigits[rest % (sizeof kKeepWorkDigits - 1)];
      rest /= sizeof kKeepWorkDigits - 1;
    }
    if (!JoinPath(path, directory, name.data(), name.size())) return kNoFile;
    FileHandle file = TheFileSystem().CreateExclusive(path.data());
    if (file != kNoFile) return file;
  }
  return kNoFile;
}

}  // namespace

bool CopyText(FileHandle from, FileHandle to) {
  std::array<char, kLineBufferSize> line;
  for (;;) {
    int32_t got = TheFileSystem().ReadLine(from, line.data(), static_cast<int32_t>(line.size()));
    if (got == 0) return true;
    if (got < 0 || TheFileSystem().Write(to, line.data(), static_cast<uint32_t>(got)) != got) return false;
  }
}

bool KeepMailText(const char* directory, const char* mail_path, MailHeader header, const char* text_file) {
  FileSystem& files = TheFileSystem();
  FileHandle text = files.Open(text_file, "rb");
  if (text == kNoFile) return false;
  PathBuffer work;
  FileHandle out = CreateKeepWorkFile(directory, work);
  bool kept = false;
  if (out != kNoFile) {
    files.RemoveAtEnding(work.data(), false);
    header.read_flag = 1;
    std::array<uint8_t, kMailHeaderSize> bytes;
    EncodeMailHeader(header, bytes.data());
    bool whole = files.Write(out, bytes.data(), kMailHeaderSize) == static_cast<int32_t>(kMailHeaderSize) &&
                 CopyText(text, out);
    // On the disk before it takes the mail's name, and the name change on
    // the disk after: a power cut leaves the old mail or the new one.
    whole = files.Sync(out) == 0 && whole;
    whole = files.Close(out) == 0 && whole;
    files.ForgetAtEnding(work.data());
    kept = whole && files.Rename(work.data(), mail_path) == 0;
    if (kept) {
      files.SyncDirectory(directory);
    } else {
      files.Delete(work.data());
    }
  }
  files.Close(text);
  return kept;
}

}  // namespace tq
