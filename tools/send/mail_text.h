// A mail's text as the user's terminal gives it, made into the mail's own
// text: code page 932 with CR LF line ends.
//
// In a UTF-8 locale the text is converted from UTF-8 through iconv; in any
// other the terminal is taken to show Shift-JIS, as the console takes it,
// and the bytes stay as they are.  A line feed not already after a CR
// becomes CR LF; a text that ends without a line end keeps ending so.
//
// Nothing is guessed: a character that code page 932 cannot hold, or bytes
// that are not UTF-8, refuse the whole text, named by its line and column
// (characters, from 1) and its byte offset, so that nothing half-converted
// is ever sent.
#ifndef TQ_TOOLS_SEND_MAIL_TEXT_H_
#define TQ_TOOLS_SEND_MAIL_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tq {

struct TextProblem {
  size_t line = 0;    // from 1
  size_t column = 0;  // characters from 1
  size_t offset = 0;  // bytes of the input from 0
  std::string what;   // UTF-8: what stands there and why it cannot go
};

// False, with problem filled, when the text is refused; text is then empty.
bool ImportMailText(std::string_view input, bool utf8, std::string& text, TextProblem& problem);

// "line L, column C (byte B): WHAT"
std::string DescribeProblem(const TextProblem& problem);

}  // namespace tq

#endif  // TQ_TOOLS_SEND_MAIL_TEXT_H_
