// One line on standard error per event worth knowing.  Never packet
// contents: names, sizes and counts only.
//
// Clients and peers can make most events happen as often as they like, so
// no kind of line (one Log call site, told by its format) may fill the log:
// each kind gets at most ten lines of its own in a minute.  The rest of the
// minute's lines of that kind are counted, and when the minute is over one
// line says how many were left out, with the last of them in full (its
// names and counts).  A kind whose lines stay within the budget is logged
// unchanged.  FlushLog() writes the summaries of a minute that has ended;
// the daemon calls it as it goes, and with force at its end.
#ifndef TQ_TQNETD_LOG_H_
#define TQ_TQNETD_LOG_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tq::station {

void SetLogStation(const std::string& station);
// A line is text whatever its names hold (names come from other hosts and
// from the file system): a control byte, a byte of 0x80 or above and the
// backslash itself are written as escapes, "\xNN" (two lower-case hex
// digits) and "\\", so that the log stays one line per event, safe on a
// terminal and text to grep.
[[gnu::format(printf, 1, 2)]] void Log(const char* format, ...);
// The escaped form of text into out (size bytes with its NUL); an escape
// that does not fit is left out whole.
void EscapeLogText(const char* text, char* out, size_t size);
// Summaries of an interval that has ended; all of them when forced.
void FlushLog(bool force = false);

// The budget behind Log, on a clock of the caller's (milliseconds): what
// it lets through goes to the sink, a line at a time, without the prefix.
class LogLimiter {
 public:
  static constexpr uint64_t kIntervalMs = 60000;
  static constexpr uint32_t kLinesPerKind = 10;
  static constexpr size_t kLineSize = 512;

  using Sink = std::function<void(const char* line)>;
  explicit LogLimiter(Sink sink) : sink_(std::move(sink)) {}

  // One line of a kind (any address that tells the kinds apart).
  void Offer(const void* kind, const char* line, uint64_t now_ms);
  // Writes the summaries when the interval that holds now_ms is not the
  // one that began the counts, or when forced; then starts a new one.
  void Roll(uint64_t now_ms, bool force = false);

 private:
  struct Kind {
    const void* id = nullptr;
    uint32_t written = 0;    // lines of its own this interval
    uint64_t left_out = 0;   // lines counted instead
    std::array<char, kLineSize> last{};  // the last line left out
  };
  // More kinds than Log has call sites share the last entry.
  static constexpr size_t kKinds = 64;

  Kind& KindOf(const void* id);

  Sink sink_;
  bool started_ = false;
  uint64_t interval_start_ = 0;
  std::array<Kind, kKinds> kinds_{};
  size_t used_ = 0;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_LOG_H_
