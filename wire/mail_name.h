// Mail file names: "MLBOXFIL." and a number 0x000 to 0xFFF, written as
// three lower-case hexadecimal digits, and the number a listed name uses.
#ifndef TQ_WIRE_MAIL_NAME_H_
#define TQ_WIRE_MAIL_NAME_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tq {

constexpr char kMailNamePrefix[] = "MLBOXFIL.";
constexpr char kMailPattern[] = "MLBOXFIL.*";
constexpr int kMailNumberCount = 0x1000;  // mail numbers 0x000 to 0xFFF

// "MLBOXFIL." and the number's low 12 bits as three lower-case hexadecimal
// digits, NUL-terminated (12 characters).
void FormatMailFileName(unsigned number, std::array<char, 13>& name);
std::string MailFileName(unsigned number);

// The number a name uses as the client reads it from a listing: up to three
// hexadecimal digits (either case) after the first ".", read up to the first
// character that is not one; -1 when there are none.  The name ends at
// `size` bytes or at its first NUL.
int MailNumberOf(const char* name, size_t size);
inline int MailNumberOf(std::string_view name) { return MailNumberOf(name.data(), name.size()); }

}  // namespace tq

#endif  // TQ_WIRE_MAIL_NAME_H_
