// What the tests of tqpost's start-up, menu and mail views share: the
// program's own texts (Shift-JIS), mail files and MAILMANG.BIN as they lie
// in a mailbox directory, and small readers of files and raw logs.
#ifndef TQ_TESTS_HARNESS_TQPOST_SCREENS_H_
#define TQ_TESTS_HARNESS_TQPOST_SCREENS_H_

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/harness/pty_session.h"
#include "tests/support/whole_files.h"
#include "wire/mail_name.h"

namespace tq::harness {

// The banner as it reaches the terminal ("\n" becomes "\r\n" there), with
// the line end the program adds after it.
inline constexpr char kBannerRaw[] = "\r\n << TQ-NET System MAIL Utility TQPOST.EXE Ver 1.00 >>\r\n\r\n";

// "★☆★　ＴＱ－ＮＥＴシステム　メールユーティリティ　ＭＳ－ＤＯＳ汎用版　☆★☆"
inline constexpr char kMenuTitle[] =
    "\x81\x9a\x81\x99\x81\x9a\x81@\x82s\x82p\x81|\x82m\x82" "d\x82s\x83V\x83X\x83" "e\x83\x80\x81@\x83\x81\x81["
    "\x83\x8b\x83\x86\x81[\x83" "e\x83" "B\x83\x8a\x83" "e\x83" "B\x81@\x82l\x82r\x81|\x82" "c\x82n\x82r\x94\xc4"
    "\x97p\x94\xc5\x81@\x81\x99\x81\x9a\x81\x99";
// "１．メールの送信"
inline constexpr char kEntrySend[] = "\x82P\x81" "D\x83\x81\x81[\x83\x8b\x82\xcc\x91\x97\x90M";
// "２．未読メールを読む"
inline constexpr char kEntryUnread[] = "\x82Q\x81" "D\x96\xa2\x93\xc7\x83\x81\x81[\x83\x8b\x82\xf0\x93\xc7\x82\xde";
// "３．保存メールを読む"
inline constexpr char kEntrySaved[] = "\x82R\x81" "D\x95\xdb\x91\xb6\x83\x81\x81[\x83\x8b\x82\xf0\x93\xc7\x82\xde";
// "０．終了"
inline constexpr char kEntryEnd[] = "\x82O\x81" "D\x8fI\x97\xb9";
// "番号を指定しリターンキーを押して下さい。"
inline constexpr char kMenuPrompt[] =
    "\x94\xd4\x8d\x86\x82\xf0\x8ew\x92\xe8\x82\xb5\x83\x8a\x83^\x81[\x83\x93\x83L\x81[\x82\xf0\x89\x9f\x82\xb5\x82\xc4"
    "\x89\xba\x82\xb3\x82\xa2\x81" "B";
inline constexpr char kNewMailNotice[] = "You have new mail(s) !";

// "メール管理ファイル作成に失敗しました。処理を中断します。"
inline constexpr char kManagementFileFailed[] =
    "\x83\x81\x81[\x83\x8b\x8a\xc7\x97\x9d\x83t\x83@\x83" "C\x83\x8b\x8d\xec\x90\xac\x82\xc9\x8e\xb8\x94s\x82\xb5"
    "\x82\xdc\x82\xb5\x82\xbd\x81" "B\x8f\x88\x97\x9d\x82\xf0\x92\x86\x92" "f\x82\xb5\x82\xdc\x82\xb7\x81" "B";

// "番号+ﾘﾀｰﾝｷｰ : ﾒｰﾙを見る　N : 次の頁　B : 前の頁　Q : 終了"
inline constexpr char kListPrompt[] =
    "\x94\xd4\x8d\x86+\xd8\xc0\xb0\xdd\xb7\xb0 : \xd2\xb0\xd9\x82\xf0\x8c\xa9\x82\xe9\x81@N : \x8e\x9f\x82\xcc\x95\xc5"
    "\x81@B : \x91O\x82\xcc\x95\xc5\x81@Q : \x8fI\x97\xb9";
// "読んだメールをセーブしますか？(y/n)[Y]"
inline constexpr char kKeepQuestion[] =
    "\x93\xc7\x82\xf1\x82\xbe\x83\x81\x81[\x83\x8b\x82\xf0\x83Z\x81[\x83u\x82\xb5\x82\xdc\x82\xb7\x82\xa9\x81H"
    "(y/n)[Y]";
inline constexpr char kNoMail[] = "    You have no mail !";
// "何かキーを押して下さい。"
inline constexpr char kPressAnyKey[] =
    "\x89\xbd\x82\xa9\x83L\x81[\x82\xf0\x89\x9f\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81" "B";

// " 書き込みエラーのため中断します。何かキーを押して下さい。"
inline constexpr char kWriteFailed[] =
    " \x8f\x91\x82\xab\x8d\x9e\x82\xdd\x83G\x83\x89\x81[\x82\xcc\x82\xbd\x82\xdf\x92\x86\x92" "f\x82\xb5\x82\xdc\x82\xb7"
    "\x81" "B\x89\xbd\x82\xa9\x83L\x81[\x82\xf0\x89\x9f\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81" "B";

inline constexpr char kClearScreen[] = "\x1b[2J";

// A packed time and date word pair as mail headers and MAILMANG.BIN hold it.
struct DosStamp {
  uint16_t time = 0;
  uint16_t date = 0;
};

constexpr DosStamp StampOf(int year, int month, int day, int hour, int minute, int second = 0) {
  return {static_cast<uint16_t>(hour * 2048 + minute * 32 + second / 2),
          static_cast<uint16_t>((year - 1980) * 512 + month * 32 + day)};
}

// Date word first, as the program orders stamps.
constexpr bool StampNotAfter(DosStamp a, DosStamp b) {
  return a.date < b.date || (a.date == b.date && a.time <= b.time);
}

// The stamp of a moment in UTC (the tests run tqpost with TZ=UTC0).
inline DosStamp UtcStampOf(std::time_t moment) {
  std::tm parts{};
  gmtime_r(&moment, &parts);
  return StampOf(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

inline std::string StampBytes(DosStamp stamp) {
  return {static_cast<char>(stamp.time & 0xFF), static_cast<char>(stamp.time >> 8),
          static_cast<char>(stamp.date & 0xFF), static_cast<char>(stamp.date >> 8)};
}

// A mail file: 0x1A, the read flag, the time and date words, the sender's
// machine number, then the text.
inline std::string MailBytes(uint8_t read_flag, DosStamp stamp, uint8_t sender, std::string_view text) {
  std::string bytes{'\x1a', static_cast<char>(read_flag)};
  bytes += StampBytes(stamp);
  bytes += static_cast<char>(sender);
  bytes += text;
  return bytes;
}

inline void WriteBinaryFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadBinaryFile(const std::string& path) { return testing::ReadWholeFile(path); }

inline bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// "<mailbox>/MLBOXFIL.xxx", the number in three lower-case hex digits.
inline std::string MailPath(const std::string& mailbox, int number) {
  return mailbox + "/" + MailFileName(static_cast<unsigned>(number));
}

inline std::string ManagementPath(const std::string& mailbox) { return mailbox + "/MAILMANG.BIN"; }

inline size_t CountOf(std::string_view haystack, std::string_view needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

// Waits for the menu's prompt, then types a marker into the choice field:
// once it is echoed, the new-mail check that follows every drawing is done.
// The marker stays in the field; a Backspace takes it out again.
inline ::testing::AssertionResult MenuSettled(PtySession& session) {
  if (auto shown = session.WaitForTextAt(24, 15, kMenuPrompt); !shown) return shown;
  session.Type("7");
  return session.WaitForTextAt(24, 55, "7");
}

// From a settled menu, leaves through choice 0.
inline ::testing::AssertionResult LeaveMenu(PtySession& session) {
  session.Type("\b0\r");
  return session.WaitForExit();
}

}  // namespace tq::harness

#endif  // TQ_TESTS_HARNESS_TQPOST_SCREENS_H_
