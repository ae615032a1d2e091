/*
 * Runs PosixFileSystem against real files in a scratch directory and checks that it keeps DOS
 * habits on a POSIX system: backslash paths, read-only files that can't be removed, names that are
 * taken over whole. Files are set up, and their contents read back, through ScratchDir or plain
 * POSIX calls, so the class under test does not vouch for itself. A handle from Open or
 * CreateExclusive serves Read, ReadLine, Write, Seek and Length until Close frees its slot in a
 * bounded table. Failures show as kNoFile or -1, and leaks are looked for with OpenFiles and
 * OpenDescriptors.
 */
#include "platform/posix_files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace tq {
namespace {

using testing::ScratchDir;

// Gives each test its own scratch directory and its own file system object with an empty table of
// open files. Tests that change the working directory belong in CurrentDirectoryTest, which puts
// it back.
class FilesTest : public ::testing::Test {
 protected:
  std::string ReadAll(const std::string& name) { return dir.Read(name); }
  // Declared before the file system, so it is destroyed after it.
  ScratchDir dir;
  PosixFileSystem files;
};

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor opendir
// itself holds. The result is therefore too high by a constant, and only a comparison of two calls
// means anything.
int OpenDescriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++count;
    closedir(d);
  }
  return count;
}

TEST_F(FilesTest, BackslashIsADirectorySeparator) {
  ASSERT_EQ(mkdir((dir / "pc01").c_str(), 0755), 0);
  // Only the last separator is a backslash that the test wrote itself; the file must end up inside
  // pc01, not in the scratch directory under a name containing a backslash, which POSIX would
  // allow.
  FileHandle file = files.Open(dir.Dos("pc01\\MLBOXFIL.001").c_str(), "wb");
  ASSERT_NE(file, kNoFile);
  EXPECT_EQ(files.Write(file, "mail", 4), 4);
  EXPECT_EQ(files.Close(file), 0);
  EXPECT_EQ(dir.Read("pc01/MLBOXFIL.001"), "mail");
  EXPECT_TRUE(files.FileExists(dir.Dos("pc01\\MLBOXFIL.001").c_str()));
  EXPECT_EQ(files.Delete(dir.Dos("pc01\\MLBOXFIL.001").c_str()), 0);
  EXPECT_FALSE(dir.Exists("pc01/MLBOXFIL.001"));
}

// The owner's write bit decides, also for root (who could write anyway).
TEST_F(FilesTest, ReadOnlyFileIsNeitherWrittenNorDeletedNorRenamed) {
  dir.Write("RO.TXT", "keep", 0444);
  dir.Write("RW.TXT", "other", 0644);
  // Each of these modes can write, including "r+b", which would leave the contents alone at first.
  // One that got through with "wb" would already have emptied the file, which the later check for
  // "keep" would show.
  for (const char* mode : {"wb", "r+b", "ab", "wb+"}) {
    EXPECT_EQ(files.Open((dir / "RO.TXT").c_str(), mode), kNoFile) << mode;
  }
  EXPECT_EQ(files.Delete((dir / "RO.TXT").c_str()), -1);
  // The read-only file is the target here and the source in the next call. POSIX rename looks at
  // directory permissions and would allow both, so the refusal has to come from the class.
  EXPECT_EQ(files.Rename((dir / "RW.TXT").c_str(), (dir / "RO.TXT").c_str()), -1);
  EXPECT_EQ(files.Rename((dir / "RO.TXT").c_str(), (dir / "NEW.TXT").c_str()), -1);
  EXPECT_EQ(dir.Read("RO.TXT"), "keep");
  EXPECT_EQ(dir.Read("RW.TXT"), "other");
  EXPECT_FALSE(dir.Exists("NEW.TXT"));

  FileHandle reading = files.Open((dir / "RO.TXT").c_str(), "rb");
  ASSERT_NE(reading, kNoFile);
  std::array<char, 8> buffer{};
  // Eight bytes are asked for and the file holds four: a short count at the end of the file is not
  // an error.
  EXPECT_EQ(files.Read(reading, buffer.data(), 8), 4);
  EXPECT_EQ(files.Close(reading), 0);
  // Also shows that the refused opens above left no slot of the table taken.
  EXPECT_EQ(files.OpenFiles(), 0u);
}

TEST_F(FilesTest, WritableFileIsReplacedByRenameAndDeleted) {
  dir.Write("A.TXT", "from");
  dir.Write("B.TXT", "to");
  // The target exists, and is replaced without being deleted first.
  EXPECT_EQ(files.Rename((dir / "A.TXT").c_str(), (dir / "B.TXT").c_str()), 0);
  EXPECT_FALSE(dir.Exists("A.TXT"));
  EXPECT_EQ(dir.Read("B.TXT"), "from");
  EXPECT_EQ(files.Delete((dir / "B.TXT").c_str()), 0);
  EXPECT_FALSE(dir.Exists("B.TXT"));
  // Both names are gone by now, B.TXT by the deletion and A.TXT by the rename, so these two calls
  // cover missing files.
  EXPECT_EQ(files.Delete((dir / "B.TXT").c_str()), -1);
  EXPECT_EQ(files.Rename((dir / "A.TXT").c_str(), (dir / "C.TXT").c_str()), -1);
}

// A directory without the owner's write bit stands for a write-protected
// disk: its entries stay as they are, also for root.
TEST_F(FilesTest, WriteProtectedDirectoryGetsNoNewNamesAndLosesNone) {
  ASSERT_EQ(mkdir((dir / "LOCKED").c_str(), 0755), 0);
  dir.Write("LOCKED/MAIL", "text");
  dir.Write("OUTSIDE", "moved?");
  // The bit is taken away only after MAIL is in place, since an ordinary user could not create it
  // afterwards.
  ASSERT_EQ(chmod((dir / "LOCKED").c_str(), 0555), 0);
  // "r+b" is not in this list because it opens what exists and adds no name; it is tried on MAIL
  // at the end, where it must succeed.
  for (const char* mode : {"wb", "ab", "wb+"}) {
    EXPECT_EQ(files.Open(dir.Dos("LOCKED\\NEW").c_str(), mode), kNoFile) << mode;
  }
  EXPECT_EQ(files.CreateExclusive(dir.Dos("LOCKED\\EDAAAAAA").c_str()), kNoFile);
  EXPECT_EQ(files.Delete(dir.Dos("LOCKED\\MAIL").c_str()), -1);
  EXPECT_EQ(files.Rename(dir.Dos("LOCKED\\MAIL").c_str(), dir.Dos("LOCKED\\MAIL2").c_str()), -1);
  // Here only the target's directory is locked, so checking the source's directory alone would let
  // this rename through.
  EXPECT_EQ(files.Rename(dir.Dos("OUTSIDE").c_str(), dir.Dos("LOCKED\\OUTSIDE").c_str()), -1);
  EXPECT_FALSE(dir.Exists("LOCKED/NEW"));
  EXPECT_FALSE(dir.Exists("LOCKED/EDAAAAAA"));
  EXPECT_TRUE(dir.Exists("OUTSIDE"));
  // The contents of a file already there are the file's own matter.
  FileHandle file = files.Open(dir.Dos("LOCKED\\MAIL").c_str(), "r+b");
  ASSERT_NE(file, kNoFile);
  EXPECT_EQ(files.Write(file, "T", 1), 1);
  EXPECT_EQ(files.Close(file), 0);
  EXPECT_EQ(dir.Read("LOCKED/MAIL"), "Text");
}

TEST_F(FilesTest, DirectoriesAreNotFiles) {
  ASSERT_EQ(mkdir((dir / "SUB").c_str(), 0755), 0);
  EXPECT_FALSE(files.FileExists((dir / "SUB").c_str()));
  // A plain POSIX open for reading succeeds on a directory, so this refusal needs a check of its
  // own.
  EXPECT_EQ(files.Open((dir / "SUB").c_str(), "rb"), kNoFile);
  EXPECT_EQ(files.Delete((dir / "SUB").c_str()), -1);
  EXPECT_FALSE(files.FileExists((dir / "MISSING").c_str()));
  EXPECT_EQ(files.Open((dir / "MISSING").c_str(), "rb"), kNoFile);
}

TEST_F(FilesTest, WriteModesCreateEmptyOrAppend) {
  dir.Write("F", "old text");
  FileHandle file = files.Open((dir / "F").c_str(), "wb");
  ASSERT_NE(file, kNoFile);
  EXPECT_EQ(files.Length(file), 0);
  EXPECT_EQ(files.Write(file, "new", 3), 3);
  EXPECT_EQ(files.Close(file), 0);
  file = files.Open((dir / "F").c_str(), "ab");
  ASSERT_NE(file, kNoFile);
  // The seek succeeds but does not decide where the next write goes: in append mode the five bytes
  // land after the three already there, giving a length of 8 and not 5.
  EXPECT_EQ(files.Seek(file, 0, kSeekSet), 0);
  EXPECT_EQ(files.Write(file, "+more", 5), 5);
  EXPECT_EQ(files.Length(file), 8);
  EXPECT_EQ(files.Close(file), 0);
  EXPECT_EQ(dir.Read("F"), "new+more");
  // A mode that is not recognised is refused before the file is touched; "wx" must not pass as
  // "wb" because of its first letter.
  for (const char* bad : {"", "x", "rt", "wx"}) {
    EXPECT_EQ(files.Open((dir / "F").c_str(), bad), kNoFile) << bad;
  }
}

// Reads go through a read-ahead buffer; a write after a read must land just
// after the bytes the caller has read, not after the buffered ones.
TEST_F(FilesTest, WriteAfterReadLandsAtTheReadPosition) {
  // The length is given because the second byte is NUL and would end a C string. The 13 bytes are
  // two for the flags, five letters up to "S" at offset 6, then "abcdef" from offset 7.
  dir.Write("MAIL", std::string("\x1a\x00TTDDSabcdef", 13));
  FileHandle file = files.Open((dir / "MAIL").c_str(), "r+b");
  ASSERT_NE(file, kNoFile);
  std::array<char, 2> head{};
  EXPECT_EQ(files.Read(file, head.data(), 1), 1);
  // One byte has been read, so this belongs at offset 1, though the buffer may already hold the
  // whole file.
  EXPECT_EQ(files.Write(file, "\x01", 1), 1);
  EXPECT_EQ(files.Seek(file, -2, kSeekEnd), 0);
  EXPECT_EQ(files.Read(file, head.data(), 2), 2);
  EXPECT_EQ(std::string(head.data(), 2), "ef");
  EXPECT_EQ(files.Seek(file, 7, kSeekSet), 0);
  EXPECT_EQ(files.Read(file, head.data(), 1), 1);
  // A relative seek counts from what the caller has read: the read at 7 leaves the position at 8,
  // one further is 9, and offset 9 holds "c".
  EXPECT_EQ(files.Seek(file, 1, kSeekCur), 0);
  EXPECT_EQ(files.Read(file, head.data(), 1), 1);
  EXPECT_EQ(head[0], 'c');
  EXPECT_EQ(files.Seek(file, -100, kSeekSet), -1);
  EXPECT_EQ(files.Close(file), 0);
  EXPECT_EQ(dir.Read("MAIL"), std::string("\x1a\x01TTDDSabcdef", 13));
}

TEST_F(FilesTest, ReadLineReadsLongLinesInPiecesAndCountsNulBytes) {
  std::string long_line(600, 'x');
  std::string with_nul("ab\0cd\r\n", 7);
  dir.Write("T", long_line + "\n" + with_nul + "tail");
  FileHandle file = files.Open((dir / "T").c_str(), "rb");
  ASSERT_NE(file, kNoFile);
  std::array<char, 512> line;
  // One byte of the 512 is kept for the NUL. The line has 601 bytes with its line feed, so 511
  // come now and 90 with the next read.
  EXPECT_EQ(files.ReadLine(file, line.data(), 512), 511);
  EXPECT_EQ(line[511], '\0');
  EXPECT_EQ(files.ReadLine(file, line.data(), 512), 90);
  EXPECT_EQ(std::string(line.data(), 90), std::string(89, 'x') + "\n");
  // The return value is the only way to learn this length, as strlen would stop at 2. The carriage
  // return is kept as well.
  EXPECT_EQ(files.ReadLine(file, line.data(), 512), 7);
  EXPECT_EQ(std::string(line.data(), 7), with_nul);
  EXPECT_EQ(files.ReadLine(file, line.data(), 512), 4);  // last line without a line feed
  EXPECT_STREQ(line.data(), "tail");
  EXPECT_EQ(files.ReadLine(file, line.data(), 512), 0);
  EXPECT_EQ(line[0], '\0');
  EXPECT_EQ(files.Close(file), 0);
}

// Lines of every length from 0 to past the read size, across many refills
// of the file's buffer: each read ends at its line end or when the buffer
// is full, and the reads give back the file's bytes in order.
TEST_F(FilesTest, ReadLinePiecesAddUpToTheFileAcrossItsBuffer) {
  std::string content;
  // The steps of 7 include 511 and 1022, where the text exactly fills one or two reads and the
  // line feed comes back alone in the next.
  for (size_t length = 0; length < 1300; length += 7) {
    // Each line starts at a different letter from its neighbours, so bytes repeated or skipped at
    // a refill show up in the final comparison.
    for (size_t i = 0; i < length; ++i) content.push_back(static_cast<char>('a' + (i + length) % 26));
    content.push_back('\n');
  }
  content += "end";
  dir.Write("T", content);
  FileHandle file = files.Open((dir / "T").c_str(), "rb");
  ASSERT_NE(file, kNoFile);
  std::array<char, 512> line;
  std::string read;
  // Ends on 0 at the end of the file and also on -1; a failure halfway is caught because the
  // collected text is then too short.
  for (int32_t got; (got = files.ReadLine(file, line.data(), 512)) > 0;) {
    ASSERT_EQ(line[size_t(got)], '\0');
    const std::string piece(line.data(), size_t(got));
    // The last alternative is for the closing "end", which has no line feed and does not fill the
    // buffer.
    EXPECT_TRUE(got == 511 || piece.back() == '\n' || read.size() + piece.size() == content.size())
        << "a read of " << got << " bytes at " << read.size();
    EXPECT_EQ(piece.find('\n'), piece.back() == '\n' ? piece.size() - 1 : std::string::npos)
        << "a line end inside a read at " << read.size();
    read += piece;
  }
  EXPECT_EQ(read, content);
  EXPECT_EQ(files.Close(file), 0);
}

TEST_F(FilesTest, ReadLineHonoursSmallBuffers) {
  dir.Write("T", "abc\n");
  FileHandle file = files.Open((dir / "T").c_str(), "rb");
  ASSERT_NE(file, kNoFile);
  std::array<char, 3> small{'?', '?', '?'};
  // With room for the NUL alone, 0 does not mean the end of the file. Nothing is consumed either,
  // since the next read still starts at "a".
  EXPECT_EQ(files.ReadLine(file, small.data(), 1), 0);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(small[1], '?');
  EXPECT_EQ(files.ReadLine(file, small.data(), 3), 2);
  EXPECT_STREQ(small.data(), "ab");
  // Without room even for the NUL the call fails, while text is still left to read.
  EXPECT_EQ(files.ReadLine(file, small.data(), 0), -1);
  EXPECT_EQ(files.Close(file), 0);
}

TEST_F(FilesTest, CreateExclusiveRefusesExistingNamesAndLinks) {
  FileHandle file = files.CreateExclusive(dir.Dos("EDAAAAAA").c_str());
  ASSERT_NE(file, kNoFile);
  EXPECT_EQ(files.Write(file, "text", 4), 4);
  // The handle reads as well as writes, so a temporary file can be filled and read back without
  // opening it again by name.
  EXPECT_EQ(files.Seek(file, 0, kSeekSet), 0);
  std::array<char, 4> back{};
  EXPECT_EQ(files.Read(file, back.data(), 4), 4);
  EXPECT_EQ(std::string(back.data(), 4), "text");
  EXPECT_EQ(files.Close(file), 0);
  struct stat info;
  ASSERT_EQ(stat((dir / "EDAAAAAA").c_str(), &info), 0);
  // Readable and writable by the owner alone, whatever rights the directory gives to others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(files.CreateExclusive((dir / "EDAAAAAA").c_str()), kNoFile);
  EXPECT_EQ(dir.Read("EDAAAAAA"), "text");

  // A link planted at the name, to an existing file and to a missing one.
  dir.Write("victim", "precious");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "MLBBBBBB").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nothing").c_str(), (dir / "TPCCCCCC").c_str()), 0);
  EXPECT_EQ(files.CreateExclusive((dir / "MLBBBBBB").c_str()), kNoFile);
  // The link leads nowhere, so a test for an existing file that follows links would call the name
  // free and create "nothing" through it.
  EXPECT_EQ(files.CreateExclusive((dir / "TPCCCCCC").c_str()), kNoFile);
  EXPECT_EQ(dir.Read("victim"), "precious");
  EXPECT_FALSE(dir.Exists("nothing"));
  EXPECT_EQ(files.OpenFiles(), 0u);
}

TEST_F(FilesTest, TableOfOpenFilesIsBoundedAndFreedOnClose) {
  int descriptors = OpenDescriptors();
  dir.Write("F", "x");
  std::vector<FileHandle> handles;
  for (size_t i = 0; i < PosixFileSystem::kMaxOpenFiles; ++i) {
    handles.push_back(files.Open((dir / "F").c_str(), "rb"));
    ASSERT_NE(handles.back(), kNoFile) << i;
  }
  EXPECT_EQ(files.Open((dir / "F").c_str(), "rb"), kNoFile);
  // CreateExclusive draws on the same table as Open, so it fails too once the table is full.
  EXPECT_EQ(files.CreateExclusive((dir / "G").c_str()), kNoFile);
  for (FileHandle h : handles) EXPECT_EQ(files.Close(h), 0);
  EXPECT_EQ(files.OpenFiles(), 0u);
  // Compares with the count from before the loop, so a descriptor leaked by either refused call
  // would show here, where OpenFiles could not see it.
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_NE(files.Open((dir / "F").c_str(), "rb"), kNoFile);
}

TEST_F(FilesTest, InvalidHandlesAndWrongDirectionsFail) {
  dir.Write("F", "abc");
  FileHandle reading = files.Open((dir / "F").c_str(), "rb");
  ASSERT_NE(reading, kNoFile);
  EXPECT_EQ(files.Write(reading, "x", 1), -1);
  FileHandle writing = files.Open((dir / "G").c_str(), "wb");
  ASSERT_NE(writing, kNoFile);
  std::array<char, 4> buffer{};
  EXPECT_EQ(files.Read(writing, buffer.data(), 1), -1);
  EXPECT_EQ(files.ReadLine(writing, buffer.data(), 4), -1);
  EXPECT_EQ(files.Close(reading), 0);
  EXPECT_EQ(files.Close(writing), 0);
  // No file is open any more, so the handle closed just above must be refused like one that was
  // never valid. Opening another file before this loop could give its number out again.
  for (FileHandle bad : {kNoFile, reading, FileHandle{99}}) {
    EXPECT_EQ(files.Read(bad, buffer.data(), 1), -1);
    EXPECT_EQ(files.Write(bad, "x", 1), -1);
    EXPECT_EQ(files.Seek(bad, 0, kSeekSet), -1);
    EXPECT_EQ(files.Length(bad), -1);
    EXPECT_EQ(files.Close(bad), -1);
  }
  EXPECT_EQ(dir.Read("F"), "abc");
}

TEST_F(FilesTest, CloseReportsAWriteThatCouldNotBeStored) {
  // On Linux every write to /dev/full fails for lack of space. Close repeats the failure, so a
  // caller that checks only Close still learns that data was lost.
  FileHandle full = files.Open("/dev/full", "wb");
  ASSERT_NE(full, kNoFile);
  EXPECT_EQ(files.Write(full, "lost", 4), -1);
  EXPECT_EQ(files.Close(full), -1);
}

// The working directory belongs to the whole process, so it is saved before and restored after
// each test; otherwise later tests would run from a scratch directory or the root.
class CurrentDirectoryTest : public FilesTest {
 protected:
  void SetUp() override { ASSERT_NE(getcwd(saved.data(), saved.size()), nullptr); }
  void TearDown() override { EXPECT_EQ(chdir(saved.data()), 0); }
  std::array<char, 4096> saved{};
};

TEST_F(CurrentDirectoryTest, UsesBackslashesAndTheRootIsOneBackslash) {
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::array<char, 4096> cwd{};
  ASSERT_EQ(files.CurrentDirectory(cwd.data(), cwd.size()), 0);
  std::array<char, 4096> real{};
  // The expected text is asked of the system and not taken from the scratch directory's path,
  // which may lead through a symbolic link that getcwd resolves.
  ASSERT_NE(getcwd(real.data(), real.size()), nullptr);
  std::string expected_real = real.data();
  for (char& c : expected_real) c = c == '/' ? '\\' : c;
  EXPECT_EQ(std::string(cwd.data()), expected_real);
  // The size passed equals the number of characters, one less than needed.
  EXPECT_EQ(files.CurrentDirectory(cwd.data(), expected_real.size()), -1);  // no room for the NUL

  ASSERT_EQ(chdir("/"), 0);
  ASSERT_EQ(files.CurrentDirectory(cwd.data(), cwd.size()), 0);
  EXPECT_STREQ(cwd.data(), "\\");
  // The program's own path building in the root: a doubled backslash, which
  // still names the file.
  dir.Write("TQPOST.CFG", "cfg");
  // The path's own leading slash is dropped and two backslashes put in its place, as joining "\\"
  // and a separator would do. The rest keeps its forward slashes, so both kinds occur in one path.
  std::string doubled = std::string("\\") + "\\" + (dir.path().substr(1) + "/TQPOST.CFG");
  EXPECT_TRUE(files.FileExists(doubled.c_str()));
}

// A directory's mark tells whether names may have changed: always on the
// first look and while the last change is too recent for the clock's tick
// to tell two apart; never for a settled directory that nothing touched;
// after a file is made, renamed in or removed.
TEST_F(FilesTest, ADirectoryMarkSeesEveryChangeOfItsNames) {
  ASSERT_EQ(mkdir((dir.path() + "/box").c_str(), 0700), 0);
  const std::string box = dir.Dos("box\\");
  DirectoryMark mark;
  EXPECT_TRUE(files.DirectoryChangedSince(box.c_str(), mark)) << "the first look";
  EXPECT_TRUE(files.DirectoryChangedSince(box.c_str(), mark)) << "just made: not settled";
  sleep(2);
  // Each call also renews the mark. The one compared here was taken before the directory had
  // settled, so it still reports a change; the mark it leaves is the first that can give false.
  EXPECT_TRUE(files.DirectoryChangedSince(box.c_str(), mark)) << "marked while not settled";
  EXPECT_FALSE(files.DirectoryChangedSince(box.c_str(), mark)) << "settled and untouched";

  dir.Write("box/MLBOXFIL.000", "mail");
  EXPECT_TRUE(files.DirectoryChangedSince(box.c_str(), mark)) << "a file made";
  dir.Write("elsewhere", "moved in");
  // Renamed by the plain system call, as another process would do it, so the class can't rely on
  // having made the change itself.
  ASSERT_EQ(rename((dir.path() + "/elsewhere").c_str(), (dir.path() + "/box/MLBOXFIL.001").c_str()), 0);
  EXPECT_TRUE(files.DirectoryChangedSince(box.c_str(), mark)) << "a file renamed in";
  sleep(2);
  EXPECT_TRUE(files.DirectoryChangedSince(box.c_str(), mark));
  EXPECT_FALSE(files.DirectoryChangedSince(box.c_str(), mark));
  ASSERT_EQ(unlink((dir.path() + "/box/MLBOXFIL.000").c_str()), 0);
  EXPECT_TRUE(files.DirectoryChangedSince(box.c_str(), mark)) << "a file removed";

  DirectoryMark missing;
  EXPECT_TRUE(files.DirectoryChangedSince(dir.Dos("gone\\").c_str(), missing));
  // A missing directory never yields a usable mark, so the answer stays true however often it is
  // asked.
  EXPECT_TRUE(files.DirectoryChangedSince(dir.Dos("gone\\").c_str(), missing)) << "cannot tell: changed";
}

// The POSIX file system reads a block in one pread, and must give what
// opening, seeking, reading and closing give: the same count and bytes, -1
// where one of them fails, and no descriptor left open.
TEST_F(FilesTest, ReadBlockGivesWhatOpenSeekReadAndCloseGive) {
  dir.Write("BLOCK.DAT", "0123456789");
  ASSERT_EQ(mkdir((dir / "SUB").c_str(), 0755), 0);
  struct Case {
    const char* name;
    int32_t position;
    uint32_t count;
    int32_t got;
    const char* bytes;
  };
  const int before = OpenDescriptors();
  // Asking for 10 bytes at offset 6 of 10 gives the 4 that remain. A start at or past the end
  // gives 0, while a negative position, a directory or a missing file gives -1.
  for (const Case& c : {Case{"BLOCK.DAT", 0, 4, 4, "0123"}, Case{"BLOCK.DAT", 6, 10, 4, "6789"},
                        Case{"BLOCK.DAT", 10, 4, 0, ""}, Case{"BLOCK.DAT", 20, 4, 0, ""},
                        Case{"BLOCK.DAT", -1, 4, -1, ""}, Case{"SUB", 0, 4, -1, ""}, Case{"NONE.DAT", 0, 4, -1, ""}}) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.position));
    const std::string path = dir.Dos(c.name);
    std::array<char, 16> block{};
    std::array<char, 16> generic{};
    const int32_t got = files.ReadBlock(path.c_str(), c.position, block.data(), c.count);
    EXPECT_EQ(got, c.got);
    // The qualified name bypasses the override and runs the base class's version on the same
    // object, so both ways are held to the same answer.
    EXPECT_EQ(files.FileSystem::ReadBlock(path.c_str(), c.position, generic.data(), c.count), got);
    if (got > 0) {
      EXPECT_EQ(std::string(block.data(), static_cast<size_t>(got)), c.bytes);
      EXPECT_EQ(std::string(generic.data(), static_cast<size_t>(got)), c.bytes);
    }
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// An open file is still named by its path until another file is put in its
// place or the name is removed.
TEST_F(FilesTest, StillNamedHoldsUntilTheNameIsTakenOverOrRemoved) {
  dir.Write("SHOWN.TXT", "first");
  dir.Write("OTHER.TXT", "second");
  const std::string shown = dir.Dos("SHOWN.TXT");
  FileHandle file = files.Open(shown.c_str(), "rb");
  ASSERT_NE(file, kNoFile);
  EXPECT_TRUE(files.StillNamed(file, shown.c_str()));
  EXPECT_FALSE(files.StillNamed(file, dir.Dos("OTHER.TXT").c_str()));
  ASSERT_EQ(files.Rename(dir.Dos("OTHER.TXT").c_str(), shown.c_str()), 0);
  // The handle still refers to the file that held "first", while the name now leads to the one
  // that held "second"; comparing paths alone would not notice.
  EXPECT_FALSE(files.StillNamed(file, shown.c_str())) << "another file under its name";
  EXPECT_EQ(files.Close(file), 0);

  // Opened again to get the file now under the name, so that the removal is tested from a state
  // where the two agree.
  file = files.Open(shown.c_str(), "rb");
  ASSERT_NE(file, kNoFile);
  ASSERT_EQ(unlink((dir / "SHOWN.TXT").c_str()), 0);
  EXPECT_FALSE(files.StillNamed(file, shown.c_str())) << "the name removed";
  EXPECT_EQ(files.Close(file), 0);
}

}  // namespace
}  // namespace tq
