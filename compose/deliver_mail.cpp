// Delivery of the outgoing mail file to every recipient in slot order, and
// the report of the first failure.
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "compose/deliver_mail.h"
#include "compose/recipients.h"
#include "compose/send_mail.h"
#include "frame/core/temp_files.h"
#include "config/machine_table.h"
#include "frame/core/frame_state.h"
#include "frame/core/screen.h"
#include "transfer/packets.h"
#include "transfer/remote_listing.h"
#include "transfer/upload.h"
#include "wire/mail_name.h"

namespace tq {
namespace {

// \n%sのメールファイルを調査中です。\n
constexpr char kListingLine[] =
    "\n%s\x82\xcc\x83\x81\x81\x5b\x83\x8b\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xf0\x92\xb2\x8d\xb8\x92\x86"
    "\x82\xc5\x82\xb7\x81\x42\n";
// \n%sへメール送信中です。\n
constexpr char kSendingLine[] =
    "\n%s\x82\xd6\x83\x81\x81\x5b\x83\x8b\x91\x97\x90\x4d\x92\x86\x82\xc5\x82\xb7\x81\x42\n";
// \r\nメール送信が終了しました。\r\n
constexpr char kDeliveryDone[] =
    "\r\n\x83\x81\x81\x5b\x83\x8b\x91\x97\x90\x4d\x82\xaa\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb5\x82\xbd"
    "\x81\x42\r\n";
// 何かキーを押して下さい。
constexpr char kPressAnyKey[] =
    "\x89\xbd\x82\xa9\x83\x4c\x81\x5b\x82\xf0\x89\x9f\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81\x42";

// Result codes index the table directly: entry 0 is a null placeholder, so the array has 14
// entries, and a new message needs this count raised with it.
constexpr size_t kErrorMessages = 13;
// BUSY starts a literal of its own because B is a hexadecimal digit and would otherwise be read as
// part of the escape before it.
constexpr const char* kErrorMessage[kErrorMessages + 1] = {
    nullptr,
    // 1:  相手先の選択を行って下さい。
    " \x91\x8a\x8e\xe8\x90\xe6\x82\xcc\x91\x49\x91\xf0\x82\xf0\x8d\x73\x82\xc1\x82\xc4\x89\xba\x82\xb3"
    "\x82\xa2\x81\x42",
    // 2:  ネットワーク問い合わせを行って下さい。
    " \x83\x6c\x83\x62\x83\x67\x83\x8f\x81\x5b\x83\x4e\x96\xe2\x82\xa2\x8d\x87\x82\xed\x82\xb9\x82\xf0"
    "\x8d\x73\x82\xc1\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81\x42",
    // 3:  バッファメモリが確保できません。
    " \x83\x6f\x83\x62\x83\x74\x83\x40\x83\x81\x83\x82\x83\x8a\x82\xaa\x8a\x6d\x95\xdb\x82\xc5\x82\xab"
    "\x82\xdc\x82\xb9\x82\xf1\x81\x42",
    // 4:  あなたひとりです。
    " \x82\xa0\x82\xc8\x82\xbd\x82\xd0\x82\xc6\x82\xe8\x82\xc5\x82\xb7\x81\x42",
    // 5:  エラーステータスを受信しました。
    " \x83\x47\x83\x89\x81\x5b\x83\x58\x83\x65\x81\x5b\x83\x5e\x83\x58\x82\xf0\x8e\xf3\x90\x4d\x82\xb5"
    "\x82\xdc\x82\xb5\x82\xbd\x81\x42",
    // 6:  異常終了のため中断します。
    " \x88\xd9\x8f\xed\x8f\x49\x97\xb9\x82\xcc\x82\xbd\x82\xdf\x92\x86\x92\x66\x82\xb5\x82\xdc\x82\xb7"
    "\x81\x42",
    // 7:  書き込みエラーのため中断します。
    " \x8f\x91\x82\xab\x8d\x9e\x82\xdd\x83\x47\x83\x89\x81\x5b\x82\xcc\x82\xbd\x82\xdf\x92\x86\x92\x66"
    "\x82\xb5\x82\xdc\x82\xb7\x81\x42",
    // 8:  回線リトライエラーのため中断します。
    " \x89\xf1\x90\xfc\x83\x8a\x83\x67\x83\x89\x83\x43\x83\x47\x83\x89\x81\x5b\x82\xcc\x82\xbd\x82\xdf"
    "\x92\x86\x92\x66\x82\xb5\x82\xdc\x82\xb7\x81\x42",
    // 9:  中断します。
    " \x92\x86\x92\x66\x82\xb5\x82\xdc\x82\xb7\x81\x42",
    // 10:  読込みエラーのため中断します。
    " \x93\xc7\x8d\x9e\x82\xdd\x83\x47\x83\x89\x81\x5b\x82\xcc\x82\xbd\x82\xdf\x92\x86\x92\x66\x82\xb5"
    "\x82\xdc\x82\xb7\x81\x42",
    // 11:  TQ-NET を稼働状態にして下さい。
    " TQ-NET \x82\xf0\x89\xd2\x93\xad\x8f\xf3\x91\xd4\x82\xc9\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2"
    "\x81\x42",
    // 12:  回線がBUSY状態のため中断しました。
    " \x89\xf1\x90\xfc\x82\xaa"
    "BUSY\x8f\xf3\x91\xd4\x82\xcc\x82\xbd\x82\xdf\x92\x86\x92\x66\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81"
    "\x42",
    // 13:  相手先ソケットに'fserv'が登録されていません。
    " \x91\x8a\x8e\xe8\x90\xe6\x83\x5c\x83\x50\x83\x62\x83\x67\x82\xc9'fserv'\x82\xaa\x93\x6f\x98\x5e"
    "\x82\xb3\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82\xf1\x81\x42",
};

// The longest name a request carries.
constexpr size_t kLongestName =
    (kMsgNameSize < kMailNameBufferSize ? kMsgNameSize : kMailNameBufferSize) - 1;

// "MLBOXFIL." and three hexadecimal digits: the longer of the two names.
constexpr size_t kMailNameLength = sizeof kMailNamePrefix - 1 + 3;
// One length check on the path then covers both names. With the 65-character limit and a
// 12-character mail name, a path of 53 characters passes and one of 54 is refused, although the
// 10-character pattern would still fit behind it.
static_assert(kMailNameLength >= sizeof kMailPattern - 1);

// path, then the suffix; false (and nothing built) when it does not fit.
bool BuildName(MailNameBuffer& buffer, std::string_view path, const char* suffix) {
  // The path is a view that need not end in a NUL, so it is copied by its size and the suffix
  // brings the terminator. Kept to 65 characters, the result needs at most 66 of the buffer's 80
  // bytes.
  size_t suffix_length = std::strlen(suffix);
  if (path.size() + suffix_length > kLongestName) return false;
  std::memcpy(buffer.data(), path.data(), path.size());
  std::memcpy(buffer.data() + path.size(), suffix, suffix_length + 1);
  return true;
}

// Delivers to machine m; 0 when it has the mail.
int16_t DeliverTo(int16_t m) {
  // The index is not checked here; DeliverMail has already dropped numbers outside the table.
  const MachineEntry& entry = MachineTable[m];
  std::array<char, kMachineNameSize> name{};
  // A name that fills its field has no NUL. At most kMachineNameSize - 1 bytes are copied, so the
  // last zero of the array ends it.
  std::memcpy(name.data(), entry.name.data(), strnlen(entry.name.data(), kMachineNameSize - 1));

  MailDelivery delivery;
  delivery.machine = name.data();
  // This views the table's own bytes without copying them, so the entry must stay unchanged until
  // the remote name is built.
  delivery.mailbox_path = std::string_view(entry.path.data(), strnlen(entry.path.data(), entry.path.size()));
  delivery.local_file = TempFileName.data();

  StdoutPrintf(kListingLine, name.data());
  int16_t result = FindFreeMailName(delivery);
  if (result != 0) return result;
  StdoutPrintf(kSendingLine, name.data());
  return UploadMail(delivery);
}

}  // namespace

int16_t FindFreeMailName(MailDelivery& delivery) {
  const std::string_view path = delivery.mailbox_path;
  // Refused before the listing, so that no machine is asked for a mail
  // number that could not be written there.
  MailNameBuffer pattern{};
  if (path.size() + kMailNameLength > kLongestName || !BuildName(pattern, path, kMailPattern)) {
    return kPathTooLong;
  }
  int16_t result = ListRemoteMailbox(delivery.machine, pattern.data());
  if (result != 0) return result;

  // The listing's free number is taken from the global FreeMailboxNo, so no other listing may run
  // in between. A number outside the range ends in code 6 as well, which therefore has two causes
  // here.
  if (FreeMailboxNo >= kMailNumberCount) return kPathTooLong;
  std::array<char, kMailNameLength + 1> mail_name{};
  FormatMailFileName(FreeMailboxNo, mail_name);
  if (!BuildName(delivery.remote, path, mail_name.data())) return kPathTooLong;
  return 0;
}

// Needs a delivery for which FindFreeMailName has returned 0; before that the remote name is
// empty.
int16_t UploadMail(const MailDelivery& delivery) {
  return UploadMailFile(delivery.machine, delivery.local_file, delivery.remote.data());
}

const char* DeliveryErrorText(int16_t code) {
  if (code < 1 || code > static_cast<int16_t>(kErrorMessages)) return nullptr;
  return kErrorMessage[code];
}

// A code without a text prints nothing, since DeliveryErrorText gives null for it.
void ReportError(int16_t code) {
  SetWhiteText();
  if (const char* message = DeliveryErrorText(code); message != nullptr) ConsoleText(message);
  SetWhiteText();
}

// Stops at the first failure. With recipients 3, 5 and 7 and code 8 from machine 5, machine 3
// keeps its mail, 7 is not tried and message 8 appears.
int16_t DeliverMail() {
  int16_t result = 0;
  for (int16_t m : RecipientList) {
    // Validation keeps only machine numbers; anything else would index
    // past the machine table.
    if (m < 0 || m >= static_cast<int16_t>(kMachineCount) || m == OwnMachineNo) continue;
    result = DeliverTo(m);
    if (result != 0) break;
  }
  // A negative result gets neither a message nor the closing line, only the key prompt.
  if (result > 0) {
    ReportError(result);
  } else if (result == 0) {
    ConsoleText(kDeliveryDone);
  }
  ConsoleText(kPressAnyKey);
  // Holds the screen for reading, as SendMail may clear it soon after.
  WaitForKey();
  return result;
}

}  // namespace tq
