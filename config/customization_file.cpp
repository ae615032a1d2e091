#include "config/customization_file.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "config/machine_table.h"
#include "frame/core/screen.h"
#include "platform/files.h"
#include "platform/host_path.h"
#include "platform/program_exit.h"
#include "wire/file_service_message.h"
#include "wire/mail_name.h"

// How lines outside the file's limits are taken.  The table and every field
// stay within their bounds whatever the file holds:
//   - a line is everything up to and including its line feed.  One of more
//     than 511 bytes (the line buffer's room) is still one line: its first
//     511 bytes are looked at, the rest is read past and never taken as a
//     line of its own.  Such a line that is a comment stays a comment, a
//     title line gives its title like any other, and every other one is
//     rejected, whatever it starts with;
//   - a machine line is rejected, leaving its entry as it was, when its
//     number is above 15, when it has no ";" before its line end, when its
//     name is longer than 8 bytes, or when its path with the closing "\" is
//     longer than 53 bytes: a mail's name travels as that path and the
//     12-character mail file name in a name field of 65 characters, so no
//     mail could reach a longer one (the same file serves every machine of
//     the LAN, so the own machine's path is held to it as well);
//   - an EDITOR or PAGGER line whose value is longer than 127 bytes is
//     rejected, keeping any value an earlier line gave;
//   - a rejected line does not count as the setting it names, so a file whose
//     only EDITOR line is rejected ends with the missing-setting message;
//   - every rejected line is reported on standard output, followed by the
//     line itself, and reading goes on;
//   - values end at the first carriage return or, on a line without one (the
//     last line of a file without a final line end, or a file with bare line
//     feeds), at its line feed;
//   - a title line keeps its text only up to its line end, so each of the 13
//     rows fills one screen row of the menu; a longer title is cut to 78
//     bytes, one less where the 78th byte would be the first half of a
//     double-byte character;
// The file's full name is a name of this host only, so it is built with the
// room the host gives a path, not in the 80 bytes of a machine's path.
namespace tq {
namespace {

constexpr char kFileName[] = "TQPOST.CFG";
constexpr size_t kCustomizationPathSize = kMaxHostPath;
constexpr size_t kLineBufferSize = 512;
constexpr size_t kTitleTextMax = 78;
constexpr size_t kNameTextMax = kMachineNameSize - 1;
// The longest mailbox path, its closing "\" included, that leaves room for
// a mail file name in a request's name field.
constexpr size_t kMailNameLength = sizeof kMailNamePrefix - 1 + 3;
constexpr size_t kPathTextMax = kMsgNameSize - 1 - kMailNameLength;
static_assert(kPathTextMax == 53 && kPathTextMax < kMachinePathSize);
constexpr size_t kCommandTextMax = kCommandSize - 1;

constexpr uint8_t kFoundEditor = 0x01;
constexpr uint8_t kFoundPager = 0x02;
constexpr uint8_t kFoundMachine = 0x04;

// "ユーザーカスタマイズ用定義ファイル名作成用メモリーアロケーションエラーです。\n"
constexpr char kPathMemoryMessage[] =
    "\x83\x86\x81[\x83U\x81[\x83J\x83X\x83^\x83}\x83" "C\x83Y\x97p\x92\xe8\x8b`\x83t\x83@\x83"
    "C\x83\x8b\x96\xbc\x8d\xec\x90\xac\x97p\x83\x81\x83\x82\x83\x8a\x81[\x83"
    "A\x83\x8d\x83P\x81[\x83V\x83\x87\x83\x93\x83G\x83\x89\x81[\x82\xc5\x82\xb7\x81" "B\n";
// "ユーザーカスタマイズ用定義ファイルが見つかりません。処理を中断します。\n"
constexpr char kNotFoundMessage[] =
    "\x83\x86\x81[\x83U\x81[\x83J\x83X\x83^\x83}\x83" "C\x83Y\x97p\x92\xe8\x8b`\x83t\x83@\x83"
    "C\x83\x8b\x82\xaa\x8c\xa9\x82\xc2\x82\xa9\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81"
    "B\x8f\x88\x97\x9d\x82\xf0\x92\x86\x92" "f\x82\xb5\x82\xdc\x82\xb7\x81" "B\n";
// "ユーザーカスタマイズ用定義ファイル解析用メモリーアロケーションエラーです。\n"
constexpr char kLineMemoryMessage[] =
    "\x83\x86\x81[\x83U\x81[\x83J\x83X\x83^\x83}\x83" "C\x83Y\x97p\x92\xe8\x8b`\x83t\x83@\x83"
    "C\x83\x8b\x89\xf0\x90\xcd\x97p\x83\x81\x83\x82\x83\x8a\x81[\x83"
    "A\x83\x8d\x83P\x81[\x83V\x83\x87\x83\x93\x83G\x83\x89\x81[\x82\xc5\x82\xb7\x81" "B\n";
// "メニュータイトル用メモリーアロケーションエラーです。\n"
constexpr char kTitleMemoryMessage[] =
    "\x83\x81\x83j\x83\x85\x81[\x83^\x83" "C\x83g\x83\x8b\x97p\x83\x81\x83\x82\x83\x8a\x81[\x83"
    "A\x83\x8d\x83P\x81[\x83V\x83\x87\x83\x93\x83G\x83\x89\x81[\x82\xc5\x82\xb7\x81" "B\n";
// "エディタ指定のメモリーアロケーションエラーです。\n"
constexpr char kEditorMemoryMessage[] =
    "\x83G\x83" "f\x83" "B\x83^\x8ew\x92\xe8\x82\xcc\x83\x81\x83\x82\x83\x8a\x81[\x83"
    "A\x83\x8d\x83P\x81[\x83V\x83\x87\x83\x93\x83G\x83\x89\x81[\x82\xc5\x82\xb7\x81" "B\n";
// "ページャ指定のメモリーアロケーションエラーです。\n"
constexpr char kPagerMemoryMessage[] =
    "\x83y\x81[\x83W\x83\x83\x8ew\x92\xe8\x82\xcc\x83\x81\x83\x82\x83\x8a\x81[\x83"
    "A\x83\x8d\x83P\x81[\x83V\x83\x87\x83\x93\x83G\x83\x89\x81[\x82\xc5\x82\xb7\x81" "B\n";
// "エディタ指定が未設定です。"
constexpr char kNoEditorMessage[] =
    "\x83G\x83" "f\x83" "B\x83^\x8ew\x92\xe8\x82\xaa\x96\xa2\x90\xdd\x92\xe8\x82\xc5\x82\xb7\x81" "B";
// "ページャ指定が未設定です。"
constexpr char kNoPagerMessage[] =
    "\x83y\x81[\x83W\x83\x83\x8ew\x92\xe8\x82\xaa\x96\xa2\x90\xdd\x92\xe8\x82\xc5\x82\xb7\x81" "B";
// "マシン情報が未設定です。"
constexpr char kNoMachineMessage[] =
    "\x83}\x83V\x83\x93\x8f\xee\x95\xf1\x82\xaa\x96\xa2\x90\xdd\x92\xe8\x82\xc5\x82\xb7\x81" "B";
// "ユーザーカスタマイズ用定義ファイルの定義をして下さい。"
constexpr char kDefineMessage[] =
    "\x83\x86\x81[\x83U\x81[\x83J\x83X\x83^\x83}\x83" "C\x83Y\x97p\x92\xe8\x8b`\x83t\x83@\x83"
    "C\x83\x8b\x82\xcc\x92\xe8\x8b`\x82\xf0\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81" "B";
// "ユーザーカスタマイズ用定義ファイルの次の行は正しくないため無視します。"
constexpr char kRejectedLineMessage[] =
    "\x83\x86\x81[\x83U\x81[\x83J\x83X\x83^\x83}\x83" "C\x83Y\x97p\x92\xe8\x8b`\x83t\x83@\x83"
    "C\x83\x8b\x82\xcc\x8e\x9f\x82\xcc\x8d\x73\x82\xcd\x90\xb3\x82\xb5\x82\xad\x82\xc8\x82\xa2"
    "\x82\xbd\x82\xdf\x96\xb3\x8e\x8b\x82\xb5\x82\xdc\x82\xb7\x81" "B";

[[noreturn]] void Fail(const char* message) {
  StdoutLine(message);
  ExitProgram(-1);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsBlankOrEquals(char c) { return IsBlank(c) || c == '='; }

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares the first bytes of text with an upper-case keyword, ignoring the
// case of ASCII letters only (bytes of double-byte characters stay as they
// are).  Stops at the end of text.
bool StartsWithKeyword(const char* text, const char* keyword) {
  for (; *keyword != '\0'; ++text, ++keyword) {
    if (*text == '\0' || UpperAscii(*text) != *keyword) return false;
  }
  return true;
}

// Bytes of a value up to its line end.
size_t ValueLength(const char* value) { return std::strcspn(value, "\r\n"); }

void RejectLine(const char* line) {
  std::array<char, kLineBufferSize> shown{};
  size_t length = ValueLength(line);
  if (length > shown.size() - 1) length = shown.size() - 1;
  std::memcpy(shown.data(), line, length);
  StdoutLine(kRejectedLineMessage);
  StdoutLine(shown.data());
}

// Removes one backslash of the first doubled pair: a root directory's name
// already ends in one before "\TQPOST.CFG" is added.
void MendDoubledBackslash(char* name) {
  char* pair = std::strstr(name, "\\\\");
  if (pair != nullptr) std::memmove(pair, pair + 1, std::strlen(pair + 1) + 1);
}

// Builds directory + separator + TQPOST.CFG into name (kCustomizationPathSize
// bytes) and tells whether such a file exists.  False, with name emptied,
// when the result does not fit.
bool TryDirectory(const char* directory, size_t directory_length, const char* separator,
                  char* name) {
  size_t separator_length = std::strlen(separator);
  if (directory_length + separator_length + sizeof kFileName > kCustomizationPathSize) {
    name[0] = '\0';
    return false;
  }
  std::memcpy(name, directory, directory_length);
  std::memcpy(name + directory_length, separator, separator_length);
  std::memcpy(name + directory_length + separator_length, kFileName, sizeof kFileName);
  MendDoubledBackslash(name);
  if (TheFileSystem().FileExists(name)) return true;
  name[0] = '\0';
  return false;
}

// The current directory first, then every directory of PATH in its order.
void FindCustomizationFile(char* name) {
  HostPath current{};
  if (TheFileSystem().CurrentDirectory(current.data(), current.size()) == 0 &&
      TryDirectory(current.data(), std::strlen(current.data()), "\\", name)) {
    return;
  }
  const char* path = GetEnvironmentVariable("PATH");
  while (path != nullptr && *path != '\0') {
    const char* end = std::strchr(path, ':');
    size_t length = end != nullptr ? static_cast<size_t>(end - path) : std::strlen(path);
    // An empty entry stands for the current directory, already searched.
    if (length > 0) {
      char last = path[length - 1];
      const char* separator = (last == '\\' || last == '/' || last == ':') ? "" : "\\";
      if (TryDirectory(path, length, separator, name)) return;
    }
    if (end == nullptr) break;
    path = end + 1;
  }
  name[0] = '\0';
}

// EDITOR and PAGGER: the value after blanks, tabs and "=", up to the line end.
bool TakeCommand(const char* line, const char* keyword_end, CommandText*& command,
                 const char* memory_message) {
  const char* value = keyword_end;
  while (IsBlankOrEquals(*value)) ++value;
  size_t length = ValueLength(value);
  if (length > kCommandTextMax) {
    RejectLine(line);
    return false;
  }
  void* block = HeapAllocate(sizeof(CommandText));
  if (block == nullptr) Fail(memory_message);
  if (command != nullptr) HeapFree(command);
  command = new (block) CommandText{};
  std::memcpy(command->data(), value, length);
  return true;
}

bool TakeMachineLine(const char* line, const char* text) {
  const char* p = text + 1;
  uint32_t number = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (number < kMachineCount) number = number * 10 + static_cast<uint32_t>(*p - '0');
  }
  if (*p != '\0') ++p;  // the separator, whatever it is
  while (IsBlankOrEquals(*p)) ++p;
  // The ";" counts only before the line's end: one beyond a carriage
  // return would take the line end into the name.
  const char* semicolon = static_cast<const char*>(std::memchr(p, ';', ValueLength(p)));
  if (number >= kMachineCount || semicolon == nullptr) {
    RejectLine(line);
    return false;
  }
  size_t name_length = static_cast<size_t>(semicolon - p);
  const char* path = semicolon + 1;
  size_t path_length = ValueLength(path);
  bool add_backslash = path_length == 0 || path[path_length - 1] != '\\';
  if (name_length > kNameTextMax || path_length + (add_backslash ? 1 : 0) > kPathTextMax) {
    RejectLine(line);
    return false;
  }
  MachineEntry& entry = MachineTable[number];
  entry.name.fill('\0');
  entry.path.fill('\0');
  std::memcpy(entry.name.data(), p, name_length);
  std::memcpy(entry.path.data(), path, path_length);
  if (add_backslash) entry.path[path_length] = '\\';
  return true;
}

bool IsLeadByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// The bytes of a title row: the text up to its line end, at most 78 bytes,
// and never the first half of a double-byte character alone.
size_t TitleLength(const char* text) {
  size_t end = ValueLength(text);
  size_t length = 0;
  while (length < end) {
    size_t character = (IsLeadByte(text[length]) && length + 1 < end) ? 2 : 1;
    if (length + character > kTitleTextMax) break;
    length += character;
  }
  return length;
}

void TakeTitleLine(const char* text, size_t& titles) {
  const char* p = text + 1;
  while (IsBlank(*p)) ++p;
  for (int skipped = 0; skipped < 2 && *p != '\0'; ++skipped) ++p;
  std::array<char, kTitleRowSize>& row = (*TitleLines)[titles++];
  row.fill('\0');
  std::memcpy(row.data(), p, TitleLength(p));
}

// One line of the file into line (kLineBufferSize bytes), as a line read
// gives it; over_long tells whether it went on past the buffer.  The rest of
// such a line, up to and including its line feed, is read and thrown away:
// it is part of this line, never a line of its own.  The count of bytes in
// line, 0 at the end of the file (-1 on a read error, which ends it too).
int32_t ReadWholeLine(FileSystem& files, FileHandle file, char* line, bool& over_long) {
  over_long = false;
  constexpr auto kSize = static_cast<int32_t>(kLineBufferSize);
  int32_t stored = files.ReadLine(file, line, kSize);
  if (stored < kSize - 1 || line[stored - 1] == '\n') return stored;
  std::array<char, kLineBufferSize> rest;
  for (;;) {
    int32_t more = files.ReadLine(file, rest.data(), kSize);
    if (more <= 0) break;
    over_long = true;
    if (rest[static_cast<size_t>(more) - 1] == '\n') break;
  }
  return stored;
}

// A heap block that lives while the file is read.  A fatal end leaves it to
// the process's end; when ExitProgram unwinds instead (under test), the
// block is given back on the way.
class ReadingBlock {
 public:
  explicit ReadingBlock(size_t size) : block_(HeapAllocate(size)) {}
  ~ReadingBlock() {
    if (block_ != nullptr) HeapFree(block_);
  }
  ReadingBlock(const ReadingBlock&) = delete;
  ReadingBlock& operator=(const ReadingBlock&) = delete;
  char* Text() const { return static_cast<char*>(block_); }

 private:
  void* block_;
};

// The file being read, closed on the way out in the same way: a fatal end
// under test must not leave it open, or repeated reads in one process fill
// the table of open files.
class ReadingFile {
 public:
  explicit ReadingFile(FileHandle file) : file_(file) {}
  ~ReadingFile() {
    if (file_ != kNoFile) TheFileSystem().Close(file_);
  }
  ReadingFile(const ReadingFile&) = delete;
  ReadingFile& operator=(const ReadingFile&) = delete;
  FileHandle Handle() const { return file_; }

 private:
  FileHandle file_;
};

}  // namespace

void CutAtCarriageReturn(char* text) {
  char* cr = std::strchr(text, '\r');
  if (cr != nullptr) *cr = '\0';
}

void ReadCustomizationFile() {
  ReadingBlock name_block(kCustomizationPathSize);
  char* name = name_block.Text();
  if (name == nullptr) Fail(kPathMemoryMessage);
  FindCustomizationFile(name);
  if (name[0] == '\0') Fail(kNotFoundMessage);
  FileSystem& files = TheFileSystem();
  ReadingFile reading(files.Open(name, "rb"));
  FileHandle file = reading.Handle();
  if (file == kNoFile) Fail(kNotFoundMessage);

  ReadingBlock line_block(kLineBufferSize);
  char* line = line_block.Text();
  if (line == nullptr) Fail(kLineMemoryMessage);
  void* title_block = HeapAllocate(sizeof(TitleBlock));
  if (title_block == nullptr) Fail(kTitleMemoryMessage);
  TitleLines = new (title_block) TitleBlock{};
  for (MachineEntry& entry : MachineTable) {
    entry.name.fill(static_cast<char>(kUndefinedMark));
    entry.path.fill(static_cast<char>(kUndefinedMark));
  }

  uint8_t found = 0;
  size_t titles = 0;
  bool over_long = false;
  while (ReadWholeLine(files, file, line, over_long) > 0) {
    if (line[0] == ';') continue;
    const char* text = line;
    while (IsBlank(*text)) ++text;
    bool title = *text == 'T' || *text == 't';
    if (over_long && !title) {
      // No setting fits in a line this long (and its keyword may lie
      // beyond what was read).
      RejectLine(line);
    } else if (StartsWithKeyword(text, "EDITOR")) {
      if (TakeCommand(line, text + 6, EditorCommand, kEditorMemoryMessage)) found |= kFoundEditor;
    } else if (StartsWithKeyword(text, "PAGGER")) {
      if (TakeCommand(line, text + 6, PagerCommand, kPagerMemoryMessage)) found |= kFoundPager;
    } else if (*text == 'M' || *text == 'm') {
      if (TakeMachineLine(line, text)) found |= kFoundMachine;
    } else if (title && titles < kTitleRows) {
      TakeTitleLine(text, titles);
    }
  }

  if ((found & kFoundEditor) == 0) StdoutLine(kNoEditorMessage);
  if ((found & kFoundPager) == 0) StdoutLine(kNoPagerMessage);
  if ((found & kFoundMachine) == 0) StdoutLine(kNoMachineMessage);
  if (found != (kFoundEditor | kFoundPager | kFoundMachine)) Fail(kDefineMessage);

  // The line buffer, the file and the name go back as the function ends.
}

}  // namespace tq
