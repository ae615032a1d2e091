// Names for the cases of parameterised tests, made from what a case types or
// holds, so that a test's name says its case and stays the same from build
// to build (GoogleTest takes only letters, digits and '_').
#ifndef TQ_TESTS_SUPPORT_CASE_NAME_H_
#define TQ_TESTS_SUPPORT_CASE_NAME_H_

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

namespace tq::testing {

// A text as a test name: runs of letters and digits stay, every other byte
// becomes a word ("Enter", "Comma", ...), the parts joined by '_':
// "x\rn\r" is "x_Enter_n_Enter", "3,,5" is "3_Comma_Comma_5".
inline std::string CaseName(std::string_view text) {
  if (text.empty()) return "Empty";
  std::string name;
  auto part = [&name](std::string_view word) {
    if (!name.empty()) name += '_';
    name += word;
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalnum(c) != 0) {
      size_t end = i;
      while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end])) != 0) ++end;
      part(text.substr(i, end - i));
      i = end;
      continue;
    }
    switch (c) {
      case '\r': part("Enter"); break;
      case '\n': part("Lf"); break;
      case '\x1b': part("Esc"); break;
      case '\b': part("Backspace"); break;
      case ' ': part("Blank"); break;
      case ',': part("Comma"); break;
      case '-': part("Minus"); break;
      case '/': part("Slash"); break;
      case '?': part("Question"); break;
      case '.': part("Dot"); break;
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "x%02X", c);
        part(hex);
      }
    }
    ++i;
  }
  return name;
}

// A signed number as a name part: -1 is "Minus1".
inline std::string NumberName(long long n) {
  return n < 0 ? "Minus" + std::to_string(-n) : std::to_string(n);
}

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_CASE_NAME_H_
