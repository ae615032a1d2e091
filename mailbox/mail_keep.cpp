#include "mailbox/mail_keep.h"

#include <array>
#include <cstring>

#include "frame/core/temp_files.h"
#include "mailbox/mailbox_scan.h"
#include "platform/files.h"

namespace tq {
namespace {

constexpr size_t kLineBufferSize = 512;
constexpr size_t kCopyChunkSize = 32 * 1024;

// The new content of a kept mail is written to a work file of its own
// first ("KP" and six characters, extension "$$$") and then renamed over the
// mail, so a kept mail is either complete or unchanged.  "MLBOXFIL.*" never
// matches it, neither here nor in a remote listing.
constexpr char kKeepWorkTemplate[] = "KPXXXXXX.$$$";
constexpr size_t kKeepWorkVariedBegin = 2;
constexpr size_t kKeepWorkVariedEnd = kKeepWorkVariedBegin + kTempVariedLength;
// The six characters are spelled as a temporary file's (frame/core/temp_files.h).
// Names taken by the work files of live programs, or by other files, are
// passed over (those left by programs that ended are cleared and used); a
// mailbox with kTempCandidates of them keeps no more mail.

// A new work file of the mailbox for one keep, created exclusively and held
// while the program lives: two programs keeping at once never share one,
// a name some other file (or a link) holds already is passed over, and one
// left by a program that was killed is cleared.  Its full name goes to
// path.
FileHandle CreateKeepWorkFile(const char* directory, PathBuffer& path) {
  FileSystem& files = TheFileSystem();
  std::array<char, sizeof kKeepWorkTemplate> name;
  std::memcpy(name.data(), kKeepWorkTemplate, sizeof kKeepWorkTemplate);
  for (uint32_t candidate = 0; candidate < kTempCandidates; ++candidate) {
    SpellTempCandidate(candidate, name.data() + kKeepWorkVariedBegin);
    if (!JoinPath(path, directory, name.data(), name.size())) return kNoFile;
    FileHandle file = files.CreateHeld(path.data());
    if (file == kNoFile && files.RemoveLeftover(path.data())) file = files.CreateHeld(path.data());
    if (file != kNoFile) return file;
  }
  return kNoFile;
}

// The name of a keep's work file: "KP", six of the digits that spell one of
// the candidates a keep tries, ".$$$".
bool IsKeepWorkName(const char* name) {
  if (strnlen(name, sizeof kKeepWorkTemplate) != sizeof kKeepWorkTemplate - 1) return false;
  for (size_t i = 0; i < sizeof kKeepWorkTemplate - 1; ++i) {
    bool varied = i >= kKeepWorkVariedBegin && i < kKeepWorkVariedEnd;
    if (!varied && name[i] != kKeepWorkTemplate[i]) return false;
  }
  return IsTempCandidate(name + kKeepWorkVariedBegin);
}

}  // namespace

void ClearLeftoverKeepFiles(const char* directory) {
  PathBuffer pattern;
  if (!MailboxDirectoryUsable(directory) || !JoinPath(pattern, directory, "KP??????.$$$", 13)) return;
  FileSystem& files = TheFileSystem();
  FindData data{};
  // The search takes the directory's names as they stand when it begins.
  for (int16_t found = files.FindFirst(pattern.data(), 0x00, data); found == 0; found = files.FindNext(data)) {
    const char* name = reinterpret_cast<const char*>(&data[kFindNameOffset]);
    PathBuffer path;
    if (IsKeepWorkName(name) && JoinPath(path, directory, name, kEntryNameSize)) files.RemoveLeftover(path.data());
  }
}

bool CopyText(FileHandle from, FileHandle to) {
  // Lines are read one by one, as the text's format has them, and written
  // in chunks of many lines: a write per line would make a mail of 4 MiB
  // cost a hundred thousand system calls.
  std::array<char, kCopyChunkSize> chunk;
  size_t filled = 0;
  auto flush = [&] {
    bool written = filled == 0 ||
                   TheFileSystem().Write(to, chunk.data(), static_cast<uint32_t>(filled)) == static_cast<int32_t>(filled);
    filled = 0;
    return written;
  };
  for (;;) {
    if (chunk.size() - filled < kLineBufferSize && !flush()) return false;
    int32_t got = TheFileSystem().ReadLine(from, chunk.data() + filled, static_cast<int32_t>(kLineBufferSize));
    if (got == 0) return flush();
    if (got < 0) return false;
    filled += static_cast<size_t>(got);
  }
}

bool KeepMailText(const char* directory, const char* mail_path, FileHandle shown, MailHeader header,
                  const char* text_file) {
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
    // Looked at as late as can be: the rename replaces whatever the name holds.
    kept = whole && files.StillNamed(shown, mail_path) && files.Rename(work.data(), mail_path) == 0;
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
