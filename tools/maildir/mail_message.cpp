/*
 * Builds the whole message as one string from a mail's raw Shift-JIS parts. BuildMessage takes the
 * digest first, from the bytes as they came, then settles the date, converts and encodes the body,
 * and only then writes the headers, since some of them depend on what those steps found. Text from
 * the mail passes through HeaderUtf8 or AsciiValue before it enters a header, so it cannot start a
 * header line of its own.
 */
#include "tools/maildir/mail_message.h"

#include <array>
#include <cstdio>
#include <vector>

#include "tools/maildir/body_encoding.h"
#include "tools/maildir/header_text.h"
#include "tools/maildir/mail_digest.h"
#include "tools/maildir/message_date.h"
#include "tools/maildir/utf8_text.h"
#include "platform/text_converter.h"
#include "tools/reading/stamp_text.h"

namespace tq {
namespace {

constexpr char kDomain[] = "tqnet.invalid";
// The offsets X-TQ-Unconverted names at most; the count says how many in all.
constexpr size_t kNamedOffsets = 10;

// Shift-JIS into UTF-8 for a header: "?" for the unconvertible, and no
// control character.
std::string HeaderUtf8(std::string_view sjis) {
  TextConverter converter(TextConverter::Direction::kCp932ToUtf8);
  std::string utf8;
  converter.Convert(sjis.data(), sjis.size(), utf8);
  converter.Flush(utf8);
  std::string clean;
  for (char c : utf8) {
    if (c == '\r' || c == '\n') continue;
    if (c == '\t') {
      // A tab is below 0x20 too, so it is tested before the control characters.
      clean += ' ';
    } else if ((c >= 0 && c < 0x20) || c == 0x7F) {
      clean += '?';
    } else {
      clean += c;
    }
  }
  return clean;
}

// Narrower than an atom: "PC-02" passes, while "PC 02" and "PC.02" do not, and the address then
// uses "station".
bool IsLocalPartText(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A header value from this host (a file name): printable ASCII, anything
// else as "?".
std::string AsciiValue(std::string_view text) {
  std::string value;
  for (char c : text) value += (c >= 0x20 && c <= 0x7E) ? c : '?';
  return value;
}

// The body: the text in UTF-8, bytes kept where it cannot be, CR LF as LF.
std::string BodyText(const std::string& sjis, std::vector<size_t>& kept) {
  const std::string utf8 = Utf8KeepingBytes(sjis, kept);
  std::string lines;
  lines.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    // Only a CR right before LF goes. A lone CR stays and makes EncodeBody choose
    // quoted-printable. The offsets in kept were filled before this loop, so dropping CRs does not
    // shift them.
    if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
    lines += utf8[i];
  }
  return lines;
}

// Offsets 5 and 9 give "2 places ... at bytes 5, 9 of the text"; with twelve, the first ten are
// followed by ", ...". The cap keeps the header line short.
std::string UnconvertedHeader(const std::vector<size_t>& kept) {
  std::string value = std::to_string(kept.size()) + (kept.size() == 1 ? " place" : " places") +
                      " kept as the mail's own bytes (code page 932 has no character for them), at byte";
  value += kept.size() == 1 ? " " : "s ";
  for (size_t i = 0; i < kept.size() && i < kNamedOffsets; ++i) {
    if (i > 0) value += ", ";
    value += std::to_string(kept[i]);
  }
  if (kept.size() > kNamedOffsets) value += ", ...";
  return value + " of the text";
}

}  // namespace

std::string SubjectOf(const std::string& sjis_text) {
  const size_t end = sjis_text.find('\n');
  // Without a LF, end is npos and the whole text is the subject. The search is sound on Shift-JIS
  // because LF is never the second byte of a character. The CR of a CR LF is dropped by
  // HeaderUtf8.
  return HeaderUtf8(std::string_view(sjis_text).substr(0, end));
}

bool BuildMessage(const MailFacts& facts, Message& message) {
  const MailFileContents& mail = facts.mail;
  // Taken from the unconverted station and text, so two that differ only in bytes shown as "?"
  // still get different digests.
  message.digest = MailDigest(facts.station, facts.mail_name, mail.header, mail.text);
  if (message.digest.empty()) return false;

  const std::string station = HeaderUtf8(facts.station);
  const std::string local_part = IsLocalPartText(station) ? station : "station";
  const bool dated = StampMoment(mail.header.stamp, message.date);
  // Replaces whatever StampMoment may have left in the date. MaildirName puts this same date in
  // the file name.
  if (!dated) message.date = mail.written;

  std::vector<size_t> kept;
  // Must run before the headers: it fills kept and decides the transfer encoding they state.
  const EncodedBody body = EncodeBody(BodyText(mail.text, kept));

  std::string& m = message.bytes;
  m.clear();
  m += "From: " + DisplayName(station) + " <" + local_part + "@" + kDomain + ">\n";
  m += "Date: " + MessageDate(message.date) + "\n";
  // sizeof counts the literal's closing zero, so less 1 it is 9.
  m += "Subject: " + UnstructuredText(SubjectOf(mail.text), sizeof "Subject: " - 1) + "\n";
  m += "Message-ID: <" + message.digest + "@" + kDomain + ">\n";
  m += "MIME-Version: 1.0\n";
  m += "Content-Type: text/plain; charset=UTF-8\n";
  m += "Content-Transfer-Encoding: " + body.transfer_encoding + "\n";
  m += "X-TQ-Mail: " + AsciiValue(facts.mail_name) + ", machine " +
       std::to_string(static_cast<unsigned>(mail.header.sender)) + ", " +
       (mail.header.read_flag == 0 ? "unread" : "read") + "\n";
  if (!dated) {
    m += "X-TQ-Stamp: " + StampText(mail.header.stamp) + "; the Date is when the mail arrived\n";
  }
  if (!kept.empty()) m += "X-TQ-Unconverted: " + UnconvertedHeader(kept) + "\n";
  // The empty line ends the headers; a header added after it would be read as body.
  m += "\n";
  m += body.bytes;
  return true;
}

}  // namespace tq
