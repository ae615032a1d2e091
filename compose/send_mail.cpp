// The send workflow behind menu entry 1: recipients, the editor or the -f
// document, the send question, the outgoing mail file, delivery, and the
// clean-up of the temporary files.
#include <array>
#include <cstring>

#include "compose/recipients.h"
#include "compose/send_mail.h"
#include "frame/core/temp_files.h"
#include "config/machine_table.h"
#include "frame/core/frame_state.h"
#include "frame/core/line_input.h"
#include "frame/core/screen.h"
#include "mailbox/mail_file.h"
#include "mailbox/mail_keep.h"
#include "platform/commands.h"
#include "platform/files.h"

namespace tq {

std::array<char, kEditWorkNameSize> EditWorkFileName{};

namespace {

// ファイルサイズが０の為、送信しません。何かキーを押して下さい。
constexpr char kEmptyDocument[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x83\x54\x83\x43\x83\x59\x82\xaa\x82\x4f\x82\xcc\x88\xd7\x81\x41"
    "\x91\x97\x90\x4d\x82\xb5\x82\xdc\x82\xb9\x82\xf1\x81\x42\x89\xbd\x82\xa9\x83\x4c\x81\x5b\x82\xf0"
    "\x89\x9f\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81\x42";
// メールを送信します。　よろしいですか？　(y/n)[Y]
constexpr char kSendQuestion[] =
    "\x83\x81\x81\x5b\x83\x8b\x82\xf0\x91\x97\x90\x4d\x82\xb5\x82\xdc\x82\xb7\x81\x42\x81\x40\x82\xe6"
    "\x82\xeb\x82\xb5\x82\xa2\x82\xc5\x82\xb7\x82\xa9\x81\x48\x81\x40(y/n)[Y]";
// メール編集用作業ファイルを保存しますか？(y/n)[Y]
constexpr char kSaveQuestion[] =
    "\x83\x81\x81\x5b\x83\x8b\x95\xd2\x8f\x57\x97\x70\x8d\xec\x8b\xc6\x83\x74\x83\x40\x83\x43\x83\x8b"
    "\x82\xf0\x95\xdb\x91\xb6\x82\xb5\x82\xdc\x82\xb7\x82\xa9\x81\x48(y/n)[Y]";
// \r\nメールファイルが作成できません。送信しません。何かキーを押して下さい。
constexpr char kMailFileFailed[] =
    "\r\n\x83\x81\x81\x5b\x83\x8b\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x8d\xec\x90\xac\x82\xc5\x82\xab"
    "\x82\xdc\x82\xb9\x82\xf1\x81\x42\x91\x97\x90\x4d\x82\xb5\x82\xdc\x82\xb9\x82\xf1\x81\x42\x89\xbd\x82"
    "\xa9\x83\x4c\x81\x5b\x82\xf0\x89\x9f\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81\x42";

constexpr char kEditTemplate[] = "EDXXXXXX";
constexpr char kMailTemplate[] = "MLXXXXXX";
// The editor's backup copies of the work files: a work file's name with the
// extension BAK.  Only names the template can give go; other files of the
// directory whose names begin with ED and end in .BAK (a user's "edit.bak")
// are the user's.
constexpr char kBackupSearch[] = "ED??????.BAK";
constexpr char kBackupExtension[] = ".BAK";
constexpr size_t kBackupNameLength = 12;

// Both questions are 48 bytes wide; the default Y stands between the
// brackets, two columns before the end.
constexpr int16_t kQuestionWidth = 48;
constexpr int16_t kDefaultOffset = kQuestionWidth - 2;
static_assert(sizeof kSendQuestion - 1 == kQuestionWidth && sizeof kSaveQuestion - 1 == kQuestionWidth);
constexpr int16_t kSendRow = 20;
constexpr int16_t kSendColumn = 5;
constexpr int16_t kSaveRow = 24;
constexpr int16_t kSaveColumn = 1;

constexpr uint8_t kCrOnly[] = {0x0D, 0xFF};

// The editor command line.
constexpr size_t kLineBufferSize = 512;
using LineBuffer = std::array<char, kLineBufferSize>;
// The command, one blank and the work file's name always fit the line, and
// a work file's name always fits DocumentFileName.
static_assert(kCommandSize - 1 + 1 + kEditWorkNameSize <= kLineBufferSize);
static_assert(kEditWorkNameSize <= kDocumentFileNameSize);
static_assert(kTempNameSize <= kEditWorkNameSize);

// Copies a NUL-terminated text into a field, never past it.
template <size_t N>
void CopyName(std::array<char, N>& field, const char* text) {
  size_t length = strnlen(text, N - 1);
  std::memcpy(field.data(), text, length);
  field[length] = '\0';
}

// Asks until the answer is Y, y, N, n or Enter alone; the text of the
// question is already on the screen.  Returns the answer's first byte (NUL
// for Enter).
char AskYesNo(int16_t row, int16_t default_column) {
  std::array<char, 2> answer{};
  for (;;) {
    MoveCursor(row, default_column);
    ConsoleText("Y");
    LineInput(default_column, row, 1, kCrOnly, answer.data(), 1);
    char c = answer[0];
    if (c == 'Y' || c == 'y' || c == 'N' || c == 'n' || c == '\0') return c;
  }
}

bool IsNo(char answer) { return answer == 'N' || answer == 'n'; }

void DeleteEditWorkFile() {
  // While no work file has been made the name is empty and names nothing.
  DeleteTempFile(EditWorkFileName.data());
}

// The name as stored, when it is the backup of a work file: the template's
// eight characters, then ".BAK".
bool IsWorkFileBackup(const char* name) {
  if (strnlen(name, kBackupNameLength + 1) != kBackupNameLength) return false;
  if (std::memcmp(name + kBackupNameLength - 4, kBackupExtension, 4) != 0) return false;
  std::array<char, kBackupNameLength - 3> base{};
  std::memcpy(base.data(), name, kBackupNameLength - 4);
  return TemplateCanGive(kEditTemplate, base.data());
}

// Deletes the editor's backups of work files in the current directory
// (ordinary files only: read-only, hidden and system files stay).
void DeleteWorkFileBackups() {
  FileSystem& files = TheFileSystem();
  // Names first, deletions after, so the search never sees its own work.
  std::array<std::array<char, kBackupNameLength + 1>, 16> doomed{};
  for (;;) {
    size_t count = 0;
    FindData data{};
    for (int16_t r = files.FindFirst(kBackupSearch, 0x00, data); r == 0 && count < doomed.size();
         r = files.FindNext(data)) {
      const char* name = reinterpret_cast<const char*>(&data[kFindNameOffset]);
      if ((data[kFindAttributeOffset] & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory)) != 0 ||
          !IsWorkFileBackup(name)) {
        continue;
      }
      CopyName(doomed[count++], name);
    }
    size_t deleted = 0;
    for (size_t i = 0; i < count; ++i) deleted += files.Delete(doomed[i].data()) == 0 ? 1 : 0;
    // A full list may have left more behind; another round finds them, as
    // long as each round deletes something.
    if (count < doomed.size() || deleted == 0) return;
  }
}

// Makes the empty work file, runs the editor on it and removes the
// editor's backup copies.
void EditNewDocument() {
  CopyName(EditWorkFileName, CreateTempFile(kEditTemplate));
  TheFileSystem().Close(TempStream);
  TempStream = kNoFile;
  // While the editor has it, the work file is the user's: an end of the
  // program leaves it to the editor.  Afterwards it goes at an end only
  // while it is empty, as the program itself would delete it then; a text
  // typed into it stays.
  TheFileSystem().ForgetAtEnding(EditWorkFileName.data());
  std::memcpy(DocumentFileName, EditWorkFileName.data(), std::strlen(EditWorkFileName.data()) + 1);

  LineBuffer line{};
  size_t length = 0;
  if (EditorCommand != nullptr) {
    length = strnlen(EditorCommand->data(), EditorCommand->size() - 1);
    std::memcpy(line.data(), EditorCommand->data(), length);
  }
  line[length++] = ' ';
  size_t name_length = std::strlen(EditWorkFileName.data());
  std::memcpy(line.data() + length, EditWorkFileName.data(), name_length + 1);
  TheCommandInterpreter().Run(line.data());
  TheFileSystem().RemoveAtEnding(EditWorkFileName.data(), true);
  DeleteWorkFileBackups();
}

// The header and the document's bytes into TempStream, which is closed
// afterwards.  False when a piece could not be read or written whole: the
// file would reach the recipients cut short.
bool WriteOutgoingMail() {
  FileSystem& files = TheFileSystem();
  MailHeader header;
  MakeStamp(header.stamp);
  header.sender = static_cast<uint8_t>(OwnMachineNo & 0xFF);
  std::array<uint8_t, kMailHeaderSize> header_bytes{};
  EncodeMailHeader(header, header_bytes.data());
  bool whole = files.Write(TempStream, header_bytes.data(), kMailHeaderSize) == kMailHeaderSize;

  FileHandle document = files.Open(DocumentFileName, "rb");
  if (document == kNoFile) {
    whole = false;
  } else {
    // Line by line by the lines' counts (a line holding NUL bytes is
    // copied whole), written in chunks.
    whole = CopyText(document, TempStream) && whole;
    files.Close(document);
  }
  if (files.Close(TempStream) != 0) whole = false;
  TempStream = kNoFile;
  return whole;
}

}  // namespace

void ClearLeftoverOutgoingMail() { ClearLeftoverTempFiles(kMailTemplate); }

int32_t DocumentLength() {
  if (DocumentFileName == nullptr) return 0;
  FileHandle file = TheFileSystem().Open(DocumentFileName, "rb");
  if (file == kNoFile) return 0;
  int32_t length = TheFileSystem().Length(file);
  TheFileSystem().Close(file);
  return length < 0 ? 0 : length;
}

int16_t SendMail() {
  if (RecipientListEmpty() && SelectRecipients() == -1) return -1;

  if (DocumentFileName[0] == '\0') EditNewDocument();

  ClearScreen();
  MoveCursor(kSendRow, kSendColumn);
  if (DocumentLength() == 0) {
    ConsoleText(kEmptyDocument);
    WaitForKey();
    DeleteEditWorkFile();
  } else {
    ConsoleText(kSendQuestion);
    if (IsNo(AskYesNo(kSendRow, kSendColumn + kDefaultOffset))) {
      DeleteEditWorkFile();
    } else {
      CopyName(TempFileName, CreateHeldTempFile(kMailTemplate));
      if (WriteOutgoingMail()) {
        DeliverMail();
      } else {
        ConsoleText(kMailFileFailed);
        WaitForKey();
      }
      DeleteTempFile(TempFileName.data());

      if ((RunFlags & kRunDocumentGiven) == 0) {
        ClearScreen();
        MoveCursor(kSaveRow, kSaveColumn);
        ConsoleText(kSaveQuestion);
        if (IsNo(AskYesNo(kSaveRow, kSaveColumn + kDefaultOffset))) DeleteEditWorkFile();
      }
    }
  }

  // A work file that is left is the user's from here on.
  if (EditWorkFileName[0] != '\0') TheFileSystem().ForgetAtEnding(EditWorkFileName.data());
  if ((RunFlags & kRunDocumentGiven) == 0) DocumentFileName[0] = '\0';
  if ((RunFlags & kRunRecipientsGiven) == 0) ClearRecipientList();
  return 0;
}

}  // namespace tq
