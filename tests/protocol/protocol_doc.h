// docs/protocol.md as its tests read it: a section by its heading, the first
// table of a section cell by cell, and the numbers a cell holds.  A heading
// or a table that is missing fails the test that asked for it, so a check
// can never pass on a table it did not find.
#ifndef TQ_TESTS_PROTOCOL_PROTOCOL_DOC_H_
#define TQ_TESTS_PROTOCOL_PROTOCOL_DOC_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::protocol_doc {

// The whole document, read once.
const std::string& DocText();

// The text under a heading ("## Name" or "### Name", given without the
// hashes) up to the next heading of the same or a higher level; empty, and
// a test failure, when there is no such heading.
std::string Section(std::string_view heading);

// One table: its column names and its rows.
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> raw;  // the cells as written, outer blanks gone
  size_t size() const { return raw.size(); }
  // The cell under a column name without its backquotes; a test failure
  // (and "") when the table has no such column or the row is short.
  std::string Cell(size_t row, std::string_view column) const;
  // The same with its backquotes.
  std::string RawCell(size_t row, std::string_view column) const;
};

// The first table under the heading; no rows, and a test failure, when
// there is none.
Table TableUnder(std::string_view heading);

// Every number of a text in order: decimal ("2260", "0.2") or hexadecimal
// ("0x8102"); digits inside a word ("PC01", "MLBOXFIL.00a") are no number.
std::vector<double> Numbers(std::string_view text);
// The text's only number as an integer; nullopt (and a test failure) when
// it holds none, more than one or a fraction.
std::optional<uint64_t> Integer(std::string_view text);
// A duration ("10 s", "0.2 s", "300 ms") in microseconds.
std::optional<uint64_t> Microseconds(std::string_view text);
// A size ("4 MiB", "64 MiB", "56") in bytes.
std::optional<uint64_t> ByteCount(std::string_view text);
// The words the text quotes in backquotes, in order ("`stale`, `replayed`").
std::vector<std::string> Quoted(std::string_view text);
// The texts the text quotes in double quotes, in order.
std::vector<std::string> DoubleQuoted(std::string_view text);

// The first indented block (four blanks) of a section, its lines without
// the indent.
std::vector<std::string> IndentedBlock(std::string_view heading);

}  // namespace tq::protocol_doc

#endif  // TQ_TESTS_PROTOCOL_PROTOCOL_DOC_H_
