// Expected screen texts for the compose tests, written as readable UTF-8 and
// turned into the program's Shift-JIS bytes here, so that a wrong byte in the
// program's own escaped strings shows up as a difference.
#ifndef TQ_TESTS_COMPOSE_SJIS_TEXT_H_
#define TQ_TESTS_COMPOSE_SJIS_TEXT_H_

#include <iconv.h>

#include <stdexcept>
#include <string>

namespace tq::testing {

inline std::string Sjis(const std::string& utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no CP932 converter");
  std::string out(utf8.size() * 2 + 1, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* to = out.data();
  size_t to_left = out.size();
  size_t done = iconv(cd, &in, &in_left, &to, &to_left);
  iconv_close(cd);
  if (done == static_cast<size_t>(-1) || in_left != 0) throw std::runtime_error("not convertible: " + utf8);
  out.resize(out.size() - to_left);
  return out;
}

// The cursor escape, row first.
inline std::string At(int row, int column) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

}  // namespace tq::testing

#endif  // TQ_TESTS_COMPOSE_SJIS_TEXT_H_
