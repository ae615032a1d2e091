/*
 * Writes a mail number as a file name and reads the number back from a name, without checking the
 * part before the dot.
 */
#include "wire/mail_name.h"

#include <cstdio>

namespace tq {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void FormatMailFileName(unsigned number, std::array<char, 13>& name) {
  // The mask keeps the text at 12 characters and a NUL: 0x1234 gives "MLBOXFIL.234".
  std::snprintf(name.data(), name.size(), "MLBOXFIL.%03x", number & 0xFFFu);
}

std::string MailFileName(unsigned number) {
  std::array<char, 13> name;
  FormatMailFileName(number, name);
  return name.data();
}

int MailNumberOf(const char* name, size_t size) {
  size_t end = 0;
  while (end < size && name[end] != 0) ++end;
  size_t dot = 0;
  while (dot < end && name[dot] != '.') ++dot;
  if (dot == end) return -1;
  int number = -1;
  for (size_t i = dot + 1; i < end && i <= dot + 3; ++i) {
    const int digit = HexValue(name[i]);
    if (digit < 0) break;
    // -1 means no digit yet; "01f" runs through 0 and 1 to 31.
    number = (number < 0 ? 0 : number * 16) + digit;
  }
  return number;
}

}  // namespace tq
