// The message tq-to-maildir makes of a mail: the text in UTF-8 losing no
// byte, header texts and body encodings a mail reader takes, the Date in
// the local zone, and a digest that is the same only for the same mail.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/maildir/body_encoding.h"
#include "tools/maildir/header_text.h"
#include "tools/maildir/mail_digest.h"
#include "tools/maildir/mail_message.h"
#include "tools/maildir/message_date.h"
#include "tools/maildir/utf8_text.h"

namespace tq {
namespace {

// The readers' side, written from RFC 4648 and RFC 2045 by themselves.
std::string DecodeBase64(const std::string& text) {
  // A digit's place in this string is its 6-bit value. For "Zg==", 'Z' is 25 and 'g' is 32, so
  // bits becomes 25 * 64 + 32 = 1632 with 12 bits waiting; 1632 >> 4 is 102, the letter 'f'.
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    // Padding ends the data, and the 2 or 4 bits still waiting are filler that must not become a
    // byte.
    if (c == '=') break;
    // Bytes already written stay in the upper bits until they shift out. At most 12 bits are ever
    // waiting, so no needed bit is lost, and the 0xFF mask below hides the old ones.
    bits = (bits << 6) | static_cast<uint32_t>(digits.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::string DecodeQuotedPrintable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;  // a soft break
    } else {
      // Takes the two hex digits after the '=', so "=3D" gives byte 0x3D. The loop's own ++i then
      // steps past the second digit.
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

// Splits at LF and leaves the LF out, so a line's size can be held directly against a length
// limit. What follows the last LF counts as a line too: "a\n" gives "a" and "", and empty text
// gives one empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes 0x80 to 0xC1 cannot begin a character: they are continuation bytes, or leads of
    // two-byte forms for what one byte can say. They get length 0 and fail, which also catches a
    // piece that starts in the middle of a character.
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // The length test must come before the loop, which reads up to s[i + n - 1].
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

TEST(Base64, GivesTheStandardsVectors) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                          {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                          {"foobar", "Zm9vYmFy"}};
  for (const auto& [bytes, text] : vectors) EXPECT_EQ(Base64(bytes), text);
  // The length is given because the bytes end in a NUL, which would otherwise cut the string
  // short. The bits group as 63, 63, 56, 0, which also reaches the last digit, '/'.
  EXPECT_EQ(Base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(HeaderText, KeepsPlainAsciiAndEncodesTheRestInWholeCharacters) {
  EXPECT_EQ(UnstructuredText("Meeting at ten", 9), "Meeting at ten");
  EXPECT_EQ(UnstructuredText("", 9), "");
  // Text that a reader would take for an encoded word is encoded itself.
  EXPECT_EQ(UnstructuredText("=?UTF-8?B?eA==?=", 9), "=?UTF-8?B?PT9VVEYtOD9CP2VBPT0/PQ==?=");
  // A line longer than RFC 5322 allows is encoded too, and so folded.
  EXPECT_NE(UnstructuredText(std::string(990, 'a'), 9).find("\n "), std::string::npos);

  // 40 characters of 3 bytes: words of whole characters, each at most 75
  // characters long, on lines of their own, giving the text back.
  std::string japanese;
  for (int i = 0; i < 40; ++i) japanese += "\xe3\x81\x82";  // あ
  const std::string encoded = UnstructuredText(japanese, 9);
  std::string decoded;
  std::vector<std::string> lines = Lines(encoded);
  // 120 bytes make 160 base64 digits. A word of 75 characters has 63 left for digits after its 12
  // of framing, so one word cannot hold them.
  ASSERT_GT(lines.size(), 1u);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string word = lines[i];
    // A folded header goes on in a line that begins with a space. That space belongs to the fold
    // and not to the word, so it is taken off before the word is measured.
    if (i > 0) {
      ASSERT_EQ(word[0], ' ');
      word.erase(0, 1);
    }
    ASSERT_LE(word.size(), 75u);
    ASSERT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
    ASSERT_EQ(word.substr(word.size() - 2), "?=");
    // The frame is 10 characters in front and 2 behind. Each word is decoded by itself, as a
    // reader does it, so a character cut between two words shows up here even though the joined
    // bytes would still be right.
    const std::string piece = DecodeBase64(word.substr(10, word.size() - 12));
    EXPECT_TRUE(ValidUtf8(piece)) << "a word splits a character";
    decoded += piece;
  }
  EXPECT_EQ(decoded, japanese);
}

TEST(HeaderText, MakesDisplayNamesOfAtomsQuotedStringsOrEncodedWords) {
  EXPECT_EQ(DisplayName("PC02"), "PC02");
  EXPECT_EQ(DisplayName("PC 02"), "\"PC 02\"");
  // Inside a quoted string both the quote and the backslash need a backslash in front.
  EXPECT_EQ(DisplayName("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(DisplayName("\xe3\x82\xbd"), "=?UTF-8?B?44K9?=");
  // Plain ASCII, but quoting would leave something that looks like an encoded word, so it is
  // encoded instead.
  EXPECT_EQ(DisplayName("=?x?="), "=?UTF-8?B?PT94Pz0=?=");
}

TEST(BodyEncoding, StaysPlainWhileItMayAndKeepsEveryByteWhenNot) {
  EXPECT_EQ(EncodeBody("plain\ntext\n").transfer_encoding, "7bit");
  EXPECT_EQ(EncodeBody("\xe6\x97\xa5\n").transfer_encoding, "8bit");
  EXPECT_EQ(EncodeBody("\xe6\x97\xa5\n").bytes, "\xe6\x97\xa5\n");
  // 998 characters is the longest line a mail may have, its line end not counted; the 999 below
  // are one too many.
  EXPECT_EQ(EncodeBody(std::string(998, 'x') + "\n").transfer_encoding, "7bit");
  // One text for each reason to leave the plain encodings: a line too long, a NUL, and a CR
  // without its LF. The NUL text needs its length given, or it would end at "nul".
  const std::string awkward[] = {std::string(999, 'x'), std::string("nul\0byte", 8), "lone\rcr\n"};
  for (const std::string& text : awkward) {
    const EncodedBody body = EncodeBody(text);
    EXPECT_EQ(body.transfer_encoding, "quoted-printable");
    EXPECT_EQ(DecodeQuotedPrintable(body.bytes), text);
    for (const std::string& line : Lines(body.bytes)) EXPECT_LE(line.size(), 76u) << line;
  }
}

TEST(BodyEncoding, QuotedPrintableEncodesWhatMustBeAndBreaksLongLines) {
  // A space or tab at the end of a line may be lost on the way, so it is encoded, also at the end
  // of the text. The tab that begins a line stays as it is, and so does the line end itself.
  EXPECT_EQ(QuotedPrintable("a=b \n\tc\t\nend "), "a=3Db=20\n\tc=09\nend=20");
  EXPECT_EQ(QuotedPrintable("\xe6\x97\xa5"), "=E6=97=A5");
  // Each '=' becomes the three characters "=3D", and a soft break must not fall inside them. With
  // the break's own '=' counted, 25 of them fill a line of 76; decoding the result shows that none
  // was cut.
  const std::string long_line(200, '=');  // 600 characters encoded
  const std::string encoded = QuotedPrintable(long_line);
  for (const std::string& line : Lines(encoded)) EXPECT_LE(line.size(), 76u);
  EXPECT_EQ(DecodeQuotedPrintable(encoded), long_line);
}

TEST(Utf8KeepingBytes, ConvertsAndKeepsWhatHasNoCharacter) {
  std::vector<size_t> kept;
  // あ, 0x80, "b", an empty pair 0x85 0x40, "c", then a lead byte at the end.
  const std::string sjis = "\x82\xa0\x80" "b\x85\x40" "c\x82";
  EXPECT_EQ(Utf8KeepingBytes(sjis, kept), "\xe3\x81\x82\x80" "b\x85\x40" "c\x82");
  // The places count bytes of the Shift_JIS text, not of the UTF-8 one, where 0x80 stands at 3.
  // The pair 0x85 0x40 is one place, named by its first byte.
  EXPECT_EQ(kept, (std::vector<size_t>{2, 4, 7}));
  // The second byte of ソ is 0x5C, an ASCII backslash, and must be read as part of the character.
  // The list still holds three places from the call before, so the empty list afterwards shows
  // that a call starts it anew.
  EXPECT_EQ(Utf8KeepingBytes("\x83\x5c\r\n", kept), "\xe3\x82\xbd\r\n");
  EXPECT_TRUE(kept.empty());
}

// Lets a test choose its time zone through Use(). TZ belongs to the whole process, so SetUp()
// notes it and TearDown() puts it back, or tests run later would inherit the zone.
class LocalZone : public ::testing::Test {
 protected:
  void Use(const char* zone) {
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; changing the variable alone need not reach its time
    // functions.
    tzset();
  }
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    // An unset TZ and an empty one mean different zones, so whether it was set is kept apart from
    // its value.
    had_ = zone != nullptr;
    if (had_) saved_ = zone;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// Packs the fields as DOS does: the year from 1980, and seconds in steps of two, so an odd second
// is rounded down. 2024-05-01 gives 44 * 512 + 5 * 32 + 1 = 0x58A1. Nothing is checked, which lets
// a test build 30 February.
PackedStamp Stamp(int year, int month, int day, int hour, int minute, int second) {
  PackedStamp stamp;
  stamp.date = static_cast<uint16_t>((year - 1980) * 512 + month * 32 + day);
  stamp.time = static_cast<uint16_t>(hour * 2048 + minute * 32 + second / 2);
  return stamp;
}

TEST_F(LocalZone, TheStampIsReadAsTheLocalTimeOfTheDeliveringMachine) {
  const PackedStamp stamp = Stamp(2024, 5, 1, 12, 34, 56);
  std::time_t moment = 0;
  // The sign in TZ is the reverse of the one in a Date: "JST-9" is nine hours ahead of UTC,
  // written +0900.
  Use("JST-9");
  ASSERT_TRUE(StampMoment(stamp, moment));
  EXPECT_EQ(moment, 1714534496);  // 03:34:56 UTC
  EXPECT_EQ(MessageDate(moment), "Wed, 01 May 2024 12:34:56 +0900");
  Use("EST5");
  ASSERT_TRUE(StampMoment(stamp, moment));
  EXPECT_EQ(MessageDate(moment), "Wed, 01 May 2024 12:34:56 -0500");
  Use("IST-5:30");
  ASSERT_TRUE(StampMoment(stamp, moment));
  EXPECT_EQ(MessageDate(moment), "Wed, 01 May 2024 12:34:56 +0530");
  // A day the month does not have is refused, not carried over into March.
  EXPECT_FALSE(StampMoment(Stamp(2024, 2, 30, 0, 0, 0), moment));
}

MailFacts Facts(const std::string& text) {
  MailFacts facts;
  facts.station = "PC02";
  facts.mail_name = "MLBOXFIL.003";
  facts.mail.header.stamp = Stamp(2024, 5, 1, 12, 34, 56);
  facts.mail.header.sender = 2;
  facts.mail.text = text;
  // The arrival lies months before the stamp, so a Date shows which of the two it was made from.
  facts.mail.written = 1700000000;
  return facts;
}

TEST(MailDigest, IsTheSameOnlyForTheSameMail) {
  const MailFacts facts = Facts("text\r\n");
  const std::string digest = MailDigest(facts.station, facts.mail_name, facts.mail.header, facts.mail.text);
  ASSERT_EQ(digest.size(), 32u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  MailHeader kept = facts.mail.header;
  kept.read_flag = 1;
  EXPECT_EQ(MailDigest(facts.station, facts.mail_name, kept, facts.mail.text), digest) << "a keep changes no mail";
  MailHeader later = facts.mail.header;
  // One step of the time word is two seconds, so this is the same mail at 12:34:58.
  later.stamp.time += 1;
  const std::string others[] = {
      MailDigest("PC03", facts.mail_name, facts.mail.header, facts.mail.text),
      MailDigest(facts.station, "MLBOXFIL.004", facts.mail.header, facts.mail.text),
      MailDigest(facts.station, facts.mail_name, later, facts.mail.text),
      MailDigest(facts.station, facts.mail_name, facts.mail.header, "text\r\n "),
      // The fields are told apart, not run together.
      MailDigest("PC0", "2MLBOXFIL.003", facts.mail.header, facts.mail.text),
  };
  // The last of them joins to the same "PC02MLBOXFIL.003" as the original, so it differs only if
  // the digest marks where a field ends.
  for (const std::string& other : others) EXPECT_NE(other, digest);
}

std::string HeaderField(const std::string& message, const std::string& name) {
  // Cuts at the first blank line, so a body line cannot pass for a header. The + 1 keeps the last
  // field's LF, which the search for a field's end relies on.
  const std::string head = message.substr(0, message.find("\n\n") + 1);
  // The name must begin a line and be followed by ": ", so "X" does not match "X-TQ-Mail". The
  // first field has no LF before it and is looked for separately.
  const size_t at = head.find("\n" + name + ": ") != std::string::npos ? head.find("\n" + name + ": ") + 1
                    : head.rfind(name + ": ", 0) == 0                  ? 0
                                                                       : std::string::npos;
  if (at == std::string::npos) return "(none)";
  // A line that begins with a space continues the field, so the end moves on past it; the value
  // comes back with its folds still in.
  size_t end = head.find('\n', at);
  while (end + 1 < head.size() && head[end + 1] == ' ') end = head.find('\n', end + 1);
  return head.substr(at + name.size() + 2, end - at - name.size() - 2);
}

TEST_F(LocalZone, AMessageCarriesTheMailsFactsAndSaysWhatItCouldNotConvert) {
  Use("JST-9");
  // 件名：デモ, a line with a byte no character has, a last line without
  // its line end.
  MailFacts facts = Facts("\x8c\x8f\x96\xbc\x81\x46\x83\x66\x83\x82\r\nx\x80y\r\nend");
  Message message;
  ASSERT_TRUE(BuildMessage(facts, message));
  const std::string& m = message.bytes;
  EXPECT_EQ(HeaderField(m, "From"), "PC02 <PC02@tqnet.invalid>");
  EXPECT_EQ(HeaderField(m, "Date"), "Wed, 01 May 2024 12:34:56 +0900");
  EXPECT_EQ(HeaderField(m, "Subject"), "=?UTF-8?B?" + Base64("\xe4\xbb\xb6\xe5\x90\x8d\xef\xbc\x9a\xe3\x83\x87\xe3\x83\xa2") + "?=");
  EXPECT_EQ(HeaderField(m, "Message-ID"), "<" + message.digest + "@tqnet.invalid>");
  EXPECT_EQ(HeaderField(m, "MIME-Version"), "1.0");
  EXPECT_EQ(HeaderField(m, "Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(HeaderField(m, "Content-Transfer-Encoding"), "8bit");
  EXPECT_EQ(HeaderField(m, "X-TQ-Mail"), "MLBOXFIL.003, machine 2, unread");
  // Counted from 0 in the mail's own bytes: five characters of two bytes, CR LF and "x" make 13
  // before the 0x80.
  EXPECT_EQ(HeaderField(m, "X-TQ-Unconverted"),
            "1 place kept as the mail's own bytes (code page 932 has no character for them), at byte 13 of the text");
  EXPECT_EQ(HeaderField(m, "X-TQ-Stamp"), "(none)");
  // CR LF becomes LF, the byte without a character passes through unchanged, and no line end is
  // added after "end".
  EXPECT_EQ(m.substr(m.find("\n\n") + 2), "\xe4\xbb\xb6\xe5\x90\x8d\xef\xbc\x9a\xe3\x83\x87\xe3\x83\xa2\nx\x80y\nend");
  EXPECT_EQ(m.find('\r'), std::string::npos);
}

TEST_F(LocalZone, AStampThatNamesNoMomentGivesWayToTheArrival) {
  Use("UTC0");
  MailFacts facts = Facts("hello\r\n");
  // An all-zero stamp has month 0 and day 0, which is no date.
  facts.mail.header.stamp = PackedStamp{};
  Message message;
  ASSERT_TRUE(BuildMessage(facts, message));
  EXPECT_EQ(message.date, 1700000000);
  EXPECT_EQ(HeaderField(message.bytes, "Date"), "Tue, 14 Nov 2023 22:13:20 +0000");
  EXPECT_EQ(HeaderField(message.bytes, "X-TQ-Stamp"),
            "no date (time word 0x0000, date word 0x0000); the Date is when the mail arrived");
  EXPECT_EQ(HeaderField(message.bytes, "X-TQ-Unconverted"), "(none)");
}

TEST(MailMessage, HeadersFromTheWireCarryNoLineBreaksOrControls) {
  MailFacts facts = Facts("first\tline\x1b[2J\rstill\r\nsecond\r\n");
  // Copied as it is, this name would start a header line "X: y" of its own. The line break is
  // dropped, what is left is quoted, and the address uses "station" in place of the name.
  facts.station = "P\r\nX: y";
  facts.mail_name = "MLBOXFIL.\n03";
  Message message;
  ASSERT_TRUE(BuildMessage(facts, message));
  // The first line runs to the CR LF, not to the lone CR. In the subject the tab turns into a
  // space, ESC into "?", and the lone CR disappears.
  EXPECT_EQ(SubjectOf(facts.mail.text), "first line?[2Jstill");
  EXPECT_EQ(HeaderField(message.bytes, "Subject"), "first line?[2Jstill");
  EXPECT_EQ(HeaderField(message.bytes, "From"), "\"PX: y\" <station@tqnet.invalid>");
  EXPECT_EQ(HeaderField(message.bytes, "X"), "(none)");
  EXPECT_EQ(HeaderField(message.bytes, "X-TQ-Mail"), "MLBOXFIL.?03, machine 2, unread");
  // The body keeps the text's own controls; its lone CR makes it
  // quoted-printable.
  EXPECT_EQ(HeaderField(message.bytes, "Content-Transfer-Encoding"), "quoted-printable");
}

}  // namespace
}  // namespace tq
