#include "frame/main_menu.h"

#include <array>
#include <cstdint>

#include "compose/send_mail.h"
#include "config/machine_table.h"
#include "frame/core/line_input.h"
#include "frame/core/screen.h"
#include "mailbox/mail_file.h"
#include "mailbox/mail_management.h"
#include "mailbox/mail_view.h"
#include "mailbox/mailbox_scan.h"
#include "platform/files.h"

namespace tq {
namespace {

// "★☆★　ＴＱ－ＮＥＴシステム　メールユーティリティ　ＭＳ－ＤＯＳ汎用版　☆★☆"
constexpr char kMenuTitle[] =
    "\x81\x9a\x81\x99\x81\x9a\x81@\x82s\x82p\x81|\x82m\x82" "d\x82s\x83V\x83X\x83" "e\x83\x80\x81@\x83\x81"
    "\x81[\x83\x8b\x83\x86\x81[\x83" "e\x83" "B\x83\x8a\x83" "e\x83" "B\x81@\x82l\x82r\x81|\x82" "c\x82n\x82r"
    "\x94\xc4\x97p\x94\xc5\x81@\x81\x99\x81\x9a\x81\x99";

struct MenuEntry {
  int16_t row;
  const char* text;
};
constexpr int16_t kEntryColumn = 25;
constexpr std::array<MenuEntry, 4> kEntries = {{
    {16, "\x82P\x81" "D\x83\x81\x81[\x83\x8b\x82\xcc\x91\x97\x90M"},                  // "１．メールの送信"
    {18, "\x82Q\x81" "D\x96\xa2\x93\xc7\x83\x81\x81[\x83\x8b\x82\xf0\x93\xc7\x82\xde"},  // "２．未読メールを読む"
    {20, "\x82R\x81" "D\x95\xdb\x91\xb6\x83\x81\x81[\x83\x8b\x82\xf0\x93\xc7\x82\xde"},  // "３．保存メールを読む"
    {22, "\x82O\x81" "D\x8fI\x97\xb9"},                                                 // "０．終了"
}};

// "番号を指定しリターンキーを押して下さい。"
constexpr char kPrompt[] =
    "\x94\xd4\x8d\x86\x82\xf0\x8ew\x92\xe8\x82\xb5\x83\x8a\x83^\x81[\x83\x93\x83L\x81[\x82\xf0\x89\x9f\x82\xb5"
    "\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81" "B";
constexpr char kNewMailNotice[] = "You have new mail(s) !";

// Only Return ends the field; 0xFF closes the set.
constexpr uint8_t kChoiceTerminators[] = {0x0D, 0xFF};

void SendMailEntry() { SendMail(); }
void UnreadMailEntry() { ShowMailView(ScanUnread | ScanNew); }
void SavedMailEntry() { ShowMailView(ScanSaved); }

// One typed byte and its NUL, kept from one pass of the loop to the next.
std::array<char, 2> Choice;

// Whether the notice stands on the screen since the menu was drawn.
bool NoticeShown = false;
// The own mailbox as the last check saw it.
DirectoryMark MailboxMark;

// The new-mail check: a scan of the own mailbox for new mail, and the
// notice when there is some.  The notice then tells of the mails found
// (mail_management.h).  True when it wrote the notice.
bool CheckForNewMail() {
  PackedStamp scan_time;
  MakeStamp(scan_time);
  if ((ScanMailbox(ScanNew, OwnMailboxDirectory()) & ScanNew) == 0) return false;
  MoveCursor(1, 58);
  ConsoleText(kNewMailNotice);
  NoticeShown = true;
  RememberAnnouncedMail(scan_time);
  return true;
}

// While the menu waits for a choice, mail may arrive: it is looked for
// until the notice stands (after that the screen would not change), and the
// notice then comes without a key.  The mailbox is scanned again only when
// its names changed, so an idle menu costs a stat a look.
bool LookForNewMail() {
  return !NoticeShown && TheFileSystem().DirectoryChangedSince(OwnMailboxDirectory(), MailboxMark) &&
         CheckForNewMail();
}

}  // namespace

std::array<MenuHandler, kMenuHandlerCount> MenuHandlers = {SendMailEntry, UnreadMailEntry, SavedMailEntry};

void ShowMainMenu() {
  ClearScreen();
  // Without a TitleLines block, empty lines are written in its place.
  for (size_t row = 0; row < kTitleRows; ++row) {
    StdoutLine(TitleLines != nullptr ? (*TitleLines)[row].data() : "");
  }
  MoveCursor(14, 1);
  StdoutLine(kMenuTitle);
  for (const MenuEntry& entry : kEntries) {
    MoveCursor(entry.row, kEntryColumn);
    StdoutLine(entry.text);
  }
  MoveCursor(24, 15);
  ConsoleText(kPrompt);
}

void MenuLoop() {
  for (;;) {
    ShowMainMenu();
    NoticeShown = false;
    // Marked before the scan: a mail that arrives during it shows as a
    // change at the next look.
    TheFileSystem().DirectoryChangedSince(OwnMailboxDirectory(), MailboxMark);
    CheckForNewMail();
    for (;;) {
      LineInput(55, 24, 1, kChoiceTerminators, Choice.data(), 0, LookForNewMail);
      uint8_t choice = static_cast<uint8_t>(Choice[0] - '0');
      if (choice == 0) return;
      if (choice <= kMenuHandlerCount) {
        MenuHandlers[choice - 1]();
        break;
      }
    }
  }
}

}  // namespace tq
