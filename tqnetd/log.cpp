#include "tqnetd/log.h"

#include <cstdarg>
#include <cstdio>

namespace tq::station {
namespace {

std::string prefix = "tqnetd: ";

}  // namespace

void SetLogStation(const std::string& station) { prefix = "tqnetd[" + station + "]: "; }

void Log(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // Names in a line may come from other hosts: no control character of
  // theirs reaches a terminal or splits the line.
  for (char* p = line; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) *p = '?';
  }
  // One write per line, so that lines of several daemons sharing a
  // terminal or a log do not interleave.
  std::fprintf(stderr, "%s%s\n", prefix.c_str(), line);
}

}  // namespace tq::station
