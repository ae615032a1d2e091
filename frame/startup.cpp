#include "frame/startup.h"

#include <array>
#include <cstring>

#include "compose/recipients.h"
#include "compose/send_mail.h"
#include "config/customization_file.h"
#include "config/machine_table.h"
#include "frame/core/frame_state.h"
#include "frame/main_menu.h"
#include "frame/core/screen.h"
#include "lan/driver_attach.h"
#include "mailbox/mail_management.h"
#include "mailbox/mail_view.h"
#include "platform/far_address.h"
#include "platform/program_exit.h"

namespace tq {
namespace {

constexpr char kBanner[] = "\n << TQ-NET System MAIL Utility TQPOST.EXE Ver 1.00 >>\n";
// "メモリーアロケーションエラーです。\n"
constexpr char kMemoryMessage[] =
    "\x83\x81\x83\x82\x83\x8a\x81[\x83" "A\x83\x8d\x83P\x81[\x83V\x83\x87\x83\x93\x83G\x83\x89\x81[\x82\xc5"
    "\x82\xb7\x81" "B\n";
// "文書ファイル名が長すぎます。処理を中断します。\n"
constexpr char kDocumentNameTooLong[] =
    "\x95\xb6\x8f\x91\x83t\x83@\x83" "C\x83\x8b\x96\xbc\x82\xaa\x92\xb7\x82\xb7\x82\xac\x82\xdc\x82\xb7\x81"
    "B\x8f\x88\x97\x9d\x82\xf0\x92\x86\x92" "f\x82\xb5\x82\xdc\x82\xb7\x81" "B\n";
// "ＴＱ－ＮＥＴシステム メールユーティリティ\n"
constexpr char kUsage1[] =
    "\x82s\x82p\x81|\x82m\x82" "d\x82s\x83V\x83X\x83" "e\x83\x80 \x83\x81\x81[\x83\x8b\x83\x86\x81[\x83"
    "e\x83" "B\x83\x8a\x83" "e\x83" "B\n";
// "\n使用法\n"
constexpr char kUsage2[] = "\n\x8eg\x97p\x96@\n";
// "    TQPOST　[-f文書ﾌｧｲﾙ名] [相手先ﾏｼﾝ番号,･･･]\n\n" (a full-width space after TQPOST)
constexpr char kUsage3[] =
    "    TQPOST\x81@[-f\x95\xb6\x8f\x91\xcc\xa7\xb2\xd9\x96\xbc] [\x91\x8a\x8e\xe8\x90\xe6\xcf\xbc\xdd\x94\xd4"
    "\x8d\x86,\xa5\xa5\xa5]\n\n";
// "TQ-NET ドライバーが組み込まれていません。\n"
constexpr char kNoDriverMessage[] =
    "TQ-NET \x83h\x83\x89\x83" "C\x83o\x81[\x82\xaa\x91g\x82\xdd\x8d\x9e\x82\xdc\x82\xea\x82\xc4\x82\xa2"
    "\x82\xdc\x82\xb9\x82\xf1\x81" "B\n";
// "\tTQ-NET 停止中"
constexpr char kStoppedMessage[] = "\tTQ-NET \x92\xe2\x8e~\x92\x86";
// "ステーション名 " station " はマシン情報に定義されていません。"
constexpr char kStationPrefix[] = "\x83X\x83" "e\x81[\x83V\x83\x87\x83\x93\x96\xbc ";
constexpr char kStationSuffix[] =
    " \x82\xcd\x83}\x83V\x83\x93\x8f\xee\x95\xf1\x82\xc9\x92\xe8\x8b`\x82\xb3\x82\xea\x82\xc4\x82\xa2\x82\xdc"
    "\x82\xb9\x82\xf1\x81" "B";
// "TQPOST.CFG にこのマシンのマシン情報を定義して下さい。"
constexpr char kStationAdvice[] =
    "TQPOST.CFG \x82\xc9\x82\xb1\x82\xcc\x83}\x83V\x83\x93\x82\xcc\x83}\x83V\x83\x93\x8f\xee\x95\xf1\x82\xf0"
    "\x92\xe8\x8b`\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81" "B";

constexpr uint16_t kStateRunning = 1;

// The status record stays at one address for the whole run, so its far
// address needs a single registry window.
DriverStatus Status;

[[noreturn]] void Fail(const char* message) {
  StdoutLine(message);
  ExitProgram(-1);
}

void WriteUsage() {
  StdoutLine(kUsage1);
  StdoutLine(kUsage2);
  StdoutLine(kUsage3);
}

// The driver keeps the station name; one byte more than a machine name can
// hold is read, so that a longer station name matches no entry instead of
// matching by its first 8 bytes.
using StationName = std::array<char, kMachineNameSize + 1>;

bool ReadStationName(StationName& name) {
  name.fill('\0');
  const char* source = static_cast<const char*>(ResolveFar(DriverStationName(Status)));
  if (source == nullptr) return false;
  for (size_t i = 0; i < kMachineNameSize && source[i] != '\0'; ++i) name[i] = source[i];
  return true;
}

}  // namespace

void ParseCommandLine(int argc, char** argv) {
  ClearRecipientList();
  RunFlags = 0;
  DocumentFileName = static_cast<char*>(HeapAllocate(kDocumentFileNameSize));
  if (DocumentFileName == nullptr) Fail(kMemoryMessage);
  DocumentFileName[0] = '\0';

  // Backwards, so that the leftmost -f and the leftmost recipient list are
  // the ones that stand in the end.
  for (int i = argc - 1; i >= 1; --i) {
    char* argument = argv[i];
    if (argument[0] != '-' && argument[0] != '/') {
      ParseRecipients(argument);
      RunFlags |= kRunRecipientsGiven;
      continue;
    }
    switch (argument[1]) {
      case 'f':
      case 'F': {
        // A name cut to fit would send some other file: refuse it.
        size_t length = std::strlen(argument + 2);
        if (length >= kDocumentFileNameSize) Fail(kDocumentNameTooLong);
        std::memcpy(DocumentFileName, argument + 2, length + 1);
        RunFlags |= kRunDocumentGiven;
        break;
      }
      case 'h':
      case 'H':
      case '?':
        WriteUsage();
        ExitProgram(0);
      default:
        break;
    }
  }
}

void FindOwnMachine(const char* station_name) {
  int16_t found = -1;
  if (station_name != nullptr) {
    for (int16_t i = 0; i < static_cast<int16_t>(kMachineCount); ++i) {
      if (!MachineDefined(i)) continue;
      if (std::strncmp(MachineTable[static_cast<size_t>(i)].name.data(), station_name, kMachineNameSize) == 0) {
        found = i;
        break;
      }
    }
  }
  // Everything from here on reads and writes the own entry's mailbox and
  // sends as its number, so the run cannot go on without one.
  if (found < 0) {
    StdoutText(kStationPrefix);
    StdoutText(station_name != nullptr ? station_name : "");
    StdoutLine(kStationSuffix);
    StdoutLine(kStationAdvice);
    ExitProgram(-1);
  }
  OwnMachineNo = found;

  std::array<char, kMachinePathSize>& path = MachineTable[static_cast<size_t>(found)].path;
  size_t length = 0;
  while (length < path.size() && path[length] != '\0') ++length;
  if ((length == 0 || path[length - 1] != '\\') && length + 1 < path.size()) {
    path[length] = '\\';
    path[length + 1] = '\0';
  }
  ReadMailManagement();
}

int16_t RunProgram(int argc, char** argv) {
  StdoutLine(kBanner);
  ParseCommandLine(argc, argv);

  int16_t status = AttachLanDriver(Status);
  if (status != 0) {
    StdoutLine(kNoDriverMessage);
    ExitProgram(status);
  }
  uint16_t state = DriverState(Status);
  if (state != kStateRunning) {
    StdoutLine(kStoppedMessage);
    ExitProgram(0);
  }

  ReadCustomizationFile();
  StationName station;
  FindOwnMachine(ReadStationName(station) ? station.data() : nullptr);
  // What earlier runs that were killed left behind: their files are known
  // as no live program's any more.
  ClearMailViewLeftovers();
  ClearLeftoverOutgoingMail();
  ValidateRecipients();

  MenuLoop();

  HeapFree(DocumentFileName);
  DocumentFileName = nullptr;
  HeapFree(TitleLines);
  TitleLines = nullptr;
  WriteMailManagement();
  return 0;
}

}  // namespace tq
