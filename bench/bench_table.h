// The rows of tq_bench's table: each row's time per block of every run,
// one column per file size, and the lines that hold a ratio of two rows
// against its target.
#ifndef TQ_BENCH_BENCH_TABLE_H_
#define TQ_BENCH_BENCH_TABLE_H_

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace tq::bench {

constexpr size_t kBlock = 1024;
// The file sizes of the columns.
enum Column : size_t { k64KiB, k4MiB, k16MiB, kColumns };
constexpr std::array<size_t, kColumns> kFileSize = {64 * 1024, 4 * 1024 * 1024, 16 * 1024 * 1024};
// Requests of an upload: every full block, and the short (maybe empty) last.
constexpr size_t BlocksOf(size_t size) { return size / kBlock + 1; }

// One run of a row.
struct Sample {
  bool ok = false;
  double seconds_per_block = 0;
  bool time_limited = false;  // a ping-pong that ran fewer rounds than blocks
};

struct Row {
  std::string label;
  std::array<bool, kColumns> measured{};  // the columns the row takes part in
  std::array<std::vector<double>, kColumns> runs{};
  std::array<bool, kColumns> failed{};
  std::array<bool, kColumns> time_limited{};

  void Add(size_t column, const Sample& sample);
  bool Has(size_t column) const { return measured[column] && !failed[column] && !runs[column].empty(); }
  // The median of the runs.
  double SecondsPerBlock(size_t column) const;
};

// The header of a section: its title, the columns' sizes and figures.
void PrintHeader(const std::string& title, const std::vector<size_t>& columns);
// MB/s and us/block of each column; "-" where the row takes no part, "n/a"
// where it failed, "*" after a figure of a time-limited ping-pong.
void PrintRow(const Row& row, const std::vector<size_t>& columns);

// A target line: `value(column)` of each column, with "ok" or "MISS" in the
// columns the target holds for, the bare figure in the others.
struct Target {
  std::string label;
  double bound = 0;
  bool at_least = true;  // value >= bound, else value <= bound
  std::array<bool, kColumns> applies{};
};
// Speeds compared: other's time per block over ours (above 1: ours faster).
double SpeedRatio(const Row& ours, const Row& other, size_t column);
// Times compared: ours over other's (below 1: ours faster).
double TimeRatio(const Row& ours, const Row& other, size_t column);
void PrintTarget(const Target& target, const std::vector<size_t>& columns,
                 double (*ratio)(const Row&, const Row&, size_t), const Row& ours, const Row& other);

const char* Mark(bool holds);

}  // namespace tq::bench

#endif  // TQ_BENCH_BENCH_TABLE_H_
