/*
 * Formats the benchmark's rows and target lines on standard output. Runs enter through Row::Add,
 * and the median is taken anew whenever a figure is needed, so a line shows only the runs added
 * before it was printed. The cell widths depend on each other: 9 and 11 characters with a blank
 * between fill the 21 of the size titles and ratio cells.
 */
#include "bench/bench_table.h"

#include <cstdio>

#include "bench/bench_support.h"

namespace tq::bench {
namespace {

constexpr int kLabelWidth = 40;
constexpr const char* kColumnTitle[kColumns] = {"64 KiB", "4 MiB", "16 MiB"};

std::string Figure(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

void Row::Add(size_t column, const Sample& sample) {
  if (!sample.ok) {
    // One failed run spoils the column for good: Has stays false, whatever other runs it holds.
    failed[column] = true;
    return;
  }
  runs[column].push_back(sample.seconds_per_block);
  time_limited[column] = time_limited[column] || sample.time_limited;
}

double Row::SecondsPerBlock(size_t column) const { return Median(runs[column]); }

void PrintHeader(const std::string& title, const std::vector<size_t>& columns) {
  std::printf("\n  %-*s", kLabelWidth, title.c_str());
  for (size_t c : columns) {
    const std::string size = std::string(kColumnTitle[c]) + " (" + std::to_string(BlocksOf(kFileSize[c])) + " blocks)";
    std::printf(" | %21s", size.c_str());
  }
  std::printf("\n  %-*s", kLabelWidth, "");
  for (size_t i = 0; i < columns.size(); ++i) std::printf(" | %9s %11s", "MB/s", "us/block");
  std::printf("\n");
}

void PrintRow(const Row& row, const std::vector<size_t>& columns) {
  std::printf("  %-*s", kLabelWidth, row.label.c_str());
  for (size_t c : columns) {
    std::string speed = "-", per_block = "-";
    if (row.measured[c] && !row.Has(c)) {
      speed = per_block = "n/a";
    } else if (row.Has(c)) {
      const double seconds = row.SecondsPerBlock(c);
      // MB is a million bytes here: 10 us per block of 1024 bytes print as 102.40 MB/s.
      speed = Figure("%.2f", double(kBlock) / seconds / 1e6);
      // The blank in place of the star keeps the digits aligned.
      per_block = Figure("%.1f", seconds * 1e6) + (row.time_limited[c] ? "*" : " ");
    }
    std::printf(" | %9s %11s", speed.c_str(), per_block.c_str());
  }
  std::printf("\n");
}

double SpeedRatio(const Row& ours, const Row& other, size_t column) {
  // No true ratio is negative, so PrintTarget can tell -1 from a figure.
  if (!ours.Has(column) || !other.Has(column)) return -1;
  // The times are swapped to compare speeds: ours at 10 us and the other at 20 us give 2.
  return other.SecondsPerBlock(column) / ours.SecondsPerBlock(column);
}

double TimeRatio(const Row& ours, const Row& other, size_t column) {
  if (!ours.Has(column) || !other.Has(column)) return -1;
  return ours.SecondsPerBlock(column) / other.SecondsPerBlock(column);
}

void PrintTarget(const Target& target, const std::vector<size_t>& columns,
                 double (*ratio)(const Row&, const Row&, size_t), const Row& ours, const Row& other) {
  std::printf("  %-*s", kLabelWidth, target.label.c_str());
  for (size_t c : columns) {
    std::string cell = "-";
    const double value = ratio(ours, other, c);
    // Only a first choice, replaced below when there is a ratio. It remains when both rows take
    // part but one has no usable runs.
    if (ours.measured[c] && other.measured[c]) cell = "n/a";
    if (value >= 0) {
      cell = Figure("%.2f", value);
      if (target.applies[c]) {
        cell += " ";
        cell += Mark(target.at_least ? value >= target.bound : value <= target.bound);
      }
    }
    std::printf(" | %21s", cell.c_str());
  }
  std::printf("\n");
}

const char* Mark(bool holds) { return holds ? "ok" : "MISS"; }

}  // namespace tq::bench
