/*
 * Reads docs/protocol.md and turns its tables into values the tests compare with the code. DocText
 * holds the text, Section cuts out what lies under a heading, and TableUnder splits the first
 * table there into named columns and rows. Cell and RawCell give a cell's text, which Numbers,
 * Integer, Microseconds and ByteCount convert. A missing heading or cell, or a text that is not
 * the single value asked for, is recorded as a test failure and comes back empty, so the caller
 * has to decide whether to stop.
 */
#include "tests/protocol/protocol_doc.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "tests/support/whole_files.h"

namespace tq::protocol_doc {
namespace {

std::string Trim(std::string_view text) {
  // The casts to unsigned char are needed because the document can hold bytes above 0x7F, and
  // isspace is undefined for a negative char.
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])) != 0) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) --end;
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The heading's level (number of leading '#') and text; level 0 for none.
size_t HeadingLevel(const std::string& line, std::string& text) {
  size_t level = 0;
  while (level < line.size() && line[level] == '#') ++level;
  // "## Bounds" gives 2, "#x" gives 0. `text` is left as it was when there is no heading, so a
  // caller may use it only after a result above 0.
  if (level == 0 || level >= line.size() || line[level] != ' ') return 0;
  text = Trim(std::string_view(line).substr(level + 1));
  return level;
}

// "| a | b |" into its cells.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::string_view row(line);
  const size_t first = row.find('|');
  const size_t last = row.rfind('|');
  if (first == std::string_view::npos || last == first) return cells;
  row = row.substr(first + 1, last - first - 1);
  size_t start = 0;
  // Runs one step past the end, so that the last cell, whose '|' was cut off above, is stored too.
  // Empty cells are kept, which holds the others to their columns.
  for (size_t i = 0; i <= row.size(); ++i) {
    if (i == row.size() || row[i] == '|') {
      cells.push_back(Trim(row.substr(start, i - start)));
      start = i + 1;
    }
  }
  return cells;
}

// A digit after one of these bytes belongs to a word: the 032 in "MLBOXFIL.032" is no number,
// while "15-11" gives 15 and 11.
bool WordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_'; }

std::string WithoutBackquotes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '`') out += c;
  }
  return out;
}

}  // namespace

const std::string& DocText() {
  // Filled once, on the first call, so an unreadable document is reported only in the test that
  // asks first.
  static const std::string text = [] {
    bool ok = false;
    std::string read = testing::ReadWholeFile(TQ_SOURCE_DIR "/docs/protocol.md", &ok);
    if (!ok) ADD_FAILURE() << "docs/protocol.md cannot be read";
    return read;
  }();
  return text;
}

std::string Section(std::string_view heading) {
  const std::vector<std::string> lines = Lines(DocText());
  std::string text;
  size_t level = 0;
  std::string section;
  for (const std::string& line : lines) {
    const size_t here = HeadingLevel(line, text);
    if (level == 0) {
      if (here != 0 && text == heading) level = here;
      continue;
    }
    // Deeper headings belong to the section; one of the same or a higher rank ends it. Under "##",
    // a "###" stays in and a "##" or "#" stops.
    if (here != 0 && here <= level) break;
    section += line;
    section += '\n';
  }
  if (level == 0) ADD_FAILURE() << "docs/protocol.md has no heading \"" << heading << "\"";
  return section;
}

std::string Table::Cell(size_t row, std::string_view column) const { return WithoutBackquotes(RawCell(row, column)); }

std::string Table::RawCell(size_t row, std::string_view column) const {
  for (size_t c = 0; c < columns.size(); ++c) {
    if (columns[c] != column) continue;
    if (row < raw.size() && c < raw[row].size()) return raw[row][c];
    ADD_FAILURE() << "row " << row << " has no cell under \"" << column << "\"";
    return "";
  }
  ADD_FAILURE() << "the table has no column \"" << column << "\"";
  return "";
}

Table TableUnder(std::string_view heading) {
  Table table;
  bool in_table = false;
  for (const std::string& line : Lines(Section(heading))) {
    const bool row = Trim(line).rfind('|', 0) == 0;
    if (!row) {
      // Only the first table counts; a blank line or other text ends it.
      if (in_table) break;
      continue;
    }
    std::vector<std::string> cells = Cells(line);
    if (!in_table) {
      table.columns = cells;
      in_table = true;
    } else if (!cells.empty() && cells[0].find_first_not_of("-: ") == std::string::npos) {
      continue;  // the line under the column names
    } else {
      table.raw.push_back(cells);
    }
  }
  if (table.raw.empty()) ADD_FAILURE() << "no table under \"" << heading << "\" in docs/protocol.md";
  return table;
}

std::vector<double> Numbers(std::string_view text) {
  std::vector<double> numbers;
  for (size_t i = 0; i < text.size();) {
    const bool starts = std::isdigit(static_cast<unsigned char>(text[i])) != 0 && (i == 0 || !WordByte(text[i - 1]));
    if (!starts) {
      ++i;
      continue;
    }
    size_t end = i;
    double value = 0;
    if (text.substr(i, 2) == "0x" || text.substr(i, 2) == "0X") {
      end = i + 2;
      while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
      value = double(std::strtoull(std::string(text.substr(i + 2, end - i - 2)).c_str(), nullptr, 16));
    } else {
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
      // A dot counts only with a digit behind it, so "2." at the end of a sentence is 2.
      if (end + 1 < text.size() && text[end] == '.' && std::isdigit(static_cast<unsigned char>(text[end + 1])) != 0) {
        ++end;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
      }
      value = std::strtod(std::string(text.substr(i, end - i)).c_str(), nullptr);
    }
    // Digits that run on into a word ("56n", "3x") are no number either.
    if (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end])) != 0) {
      while (end < text.size() && WordByte(text[end])) ++end;
    } else {
      numbers.push_back(value);
    }
    i = end;
  }
  return numbers;
}

std::optional<uint64_t> Integer(std::string_view text) {
  const std::vector<double> numbers = Numbers(text);
  if (numbers.size() != 1 || numbers[0] != std::floor(numbers[0])) {
    ADD_FAILURE() << "\"" << text << "\" is not one whole number";
    return std::nullopt;
  }
  return uint64_t(numbers[0]);
}

std::optional<uint64_t> Microseconds(std::string_view text) {
  const std::vector<double> numbers = Numbers(text);
  // The unit is all that follows the last digit. Without a digit find_last_of gives npos, and npos
  // + 1 wraps to 0, so the whole text is taken; the count of numbers then refuses it.
  const std::string unit = Trim(text.substr(text.find_last_of("0123456789") + 1));
  if (numbers.size() != 1 || (unit != "s" && unit != "ms")) {
    ADD_FAILURE() << "\"" << text << "\" is not a duration in s or ms";
    return std::nullopt;
  }
  // "1.5 s" gives 1500000. Rounding keeps a product that falls just below a whole number from
  // losing one.
  return uint64_t(std::llround(numbers[0] * (unit == "s" ? 1e6 : 1e3)));
}

std::optional<uint64_t> ByteCount(std::string_view text) {
  const std::vector<double> numbers = Numbers(text);
  const std::string unit = Trim(text.substr(text.find_last_of("0123456789") + 1));
  uint64_t scale = 0;
  // A bare number counts as bytes; an unknown unit leaves the scale 0, which is refused below. "64
  // KiB" gives 65536.
  if (unit.empty()) scale = 1;
  if (unit == "KiB") scale = uint64_t{1} << 10;
  if (unit == "MiB") scale = uint64_t{1} << 20;
  if (unit == "GiB") scale = uint64_t{1} << 30;
  if (numbers.size() != 1 || scale == 0 || numbers[0] != std::floor(numbers[0])) {
    ADD_FAILURE() << "\"" << text << "\" is not a size in bytes, KiB, MiB or GiB";
    return std::nullopt;
  }
  return uint64_t(numbers[0]) * scale;
}

std::vector<std::string> Quoted(std::string_view text) {
  std::vector<std::string> words;
  for (size_t open = text.find('`'); open != std::string_view::npos; open = text.find('`', open)) {
    const size_t close = text.find('`', open + 1);
    if (close == std::string_view::npos) break;
    words.emplace_back(text.substr(open + 1, close - open - 1));
    // Goes on behind the closing backquote, so that it is not taken for the next opening one.
    open = close + 1;
  }
  return words;
}

std::vector<std::string> DoubleQuoted(std::string_view text) {
  std::vector<std::string> texts;
  for (size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open)) {
    const size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) break;
    texts.emplace_back(text.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return texts;
}

std::vector<std::string> IndentedBlock(std::string_view heading) {
  std::vector<std::string> block;
  for (const std::string& line : Lines(Section(heading))) {
    // Four spaces mark the block and are taken off; deeper indentation stays. An empty line ends
    // the block.
    if (line.rfind("    ", 0) == 0) {
      block.push_back(line.substr(4));
    } else if (!block.empty()) {
      break;
    }
  }
  if (block.empty()) ADD_FAILURE() << "no indented block under \"" << heading << "\" in docs/protocol.md";
  return block;
}

}  // namespace tq::protocol_doc
