/*
 * Turns a format and its arguments into one escaped line and writes it to standard error, unless
 * its kind has used up its budget. Log formats, escapes and offers the line to a single limiter,
 * which passes it to WriteLine or counts it. Log and FlushLog share that limiter and its steady
 * clock. Both can close an interval, since Offer rolls before it counts. The prefix and the
 * limiter are plain shared state with no lock.
 */
#include "tqnetd/log.h"

#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tq::station {
namespace {

std::string prefix = "tqnetd: ";

void WriteLine(const char* line) {
  // One write per line, so that lines of several daemons sharing a
  // terminal or a log do not interleave.
  std::fprintf(stderr, "%s%s\n", prefix.c_str(), line);
}

// A steady clock, so that setting the wall clock neither stretches nor cuts short an interval.
uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

LogLimiter& Limiter() {
  static LogLimiter limiter(WriteLine);
  return limiter;
}

}  // namespace

LogLimiter::Kind& LogLimiter::KindOf(const void* id) {
  for (size_t i = 0; i < used_; ++i) {
    if (kinds_[i].id == id) return kinds_[i];
  }
  // Entries are taken in order of first use and never given back. With all 64 taken, a new id gets
  // the last entry without changing its id, so it shares that entry's budget and summary.
  if (used_ < kKinds) {
    kinds_[used_].id = id;
    return kinds_[used_++];
  }
  return kinds_[kKinds - 1];
}

void LogLimiter::Offer(const void* kind, const char* line, uint64_t now_ms) {
  // Rolling first puts the summary of an ended interval ahead of this line, and lets this line
  // count against the new budget.
  Roll(now_ms);
  Kind& k = KindOf(kind);
  if (k.written < kLinesPerKind) {
    ++k.written;
    sink_(line);
    return;
  }
  ++k.left_out;
  std::snprintf(k.last.data(), k.last.size(), "%s", line);
}

void LogLimiter::Roll(uint64_t now_ms, bool force) {
  if (!started_) {
    started_ = true;
    interval_start_ = now_ms;
  }
  if (!force && now_ms - interval_start_ < kIntervalMs) return;
  // Whole intervals from the first line on, so that a quiet stretch does
  // not shift where the minutes begin.
  if (now_ms - interval_start_ >= kIntervalMs) {
    // With a start of 1000 and now at 185000, 184000 / 60000 gives 3 whole intervals, so the start
    // moves to 181000. A forced roll inside an interval leaves the start alone but still resets
    // the counts below.
    interval_start_ += (now_ms - interval_start_) / kIntervalMs * kIntervalMs;
  }
  for (size_t i = 0; i < used_; ++i) {
    Kind& k = kinds_[i];
    if (k.left_out > 0) {
      // The 64 bytes beyond a full line hold the count (up to 20 digits) and the fixed words.
      std::array<char, kLineSize + 64> line;
      std::snprintf(line.data(), line.size(), "%" PRIu64 " %s like this one left out: %s", k.left_out,
                    k.left_out == 1 ? "line" : "lines", k.last.data());
      sink_(line.data());
    }
    k.written = 0;
    k.left_out = 0;
  }
}

void SetLogStation(const std::string& station) {
  std::array<char, LogLimiter::kLineSize> name;
  EscapeLogText(station.c_str(), name.data(), name.size());
  prefix = std::string("tqnetd[") + name.data() + "]: ";
}

void EscapeLogText(const char* text, char* out, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (size == 0) return;
  size_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // Unsigned, since a negative char would pass for a control byte and give a wrong index into
    // kHex.
    const auto byte = static_cast<unsigned char>(*p);
    char escape[4];
    size_t length = 0;
    if (byte < 0x20 || byte >= 0x7F) {
      escape[0] = '\\';
      escape[1] = 'x';
      escape[2] = kHex[byte >> 4];
      escape[3] = kHex[byte & 0xF];
      length = 4;
    } else if (byte == '\\') {
      escape[0] = escape[1] = '\\';
      length = 2;
    } else {
      escape[0] = static_cast<char>(byte);
      length = 1;
    }
    // Using >= keeps a byte for the NUL. With size 5 and two bytes written, a four-byte escape
    // gives 6 >= 5, so the text ends there, even if a shorter character follows.
    if (n + length >= size) break;
    std::memcpy(out + n, escape, length);
    n += length;
  }
  out[n] = '\0';
}

void Log(const char* format, ...) {
  char raw[LogLimiter::kLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(raw, sizeof raw, format, args);
  va_end(args);
  char line[LogLimiter::kLineSize];
  EscapeLogText(raw, line, sizeof line);
  // The address of the format tells the kind, so lines that differ only in their arguments share
  // one budget.
  Limiter().Offer(format, line, NowMs());
}

void FlushLog(bool force) { Limiter().Roll(NowMs(), force); }

}  // namespace tq::station
