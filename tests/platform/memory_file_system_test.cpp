// The tests' file system in memory answers as the POSIX one does over the
// same files: the tests and fuzz targets that run on it judge the program by
// it.
#include "tests/support/memory_file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/posix_files.h"
#include "tests/support/scratch_dir.h"
#include "wire/byte_order.h"

namespace tq {
namespace {

using testing::MemoryFileSystem;
using testing::ScratchDir;

// One session of calls on a file system, written down as it went.
std::string Transcript(FileSystem& files, const std::string& dir) {
  std::string out;
  // Each result becomes one "what=value" line, so two file systems agree exactly when their
  // transcripts are equal strings. Nothing in here checks a value by itself.
  const auto note = [&](const std::string& what, long value) { out += what + "=" + std::to_string(value) + "\n"; };
  const auto path = [&](const char* name) { return dir + "\\" + name; };
  // Reads at most 64 bytes, more than any file here holds. A negative read result counts as zero
  // bytes, so it shows as an empty text, while a file that does not open shows as "(none)".
  const auto whole = [&](const char* name) {
    const FileHandle file = files.Open(path(name).c_str(), "rb");
    if (file == kNoFile) return std::string("(none)");
    std::string bytes(64, '\0');
    bytes.resize(static_cast<size_t>(std::max<int32_t>(files.Read(file, bytes.data(), 64), 0)));
    files.Close(file);
    return bytes;
  };

  FileHandle file = files.Open(path("A.TXT").c_str(), "wb");
  note("write", files.Write(file, "hello\n", 6));
  files.Close(file);
  file = files.Open(path("A.TXT").c_str(), "ab");
  note("append", files.Write(file, "world", 5));
  files.Close(file);
  file = files.Open(path("A.TXT").c_str(), "r+b");
  // A.TXT now holds "hello\n" and "world", 11 bytes. Offset 6 is the "w", which the overwrite
  // turns into "W"; two back from the end is offset 9, so the read asks for 8 bytes where only
  // "ld" is left. The zeroed buffer keeps that text terminated.
  note("length", files.Length(file));
  note("seek", files.Seek(file, 6, kSeekSet));
  note("overwrite", files.Write(file, "W", 1));
  note("seek end", files.Seek(file, -2, kSeekEnd));
  char rest[8] = {};
  note("read", files.Read(file, rest, sizeof rest));
  out += std::string("rest=") + rest + "\n";
  files.Close(file);
  out += "A=" + whole("A.TXT") + "\n";

  file = files.Open(path("A.TXT").c_str(), "rb");
  char line[16];
  note("line", files.ReadLine(file, line, sizeof line));
  out += std::string("line=") + line;
  // The five bytes of "World" are left and do not fit in a size of 4, so here the limit ends the
  // line, not a line feed or the end of the file.
  note("short line", files.ReadLine(file, line, 4));
  out += std::string("short=") + line + "\n";
  files.Close(file);

  // Only whether a handle came is noted, since its number may differ between file systems. A
  // handle wrongly given here is not closed, so the open file count at the end of the memory run
  // would show it.
  note("create taken", files.CreateExclusive(path("A.TXT").c_str()) != kNoFile);
  file = files.CreateExclusive(path("B.TXT").c_str());
  note("create", file != kNoFile);
  files.Write(file, "b", 1);
  files.Close(file);
  note("missing", files.Open(path("NONE.TXT").c_str(), "rb") != kNoFile);
  note("exists B", files.FileExists(path("B.TXT").c_str()));
  note("exists none", files.FileExists(path("NONE.TXT").c_str()));

  // The order of the entries goes into the transcript too, so both file systems must list the same
  // files in the same order.
  FindData found{};
  for (int16_t r = files.FindFirst(path("*.TXT").c_str(), 0, found); r == 0; r = files.FindNext(found)) {
    out += "found " + std::string(reinterpret_cast<const char*>(&found[kFindNameOffset])) + " attribute " +
           std::to_string(found[kFindAttributeOffset]) + " size " +
           std::to_string(GetLong(found.data() + kFindSizeOffset)) + "\n";
  }
  note("found in nowhere", files.FindFirst((dir + "\\NOWHERE\\*.*").c_str(), 0, found));

  // RO.TXT is read-only: never written, deleted nor renamed over.
  note("open read-only to write", files.Open(path("RO.TXT").c_str(), "ab") != kNoFile);
  note("delete read-only", files.Delete(path("RO.TXT").c_str()));
  note("rename over read-only", files.Rename(path("B.TXT").c_str(), path("RO.TXT").c_str()));
  out += "RO=" + whole("RO.TXT") + "\n";

  // This needs B.TXT to have outlasted the refused rename over RO.TXT.
  note("rename", files.Rename(path("B.TXT").c_str(), path("C.TXT").c_str()));
  out += "B=" + whole("B.TXT") + " C=" + whole("C.TXT") + "\n";
  // A.TXT's content tells the outcome: "b" when it was replaced, "hello\nWorld" when it was not.
  note("rename over", files.Rename(path("C.TXT").c_str(), path("A.TXT").c_str()));
  out += "A=" + whole("A.TXT") + "\n";
  note("delete", files.Delete(path("A.TXT").c_str()));
  note("delete again", files.Delete(path("A.TXT").c_str()));
  note("exists after", files.FileExists(path("A.TXT").c_str()));
  return out;
}

TEST(MemoryFileSystem, AnswersAsThePosixFileSystemDoesOverTheSameFiles) {
  ScratchDir dir;
  dir.Write("RO.TXT", "kept", 0444);
  PosixFileSystem posix;
  const std::string on_disk = Transcript(posix, dir.path());

  MemoryFileSystem memory;
  MemoryFileSystem::Entry read_only;
  // Taken before the insert, so that it is the offset of the "k"; afterwards it would lie past the
  // four bytes.
  const size_t start = memory.Store().size();
  memory.Store().insert(memory.Store().end(), {'k', 'e', 'p', 't'});
  memory.NewContent(start, read_only);
  read_only.permissions = 0444;
  memory.Add(dir.path(), "RO.TXT", read_only);
  EXPECT_EQ(Transcript(memory, dir.path()), on_disk);
  EXPECT_EQ(memory.OpenFiles(), 0u);
}

TEST(MemoryFileSystem, EntriesThatShareBytesPartWhenOneIsWritten) {
  MemoryFileSystem memory;
  MemoryFileSystem::Entry shared;
  const size_t start = memory.Store().size();
  memory.Store().insert(memory.Store().end(), {'a', 'b', 'c'});
  memory.NewContent(start, shared);
  // Both names get a copy of the same entry, so they start out on the same stored bytes.
  memory.Add("/m", "ONE", shared);
  memory.Add("/m", "TWO", shared);
  const FileHandle file = memory.Open("/m\\ONE", "ab");
  ASSERT_NE(file, kNoFile);
  EXPECT_EQ(memory.Write(file, "d", 1), 1);
  memory.Close(file);
  EXPECT_EQ(memory.Contents("/m/ONE"), "abcd");
  EXPECT_EQ(memory.Contents("/m/TWO"), "abc");
}

}  // namespace
}  // namespace tq
