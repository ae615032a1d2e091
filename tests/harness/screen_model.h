// ScreenModel: what an 80 x 25 terminal (or a smaller one, down to 1 x 1,
// which may be resized as a window is) shows after the bytes a program
// wrote to it.
//
// It understands what TQPOST writes: "\x1b[2J" (clear and home), "\x1b[r;cH"
// (move, row first, 1-based; missing or 0 numbers count as 1, large ones are
// held at the last row or column), "\x1b[...m" (colours: parsed and
// ignored), CR, LF (down one row, scrolling at the bottom; the column stays),
// backspace (one column left), tab (next multiple of 8, plus 1) and text.
// Every other escape sequence (CSI, OSC and DCS strings, two- and three-byte
// ESC sequences) is consumed whole and ignored; other control bytes are
// ignored.  Sequences and characters may be split across Feed calls.
//
// Text is Shift-JIS by default: a lead byte 0x81-0x9F or 0xE0-0xFC and its
// trail byte make one character two columns wide, half-width katakana
// 0xA1-0xDF take one column.  A lead byte without a valid trail byte shows
// as "?".  Constructed for UTF-8, East Asian wide and fullwidth characters
// take two columns and everything else one, as on a typical UTF-8 terminal
// (so the ambiguous-width ★ is one column there); malformed UTF-8 shows as
// U+FFFD.
//
// Lines wrap as on a terminal: writing the last column leaves the cursor on
// it, and the next character goes to column 1 of the next row.  A two-column
// character that does not fit in the last column goes to the next row and
// leaves that column blank.  Overwriting one half of a two-column character
// blanks the other half.
//
// Queries give texts in either encoding, whichever the input was: Shift-JIS
// bytes (characters that code page 932 lacks become "?") or UTF-8.
#ifndef TQ_TESTS_HARNESS_SCREEN_MODEL_H_
#define TQ_TESTS_HARNESS_SCREEN_MODEL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tq::harness {

constexpr int kScreenRows = 25;
constexpr int kScreenColumns = 80;

enum class ScreenEncoding { kShiftJis, kUtf8 };

// A row and a column, both from 1.
struct ScreenPosition {
  int row = 1;
  int column = 1;
  bool operator==(const ScreenPosition&) const = default;
};

// Code page 932 <-> UTF-8; anything that cannot be converted becomes "?".
std::string ShiftJisToUtf8(std::string_view sjis);
std::string Utf8ToShiftJis(std::string_view utf8);

class ScreenModel {
 public:
  explicit ScreenModel(ScreenEncoding encoding = ScreenEncoding::kShiftJis);

  void Feed(std::string_view bytes);

  ScreenEncoding Encoding() const { return encoding_; }
  // The window takes a new size (at most 80 x 25): what lies outside it is
  // gone, the rest stays where it was, and the cursor is kept inside.
  void Resize(int rows, int columns);
  int Rows() const { return height_; }
  int Columns() const { return width_; }
  // Where the next character goes (on the last column while a wrap is due).
  ScreenPosition Cursor() const { return {row_ + 1, column_ + 1}; }

  // A whole row without its trailing blanks.  Rows outside the window are
  // empty.
  std::string RowText(int row) const;      // Shift-JIS bytes
  std::string RowTextUtf8(int row) const;  // UTF-8
  // The characters that start in columns column .. column + length - 1 of a
  // row, blanks included; a column holding the second half of a character
  // that starts before the range reads as a blank.
  std::string TextAt(int row, int column, int length) const;
  std::string TextAtUtf8(int row, int column, int length) const;

  // True when the Shift-JIS text stands on the row from that column, whole
  // characters only (a trail byte never starts or ends a match).
  bool HasTextAt(int row, int column, std::string_view sjis) const;
  // The first place, row by row, where the Shift-JIS text stands.  Text is
  // matched within a row only, never across a wrap.
  std::optional<ScreenPosition> Find(std::string_view sjis) const;

  // The whole screen for failure messages: the cursor, then every row as
  // UTF-8 behind its number.
  std::string Dump() const;

 private:
  // A cell holds the bytes of the character that starts there (input
  // encoding); the right half of a two-column character holds none.
  struct Cell {
    std::string glyph;
    bool right_half = false;
  };
  using Row = std::array<Cell, kScreenColumns>;

  enum class State { kText, kEscape, kEscapeIntermediate, kCsi, kString, kStringEscape };

  void FeedByte(uint8_t byte);
  void FeedTextByte(uint8_t byte);
  void FeedShiftJis(uint8_t byte);
  void FeedUtf8(uint8_t byte);
  void FlushBrokenCharacter();
  void Control(uint8_t byte);
  void EscapeByte(uint8_t byte);
  void CsiByte(uint8_t byte);
  void DispatchCsi(uint8_t final_byte);
  void Put(std::string glyph, int width);
  void BlankCell(int row, int column);
  void LineFeed();
  void ClearAll();
  // A row in Shift-JIS with every column (blanks as spaces), and where each
  // column's character starts in it (-1 for the right half of a character).
  struct RowBytes {
    std::string text;
    std::array<int, kScreenColumns> offset{};
  };
  RowBytes RowShiftJis(int row) const;
  bool MatchesAt(const RowBytes& bytes, size_t offset, std::string_view sjis) const;
  std::string CellShiftJis(const Cell& cell) const;
  std::string CellUtf8(const Cell& cell) const;
  // The cells of a row from column on, each as cell_text gives it; a right
  // half at the start stands as a blank.
  std::string CellsText(int row, int column, int length,
                        std::string (ScreenModel::*cell_text)(const Cell&) const) const;

  ScreenEncoding encoding_;
  std::array<Row, kScreenRows> rows_{};
  int height_ = kScreenRows;
  int width_ = kScreenColumns;
  int row_ = 0;     // 0-based
  int column_ = 0;  // 0-based
  bool wrap_due_ = false;

  State state_ = State::kText;
  bool csi_private_ = false;
  std::array<int, 16> csi_params_{};
  int csi_count_ = 0;
  bool csi_has_digit_ = false;

  std::string pending_;     // bytes of a character not yet complete
  int pending_needed_ = 0;  // UTF-8: bytes still to come
};

}  // namespace tq::harness

#endif  // TQ_TESTS_HARNESS_SCREEN_MODEL_H_
