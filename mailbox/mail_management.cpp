#include "mailbox/mail_management.h"

#include <array>
#include <cstdint>

#include "config/machine_table.h"
#include "frame/core/frame_state.h"
#include "frame/core/screen.h"
#include "mailbox/mail_file.h"
#include "mailbox/mailbox_scan.h"
#include "platform/files.h"
#include "platform/program_exit.h"

namespace tq {

PackedStamp AnnouncedMailStamp{};

namespace {

constexpr char kManagementFileName[] = "MAILMANG.BIN";

[[noreturn]] void ManagementFileFailed() {
  // "メール管理ファイル作成に失敗しました。処理を中断します。"
  StdoutLine("\x83\x81\x81[\x83\x8b\x8a\xc7\x97\x9d\x83t\x83@\x83" "C\x83\x8b\x8d\xec\x90\xac\x82\xc9\x8e\xb8"
             "\x94s\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81" "B\x8f\x88\x97\x9d\x82\xf0\x92\x86\x92" "f\x82\xb5\x82\xdc"
             "\x82\xb7\x81" "B");
  ExitProgram(-1);
}

// A mailbox directory too long for its buffers cannot hold the file at all,
// which counts as the file not being creatable.
void BuildManagementPath(PathBuffer& path) {
  const char* directory = OwnMailboxDirectory();
  if (!MailboxDirectoryUsable(directory) ||
      !JoinPath(path, directory, kManagementFileName, sizeof kManagementFileName)) {
    ManagementFileFailed();
  }
}

}  // namespace

const char* OwnMailboxDirectory() {
  if (OwnMachineNo < 0 || static_cast<size_t>(OwnMachineNo) >= kMachineCount) return nullptr;
  return MachineTable[static_cast<size_t>(OwnMachineNo)].path.data();
}

void ReadMailManagement() {
  PathBuffer path;
  BuildManagementPath(path);
  LastCheckStamp = PackedStamp{};
  AnnouncedMailStamp = PackedStamp{};
  // Only a plain file is the mail management file: a FIFO would hold the
  // start-up forever, and a link would have the stamp written (or a file
  // created) wherever it points.  Anything else counts as a file that can be
  // neither read nor created.
  FileHandle file = TheFileSystem().OpenRegular(path.data(), "rb");
  if (file != kNoFile) {
    // A short file gives what it holds; the rest of the stamp stays 0.
    std::array<uint8_t, kStampSize> bytes{};
    TheFileSystem().Read(file, bytes.data(), kStampSize);
    TheFileSystem().Close(file);
    LastCheckStamp = GetStamp(bytes.data());
    AnnouncedMailStamp = LastCheckStamp;
    return;
  }
  file = TheFileSystem().OpenRegular(path.data(), "wb");
  if (file == kNoFile) ManagementFileFailed();
  TheFileSystem().Close(file);
}

void WriteMailManagement() {
  PathBuffer path;
  BuildManagementPath(path);
  FileHandle file = TheFileSystem().OpenRegular(path.data(), "wb");
  if (file == kNoFile) ManagementFileFailed();
  std::array<uint8_t, kStampSize> bytes{};
  PutStamp(bytes.data(), AnnouncedMailStamp);
  int32_t written = TheFileSystem().Write(file, bytes.data(), kStampSize);
  // A stamp that did not reach the disk must not pass for a regular end.
  if (TheFileSystem().Close(file) != 0 || written != static_cast<int32_t>(kStampSize)) ManagementFileFailed();
}

void RememberAnnouncedMail(const PackedStamp& scan_time) {
  const char* directory = OwnMailboxDirectory();
  for (uint16_t i = 0; i < MailboxCount; ++i) {
    PathBuffer path;
    MailHeader header;
    // Read again: a mail read or deleted since the scan is no new mail.
    if (!BuildEntryPath(path, directory, MailboxTable[i]) || !ReadMailHeader(path.data(), header) ||
        header.read_flag != 0) {
      continue;
    }
    PackedStamp told = StampLater(header.stamp, scan_time) ? scan_time : header.stamp;
    if (StampLater(told, AnnouncedMailStamp)) AnnouncedMailStamp = told;
  }
}

}  // namespace tq
