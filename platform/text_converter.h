// Shift-JIS (code page 932) to UTF-8 and back, for a console whose locale
// uses UTF-8.  The converter keeps an incomplete character between calls,
// so a double-byte character split between two writes converts right.
// What cannot be converted comes out as "?", one per character.
#ifndef TQ_PLATFORM_TEXT_CONVERTER_H_
#define TQ_PLATFORM_TEXT_CONVERTER_H_

#include <iconv.h>

#include <cstddef>
#include <string>

namespace tq {

class TextConverter {
 public:
  enum class Direction { kCp932ToUtf8, kUtf8ToCp932 };

  explicit TextConverter(Direction direction);
  ~TextConverter();
  TextConverter(const TextConverter&) = delete;
  TextConverter& operator=(const TextConverter&) = delete;

  // False when the system has no such conversion; Convert then passes
  // bytes unchanged.
  bool Ready() const { return descriptor_ != reinterpret_cast<iconv_t>(-1); }

  // Appends the converted form of bytes to out; the bytes of a character
  // not yet complete wait for the next call.
  void Convert(const char* bytes, size_t count, std::string& out);
  // A character left incomplete comes out as "?".
  void Flush(std::string& out);
  bool HasPending() const { return !pending_.empty(); }

 private:
  size_t InvalidLength(const char* bytes, size_t count) const;

  Direction direction_;
  iconv_t descriptor_;
  std::string pending_;
};

// True when a character set name (nl_langinfo(CODESET)) means UTF-8.
bool IsUtf8Codeset(const char* codeset);
// The character set of the user's locale (LC_CTYPE from the environment) is
// UTF-8.  The program's own locale is left as it was.
bool LocaleUsesUtf8();

// The user's locale for characters: whether the system has it (a locale
// that is not installed cannot be set, and the console then passes bytes
// unchanged, as to a Shift-JIS terminal) and whether it uses UTF-8.
struct UserLocale {
  bool installed = false;
  bool utf8 = false;
};
UserLocale ProbeUserLocale();
// The name the environment gives that locale: the first of LC_ALL,
// LC_CTYPE and LANG that is set and not empty; "" when none is.
const char* RequestedLocaleName();

// Writes a Shift-JIS text to fd in the character set of the user's
// terminal, as the console writes its own output: converted to UTF-8 when
// the user's locale uses UTF-8, unchanged in any other (or one that is not
// installed).  For what the program says beside the console, on standard
// error.  The locale is looked at once, on first use.
void WriteTerminalText(int fd, const char* text, size_t count);

}  // namespace tq

#endif  // TQ_PLATFORM_TEXT_CONVERTER_H_
