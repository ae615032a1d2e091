#include "mailbox/mail_view.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "config/machine_table.h"
#include "frame/core/line_input.h"
#include "frame/core/screen.h"
#include "frame/core/temp_files.h"
#include "mailbox/list_text.h"
#include "mailbox/mail_keep.h"
#include "mailbox/mail_management.h"
#include "mailbox/mailbox_scan.h"
#include "platform/commands.h"
#include "platform/files.h"

namespace tq {
namespace {

constexpr char kPagerCopyTemplate[] = "TPXXXXXX";
constexpr int16_t kPageRows = 22;
constexpr int16_t kPromptRow = 23;
constexpr int16_t kCommandColumn = 59;
constexpr int16_t kCommandLength = 3;
constexpr int16_t kQuestionRow = 24;
constexpr int16_t kAnswerColumn = 37;
constexpr int32_t kFirstLineLimit = 30;
constexpr size_t kDateTextSize = 16;

const uint8_t kListTerminators[] = {'Q', 'q', 'N', 'n', 'B', 'b', '\r', 0xFF};
const uint8_t kAnswerTerminators[] = {'\r', 0xFF};

// "    You have no mail !"
constexpr char kNoMailText[] = "    You have no mail !";
// "何かキーを押して下さい。"
constexpr char kPressAnyKey[] =
    "\x89\xbd\x82\xa9\x83L\x81[\x82\xf0\x89\x9f\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81" "B";
// "番号+ﾘﾀｰﾝｷｰ : ﾒｰﾙを見る　N : 次の頁　B : 前の頁　Q : 終了"
constexpr char kListPrompt[] =
    "\x94\xd4\x8d\x86+\xd8\xc0\xb0\xdd\xb7\xb0 : \xd2\xb0\xd9\x82\xf0\x8c\xa9\x82\xe9\x81@N : \x8e\x9f\x82\xcc"
    "\x95\xc5\x81@B : \x91O\x82\xcc\x95\xc5\x81@Q : \x8fI\x97\xb9";
// "読んだメールをセーブしますか？(y/n)[Y]"
constexpr char kKeepQuestion[] =
    "\x93\xc7\x82\xf1\x82\xbe\x83\x81\x81[\x83\x8b\x82\xf0\x83Z\x81[\x83u\x82\xb5\x82\xdc\x82\xb7\x82\xa9\x81H"
    "(y/n)[Y]";
// "ページャのコマンド行が長すぎます。何かキーを押して下さい。"
constexpr char kPagerLineTooLong[] =
    "\x83y\x81[\x83W\x83\x83\x82\xcc\x83R\x83}\x83\x93\x83h\x8ds\x82\xaa\x92\xb7\x82\xb7\x82\xac\x82\xdc\x82\xb7"
    "\x81" "B\x89\xbd\x82\xa9\x83L\x81[\x82\xf0\x89\x9f\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81" "B";
// " 書き込みエラーのため中断します。何かキーを押して下さい。": the program's
// write error, as delivery reports it, and the key to go on.
constexpr char kWriteFailed[] =
    " \x8f\x91\x82\xab\x8d\x9e\x82\xdd\x83G\x83\x89\x81[\x82\xcc\x82\xbd\x82\xdf\x92\x86\x92" "f\x82\xb5\x82\xdc"
    "\x82\xb7\x81" "B\x89\xbd\x82\xa9\x83L\x81[\x82\xf0\x89\x9f\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81" "B";
// "メールの読み出しに失敗しました。何かキーを押して下さい。"
constexpr char kMailUnreadable[] =
    "\x83\x81\x81[\x83\x8b\x82\xcc\x93\xc7\x82\xdd\x8fo\x82\xb5\x82\xc9\x8e\xb8\x94s\x82\xb5\x82\xdc\x82\xb5\x82\xbd"
    "\x81" "B\x89\xbd\x82\xa9\x83L\x81[\x82\xf0\x89\x9f\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81" "B";

// The sender column: the machine's name, "#n" for a number that names no
// defined machine, "?" when the header could not be read at all.
void SenderColumn(bool have_header, uint8_t sender, std::array<char, kMachineNameSize>& column) {
  if (!have_header) {
    std::snprintf(column.data(), column.size(), "?");
  } else if (sender < kMachineCount && MachineDefined(sender)) {
    const auto& name = MachineTable[sender].name;
    size_t length = BoundedLength(name.data(), name.size() - 1);
    std::memcpy(column.data(), name.data(), length);
    column[length] = '\0';
  } else {
    std::snprintf(column.data(), column.size(), "#%u", static_cast<unsigned>(sender));
  }
}

// The first line shown in the list is the sender's text.  A control byte in
// it (an escape sequence above all) would act on the console instead of
// being shown: it could move the cursor, clear the screen or change the
// terminal's settings.  Such bytes are shown as blanks; only the line's end
// (its line feed and the carriage return before it) goes out as it is.
// Bytes below 0x20 and 0x7F are never part of a double-byte character.
void BlankControlBytes(char* text) {
  size_t length = std::strlen(text);
  for (size_t i = 0; i < length; ++i) {
    uint8_t byte = static_cast<uint8_t>(text[i]);
    bool line_end = (byte == '\n' && i + 1 == length) ||
                    (byte == '\r' && (i + 1 == length || (i + 2 == length && text[i + 1] == '\n')));
    if ((byte < 0x20 || byte == 0x7F) && !line_end) text[i] = ' ';
  }
}

void ListEntry(const char* directory, uint16_t index, int16_t row) {
  const MailboxEntry& entry = MailboxTable[index];
  // The path buffer first holds the mail's path, then its first line.
  PathBuffer buffer;
  MailHeader header;
  bool have_header = BuildEntryPath(buffer, directory, entry) && ReadMailHeader(buffer.data(), header);
  std::array<char, kDateTextSize> date_text{};
  if (have_header) FormatStamp(header.stamp, date_text.data());
  std::array<char, kMachineNameSize> sender{};
  SenderColumn(have_header, header.sender, sender);

  FileHandle mail = have_header ? TheFileSystem().Open(buffer.data(), "rb") : kNoFile;
  buffer[0] = '\0';
  if (mail != kNoFile) {
    if (TheFileSystem().Seek(mail, kMailHeaderSize, kSeekSet) != 0 ||
        TheFileSystem().ReadLine(mail, buffer.data(), kFirstLineLimit + 1) <= 0) {
      buffer[0] = '\0';  // an empty text shows an empty column
    }
    TheFileSystem().Close(mail);
    EndBeforeSplitCharacter(buffer.data());
    BlankControlBytes(buffer.data());
  }
  MoveCursor(row, 1);
  ConsolePrintf("%3d %-8s %14s %6ldBytes %-30s", index + 1, sender.data(), date_text.data(),
                static_cast<long>(EntryFileSize(entry)), buffer.data());
}

// A list number as %d reads it: leading blanks, a sign, digits.  0 when the
// field holds no number.
int32_t FieldNumber(const char* field) {
  size_t i = 0;
  while (field[i] == ' ' || field[i] == '\t') ++i;
  bool negative = false;
  if (field[i] == '+' || field[i] == '-') negative = field[i++] == '-';
  int32_t number = 0;
  for (; field[i] >= '0' && field[i] <= '9' && number < 100000; ++i) number = number * 10 + (field[i] - '0');
  return negative ? -number : number;
}

void ShowNotice(const char* text) {
  MoveCursor(kQuestionRow, 1);
  ConsoleText(text);
  WaitForKey();
}

// The pager's command line is the host's only, not a path of any stored
// format: it has room for the longest pager command the customization file
// takes, a space and the name of the pager copy.
using PagerLine = std::array<char, kCommandSize + kTempNameSize>;

bool BuildPagerLine(PagerLine& line) {
  line[0] = '\0';
  if (PagerCommand == nullptr) return false;
  size_t command_length = BoundedLength(PagerCommand->data(), PagerCommand->size());
  size_t name_length = BoundedLength(TempFileName.data(), TempFileName.size());
  if (command_length + 1 + name_length >= line.size()) return false;
  std::memcpy(line.data(), PagerCommand->data(), command_length);
  line[command_length] = ' ';
  std::memcpy(line.data() + command_length + 1, TempFileName.data(), name_length);
  line[command_length + 1 + name_length] = '\0';
  return true;
}

}  // namespace

void FormatStamp(const PackedStamp& stamp, char* text) {
  std::snprintf(text, kDateTextSize, "%02d-%02d-%02d %02d:%02d", ((stamp.date >> 9) + 80) % 100,
                (stamp.date >> 5) & 15, stamp.date & 31, stamp.time >> 11, (stamp.time >> 5) & 63);
}

void ClearMailViewLeftovers() {
  ClearLeftoverTempFiles(kPagerCopyTemplate);
  ClearLeftoverKeepFiles(OwnMailboxDirectory());
}

uint16_t ShowMailView(uint16_t mode) {
  ClearScreen();
  MoveCursor(1, 58);
  if (ScanMailbox(mode, OwnMailboxDirectory()) & mode) return BrowseMailList(mode);
  ConsoleText(kNoMailText);
  MoveCursor(24, 1);
  ConsoleText(kPressAnyKey);
  WaitForKey();
  return 0;
}

uint16_t BrowseMailList(uint16_t mode) {
  const char* directory = OwnMailboxDirectory();
  std::array<char, kCommandLength + 1> field{};
  uint16_t next = 0;
  int16_t row = 1;
  for (;;) {
    while (row <= kPageRows && next < MailboxCount) {
      ListEntry(directory, next, row);
      ++row;
      ++next;
    }
    MoveCursor(kPromptRow, 1);
    ConsoleText(kListPrompt);
    for (bool listing_again = false; !listing_again;) {
      uint16_t key = LineInput(kCommandColumn, kPromptRow, kCommandLength, kListTerminators, field.data(), 0);
      switch (key) {
        case 'N':
        case 'n':
          if (next < MailboxCount) {
            ClearScreen();
            row = 1;
            listing_again = true;
          }
          break;
        case 'B':
        case 'b':
          if (next > kPageRows) {
            ClearScreen();
            next = static_cast<uint16_t>(kPageRows * ((next - 1) / kPageRows) - kPageRows);
            row = 1;
            listing_again = true;
          }
          break;
        case 'Q':
        case 'q':
          return key;
        case '\r': {
          if (field[0] == '\0' || MailboxCount == 0) break;
          int32_t number = FieldNumber(field.data());
          if (number < 1 || number > MailboxCount) break;
          ReadListedMail(static_cast<uint16_t>(number));
          next = 0;
          row = 1;
          ScanMailbox(mode, directory);
          listing_again = true;
          break;
        }
        default:
          break;  // a double-byte key whose second byte is a terminator
      }
    }
  }
}

void ReadListedMail(uint16_t number) {
  const char* directory = OwnMailboxDirectory();
  const char* name = CreateHeldTempFile(kPagerCopyTemplate);
  size_t name_length = BoundedLength(name, TempFileName.size() - 1);
  std::memcpy(TempFileName.data(), name, name_length);
  TempFileName[name_length] = '\0';

  PathBuffer buffer;
  MailHeader header;
  bool listed = number >= 1 && number <= MailboxCount;
  FileHandle mail = kNoFile;
  if (listed && BuildEntryPath(buffer, directory, MailboxTable[number - 1])) {
    mail = TheFileSystem().Open(buffer.data(), "rb");
  }
  // A mail that is gone since the listing, or a copy that is not whole, is
  // neither shown nor offered for keeping: keeping an incomplete copy would
  // cut the mail.
  // The mail stays open until it is kept or deleted, to tell it from a
  // mail put under its name meanwhile; its header is read through the same
  // opening, so a keep never joins one mail's header to another's text.
  bool copied = mail != kNoFile && ReadMailHeader(mail, header) && CopyText(mail, TempStream);
  copied = TheFileSystem().Close(TempStream) == 0 && copied;
  TempStream = kNoFile;
  if (!copied) {
    ShowNotice(kMailUnreadable);
  } else if (PagerLine pager_line; !BuildPagerLine(pager_line)) {
    ShowNotice(kPagerLineTooLong);
  } else {
    TheCommandInterpreter().Run(pager_line.data());

    MoveCursor(kQuestionRow, 1);
    ConsoleText(kKeepQuestion);
    std::array<char, kCommandLength + 1> answer{};
    do {
      MoveCursor(kQuestionRow, kAnswerColumn);
      ConsoleText("Y");
      LineInput(kAnswerColumn, kQuestionRow, 1, kAnswerTerminators, answer.data(), 1);
    } while (std::strchr("YyNn", answer[0]) == nullptr);  // the NUL of Enter alone is found too

    // A keep or a delete that cannot be done (a full disk, a read-only
    // mail) leaves the mail as it was, and says so.
    // Only the mail shown: another program may have deleted it meanwhile
    // and the station published a new one under its name.
    bool done = false;
    if (BuildEntryPath(buffer, directory, MailboxTable[number - 1])) {
      if (answer[0] == 'N' || answer[0] == 'n') {
        done = TheFileSystem().StillNamed(mail, buffer.data()) && TheFileSystem().Delete(buffer.data()) == 0;
      } else {
        done = KeepMailText(directory, buffer.data(), mail, header, TempFileName.data());
      }
    }
    if (!done) ShowNotice(kWriteFailed);
  }
  if (mail != kNoFile) TheFileSystem().Close(mail);
  ClearScreen();
  DeleteTempFile(TempFileName.data());
}

}  // namespace tq
