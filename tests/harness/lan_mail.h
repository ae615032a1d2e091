// What the tests of mail between stations share, beside tqpost_screens.h:
// the texts of sending (Shift-JIS bytes), the mail file as a recipient
// holds it, and the files of a station's directories.
#ifndef TQ_TESTS_HARNESS_LAN_MAIL_H_
#define TQ_TESTS_HARNESS_LAN_MAIL_H_

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/tqpost_screens.h"
#include "wire/mail_name.h"

namespace tq::harness {

// "現在定義されているマシン情報は以下の通りです。"
inline constexpr char kSelectionTitle[] =
    "\x8c\xbb\x8d\xdd\x92\xe8\x8b\x60\x82\xb3\x82\xea\x82\xc4\x82\xa2\x82\xe9\x83\x7d\x83\x56\x83\x93\x8f\xee"
    "\x95\xf1\x82\xcd\x88\xc8\x89\xba\x82\xcc\x92\xca\x82\xe8\x82\xc5\x82\xb7\x81\x42";
// "メールを送信します。　よろしいですか？　(y/n)[Y]"
inline constexpr char kSendQuestion[] =
    "\x83\x81\x81\x5b\x83\x8b\x82\xf0\x91\x97\x90\x4d\x82\xb5\x82\xdc\x82\xb7\x81\x42\x81\x40\x82\xe6\x82\xeb"
    "\x82\xb5\x82\xa2\x82\xc5\x82\xb7\x82\xa9\x81\x48\x81\x40(y/n)[Y]";
// "メール編集用作業ファイルを保存しますか？(y/n)[Y]"
inline constexpr char kSaveQuestion[] =
    "\x83\x81\x81\x5b\x83\x8b\x95\xd2\x8f\x57\x97\x70\x8d\xec\x8b\xc6\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xf0"
    "\x95\xdb\x91\xb6\x82\xb5\x82\xdc\x82\xb7\x82\xa9\x81\x48(y/n)[Y]";
// "メール送信が終了しました。"
inline constexpr char kDeliveryDone[] =
    "\x83\x81\x81\x5b\x83\x8b\x91\x97\x90\x4d\x82\xaa\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42";
// " 回線リトライエラーのため中断します。"
inline constexpr char kRetriesRanOut[] =
    " \x89\xf1\x90\xfc\x83\x8a\x83\x67\x83\x89\x83\x43\x83\x47\x83\x89\x81\x5b\x82\xcc\x82\xbd\x82\xdf"
    "\x92\x86\x92\x66\x82\xb5\x82\xdc\x82\xb7\x81\x42";
// " 中断します。"
inline constexpr char kStopping[] =
    " \x92\x86\x92\x66\x82\xb5\x82\xdc\x82\xb7\x81\x42";
// "のメールファイルを調査中です。"
inline constexpr char kListing[] =
    "\x82\xcc\x83\x81\x81\x5b\x83\x8b\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xf0\x92\xb2\x8d\xb8\x92\x86\x82\xc5"
    "\x82\xb7\x81\x42";
// "へメール送信中です。"
inline constexpr char kSending[] =
    "\x82\xd6\x83\x81\x81\x5b\x83\x8b\x91\x97\x90\x4d\x92\x86\x82\xc5\x82\xb7\x81\x42";
// "メール送信中         中断=[Esc]"
inline constexpr char kUploadStart[] =
    "\x83\x81\x81\x5b\x83\x8b\x91\x97\x90\x4d\x92\x86         \x92\x86\x92\x66=[Esc]";
// "メール送信  Time Out Retry"
inline constexpr char kTimeOutRetry[] =
    "\x83\x81\x81\x5b\x83\x8b\x91\x97\x90\x4d  Time Out Retry";
// The colour escape that stands on both sides of an error message.
inline constexpr char kWhite[] = "\x1b[37m";

// The names of the files in a directory, sorted; with a prefix, only those
// that begin with it.
inline std::vector<std::string> FileNames(const std::string& dir, std::string_view prefix = "") {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// "MLBOXFIL.000" to the n-th name, as n mails delivered one after the other
// into an empty mailbox are named.
inline std::vector<std::string> MailNames(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back(MailFileName(static_cast<unsigned>(i) & 0xFFF));
  }
  return names;
}

// The packed time and date of a mail header.
struct PackedTime {
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t Key() const { return (uint32_t{date} << 16) | time; }
};

// Read from the clock tqpost reads (CLOCK_REALTIME): time() reads a coarse
// clock that may lag it by a few milliseconds, so near a second's change a
// stamp made before it could come out later than it.
inline PackedTime LocalPackedTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  return {static_cast<uint16_t>(local.tm_hour * 2048 + local.tm_min * 32 + local.tm_sec / 2),
          static_cast<uint16_t>((local.tm_year + 1900 - 1980) * 512 + (local.tm_mon + 1) * 32 + local.tm_mday)};
}

// A mail file as its recipient holds it: the 7-byte header (the mark
// 0x1A, the read flag, the time and date of sending between `before` and
// `after`, the sender's number), then exactly the text.
inline ::testing::AssertionResult IsMail(const std::string& file, std::string_view text, int sender, int read_flag,
                                         PackedTime before, PackedTime after) {
  if (file.size() < 7) return ::testing::AssertionFailure() << "a file of " << file.size() << " bytes";
  auto byte = [&](size_t i) { return static_cast<uint8_t>(file[i]); };
  if (byte(0) != 0x1A) return ::testing::AssertionFailure() << "mark " << int{byte(0)};
  if (byte(1) != read_flag) return ::testing::AssertionFailure() << "read flag " << int{byte(1)};
  if (byte(6) != sender) return ::testing::AssertionFailure() << "sender " << int{byte(6)};
  PackedTime stamp{static_cast<uint16_t>(byte(2) | byte(3) << 8), static_cast<uint16_t>(byte(4) | byte(5) << 8)};
  // The clock's time is read before its date: just after midnight the
  // stamp may join the old day's time to the new date.
  bool in_range = before.Key() <= stamp.Key() && stamp.Key() <= after.Key();
  bool across_midnight = after.date != before.date && stamp.date == after.date && stamp.time >= before.time;
  if (!in_range && !across_midnight) {
    return ::testing::AssertionFailure() << "stamp date " << stamp.date << " time " << stamp.time
                                         << " is not between date " << before.date << " time " << before.time
                                         << " and date " << after.date << " time " << after.time;
  }
  if (file.size() != text.size() + 7) {
    return ::testing::AssertionFailure() << file.size() << " bytes for a text of " << text.size();
  }
  if (std::string_view(file).substr(7) != text) {
    size_t i = 0;
    while (file[7 + i] == text[i]) ++i;
    return ::testing::AssertionFailure() << "the text differs from byte " << i;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tq::harness

#endif  // TQ_TESTS_HARNESS_LAN_MAIL_H_
