/*
 * Turns a stream of terminal output bytes into a grid of cells and answers questions about the
 * text on it. Bytes pass through a state machine that separates escape sequences from text; text
 * bytes collect in pending_ until a character is complete, and Put then writes it at the cursor.
 * Cursor moves, scrolling and clearing work on the same grid, and wrap_due_ remembers that the
 * last column was just filled. Parser state lives in members, so input may be cut at any byte.
 * Queries re-encode cells on demand, since the grid keeps the glyphs in the input encoding.
 */
#include "tests/harness/screen_model.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tq::harness {
namespace {

constexpr uint8_t kEsc = 0x1b;

bool IsShiftJisLead(uint8_t byte) { return (byte >= 0x81 && byte <= 0x9f) || (byte >= 0xe0 && byte <= 0xfc); }
// Trail bytes overlap ASCII letters and the lead range, so a byte can be judged only with
// knowledge of the one before it; 0x7f is left out.
bool IsShiftJisTrail(uint8_t byte) { return (byte >= 0x40 && byte <= 0x7e) || (byte >= 0x80 && byte <= 0xfc); }

// The length a UTF-8 sequence announces by its first byte; 1 for a byte
// that cannot start one.
size_t Utf8SequenceLength(uint8_t byte) {
  // 0xc0 and 0xc1 could start only overlong forms, and bytes above 0xf4 only values past U+10FFFF,
  // so they count as unable to start a sequence.
  if (byte >= 0xc2 && byte <= 0xdf) return 2;
  if (byte >= 0xe0 && byte <= 0xef) return 3;
  if (byte >= 0xf0 && byte <= 0xf4) return 4;
  return 1;
}

// How many bytes of unconvertible input to replace by one "?".
size_t BadInputLength(std::string_view rest, bool from_utf8) {
  // rest must not be empty, as its first byte is read at once.
  if (from_utf8) {
    size_t length = Utf8SequenceLength(static_cast<uint8_t>(rest[0]));
    // Counts the first byte and the continuation bytes that really follow. For e3 81 41 the
    // announced length is 3 but valid stops at 2, so the "A" survives and is converted next.
    size_t valid = 1;
    while (valid < length && valid < rest.size() && (static_cast<uint8_t>(rest[valid]) & 0xc0) == 0x80) ++valid;
    return valid;
  }
  // A lead byte with a proper trail byte is one unmapped character.
  if (rest.size() >= 2 && IsShiftJisLead(static_cast<uint8_t>(rest[0])) &&
      IsShiftJisTrail(static_cast<uint8_t>(rest[1]))) {
    return 2;
  }
  return 1;
}

// Converts in chunks and resumes at the first byte iconv did not consume. When the converter
// cannot be opened, the input comes back unconverted.
std::string Convert(std::string_view input, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    std::perror("iconv_open");
    return std::string(input);
  }
  const bool from_utf8 = std::string_view(from) == "UTF-8";
  std::string out;
  std::array<char, 256> chunk;
  size_t position = 0;
  while (position < input.size()) {
    char* in = const_cast<char*>(input.data() + position);
    size_t in_left = input.size() - position;
    char* out_ptr = chunk.data();
    size_t out_left = chunk.size();
    size_t result = iconv(cd, &in, &in_left, &out_ptr, &out_left);
    // Saved at once, because the append below may allocate and change errno.
    int error = errno;
    // What was converted before a bad byte is kept first, so the "?" lands in its right place.
    // E2BIG means just that the chunk is full, and the loop goes round again.
    out.append(chunk.data(), chunk.size() - out_left);
    position = input.size() - in_left;
    if (result == static_cast<size_t>(-1) && error != E2BIG) {
      // EILSEQ or EINVAL (cut off at the end): one "?" and go on.
      out.push_back('?');
      position += BadInputLength(input.substr(position), from_utf8);
      // Puts the converter back into its initial state before it resumes behind the skipped bytes.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

// East Asian Wide and Fullwidth code points: two columns.
bool IsWide(uint32_t cp) {
  // Both ends of a range are included. U+3099 and U+309A lie inside the third range although they
  // are zero-width, so a caller must ask IsZeroWidth first, as FeedUtf8 does.
  static constexpr std::array<std::pair<uint32_t, uint32_t>, 14> kWide = {{
      {0x1100, 0x115f}, {0x2e80, 0x303e}, {0x3041, 0x33ff}, {0x3400, 0x4dbf},
      {0x4e00, 0x9fff}, {0xa000, 0xa4cf}, {0xac00, 0xd7a3}, {0xf900, 0xfaff},
      {0xfe10, 0xfe19}, {0xfe30, 0xfe6f}, {0xff00, 0xff60}, {0xffe0, 0xffe6},
      {0x1f300, 0x1f64f}, {0x20000, 0x3fffd},
  }};
  for (const auto& [first, last] : kWide) {
    if (cp >= first && cp <= last) return true;
  }
  return false;
}

// Combining marks and other zero-width code points join the cell before.
bool IsZeroWidth(uint32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036f) || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x3099 && cp <= 0x309a) ||
         (cp >= 0xfe00 && cp <= 0xfe0f);
}

// Joins the payload bits without checking them; FeedUtf8 rejects overlong forms, surrogates and
// too large values afterwards. Example: e3 81 82 gives 0x3000 | 0x40 | 0x02 = U+3042.
uint32_t DecodeUtf8(std::string_view bytes) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  switch (bytes.size()) {
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    default: return b(0);
  }
}

const char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD

// ASCII is the same in both encodings; only the rest needs iconv.
bool IsAscii(const std::string& glyph) { return glyph.size() == 1 && static_cast<uint8_t>(glyph[0]) < 0x80; }

}  // namespace

std::string ShiftJisToUtf8(std::string_view sjis) { return Convert(sjis, "UTF-8", "CP932"); }
std::string Utf8ToShiftJis(std::string_view utf8) { return Convert(utf8, "CP932", "UTF-8"); }

ScreenModel::ScreenModel(ScreenEncoding encoding) : encoding_(encoding) {}

void ScreenModel::Feed(std::string_view bytes) {
  for (char c : bytes) FeedByte(static_cast<uint8_t>(c));
}

void ScreenModel::FeedByte(uint8_t byte) {
  switch (state_) {
    case State::kText:
      if (byte < 0x20 || byte == 0x7f) {
        // Flushed before the control acts, so the replacement stands where the broken character
        // began and not where the cursor goes next. It also means pending_ is empty whenever an
        // escape sequence starts.
        FlushBrokenCharacter();
        Control(byte);
      } else {
        FeedTextByte(byte);
      }
      return;
    case State::kEscape:
      EscapeByte(byte);
      return;
    case State::kEscapeIntermediate:
      // In ESC ( B the "(" led to this state and "B" ends it. Further bytes 0x20 to 0x2f match no
      // branch and keep the state.
      if (byte == kEsc) {
        state_ = State::kEscape;
      } else if (byte < 0x20) {
        // A control byte inside a sequence takes effect at once and the sequence goes on, unless
        // Control itself changes state_.
        Control(byte);
      } else if (byte >= 0x30) {
        state_ = State::kText;  // the final byte
      }
      return;
    case State::kCsi:
      CsiByte(byte);
      return;
    case State::kString:
      // BEL ends a string too. Other bytes are swallowed, control bytes included, so a window
      // title does not reach the grid.
      if (byte == 0x07) {
        state_ = State::kText;
      } else if (byte == kEsc) {
        state_ = State::kStringEscape;
      }
      return;
    case State::kStringEscape:
      // ESC "\" ends the string; any other ESC starts a new sequence.
      if (byte == '\\') {
        state_ = State::kText;
      } else {
        // Set before the call because EscapeByte leaves state_ alone for most control bytes, and
        // the sequence must then still be open.
        state_ = State::kEscape;
        EscapeByte(byte);
      }
      return;
  }
}

void ScreenModel::FeedTextByte(uint8_t byte) {
  if (encoding_ == ScreenEncoding::kShiftJis) {
    FeedShiftJis(byte);
  } else {
    FeedUtf8(byte);
  }
}

void ScreenModel::FeedShiftJis(uint8_t byte) {
  if (!pending_.empty()) {
    if (IsShiftJisTrail(byte)) {
      pending_.push_back(static_cast<char>(byte));
      Put(std::move(pending_), 2);
      // A moved-from string has an unspecified value, so it is emptied explicitly; the next byte
      // tests pending_.empty().
      pending_.clear();
      return;
    }
    // The byte that failed as a trail is not lost: it is handled below in its own right. 0x81
    // followed by a space shows "?" and then the space.
    FlushBrokenCharacter();
  }
  if (IsShiftJisLead(byte)) {
    pending_.push_back(static_cast<char>(byte));
    return;
  }
  Put(std::string(1, static_cast<char>(byte)), 1);
}

void ScreenModel::FeedUtf8(uint8_t byte) {
  if (!pending_.empty()) {
    if ((byte & 0xc0) == 0x80) {
      pending_.push_back(static_cast<char>(byte));
      // pending_needed_ was set to the announced length minus one, so it reaches 0 on the last
      // continuation byte.
      if (--pending_needed_ > 0) return;
      std::string glyph = std::move(pending_);
      pending_.clear();
      uint32_t cp = DecodeUtf8(glyph);
      // Two-byte overlong forms need no test, as Utf8SequenceLength refuses their first bytes. e0
      // 80 80 decodes to 0 and is caught here.
      bool overlong = (glyph.size() == 3 && cp < 0x800) || (glyph.size() == 4 && cp < 0x10000);
      if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        Put(kReplacement, 1);
      } else if (IsZeroWidth(cp)) {
        // Joins the character just written, when there is one on this row.
        int column = wrap_due_ ? column_ : column_ - 1;
        // While a wrap is due the cursor still stands on the character just written, otherwise one
        // column behind it. At the start of a row column is -1 and the mark is dropped.
        if (column >= 0) {
          Cell* cell = &rows_[row_][column];
          // The right half holds no glyph, so the mark goes to the cell on its left. A blank cell
          // takes no mark either.
          if (cell->right_half && column > 0) cell = &rows_[row_][column - 1];
          if (!cell->glyph.empty()) cell->glyph += glyph;
        }
      } else {
        Put(std::move(glyph), IsWide(cp) ? 2 : 1);
      }
      return;
    }
    FlushBrokenCharacter();
  }
  if (byte < 0x80) {
    Put(std::string(1, static_cast<char>(byte)), 1);
    return;
  }
  size_t length = Utf8SequenceLength(byte);
  if (length == 1) {
    Put(kReplacement, 1);
    return;
  }
  pending_.push_back(static_cast<char>(byte));
  pending_needed_ = static_cast<int>(length) - 1;
}

// A character cut short by a control byte or a byte that cannot continue it.
void ScreenModel::FlushBrokenCharacter() {
  if (pending_.empty()) return;
  pending_.clear();
  pending_needed_ = 0;
  // The replacement takes one column, even where the whole character would have taken two.
  Put(encoding_ == ScreenEncoding::kShiftJis ? std::string("?") : std::string(kReplacement), 1);
}

void ScreenModel::Control(uint8_t byte) {
  switch (byte) {
    case '\r':
      column_ = 0;
      // Cancelling the due wrap keeps CR LF after a full 80-column line to one row down instead of
      // two.
      wrap_due_ = false;
      break;
    case '\n':
    case 0x0b:
    case 0x0c:
      wrap_due_ = false;
      LineFeed();
      break;
    case 0x08:
      wrap_due_ = false;
      if (column_ > 0) --column_;
      break;
    case '\t':
      wrap_due_ = false;
      // column_ 3 goes to 8; from 75 the next stop would be 80, so the cursor is held at 79.
      column_ = std::min(width_ - 1, (column_ / 8 + 1) * 8);
      break;
    case kEsc:
      state_ = State::kEscape;
      break;
    case 0x18:  // CAN and SUB abandon a sequence
    case 0x1a:
      state_ = State::kText;
      break;
    default:
      break;  // BEL and the rest show nothing
  }
}

void ScreenModel::EscapeByte(uint8_t byte) {
  if (byte == '[') {
    state_ = State::kCsi;
    csi_private_ = false;
    // Parameters of the previous sequence would otherwise show through where this one omits
    // digits.
    csi_params_.fill(0);
    csi_count_ = 0;
    csi_has_digit_ = false;
  } else if (byte == ']' || byte == 'P' || byte == '_' || byte == '^' || byte == 'X') {
    state_ = State::kString;
  } else if (byte >= 0x20 && byte <= 0x2f) {
    state_ = State::kEscapeIntermediate;
  } else if (byte == kEsc) {
    state_ = State::kEscape;
  } else if (byte < 0x20) {
    Control(byte);
  } else {
    state_ = State::kText;  // a two-byte sequence, ignored
  }
}

void ScreenModel::CsiByte(uint8_t byte) {
  if (byte >= '0' && byte <= '9') {
    // Parameters beyond the array are counted but not stored. The cap at 9999 keeps a long run of
    // digits from overflowing the int.
    if (csi_count_ < static_cast<int>(csi_params_.size())) {
      int& value = csi_params_[csi_count_];
      value = std::min(value * 10 + (byte - '0'), 9999);
    }
    csi_has_digit_ = true;
  } else if (byte == ';' || byte == ':') {
    ++csi_count_;
  } else if (byte >= 0x3c && byte <= 0x3f) {
    csi_private_ = true;  // "<", "=", ">", "?": not a sequence of this screen
  } else if (byte >= 0x20 && byte <= 0x2f) {
    csi_private_ = true;  // intermediates: likewise
  } else if (byte >= 0x40 && byte <= 0x7e) {
    // Until here csi_count_ is the index of the current parameter; now it becomes their number.
    // "\x1b[H" gives 0, "\x1b[;5H" gives 2 with the values 0 and 5.
    if (csi_has_digit_ || csi_count_ > 0) ++csi_count_;
    state_ = State::kText;
    // A marked sequence is consumed without effect, so "\x1b[?2J" does not clear the screen.
    if (!csi_private_) DispatchCsi(byte);
  } else if (byte == kEsc) {
    state_ = State::kEscape;
  } else if (byte < 0x20) {
    Control(byte);
  } else {
    state_ = State::kText;  // a byte no sequence holds: abandon it
  }
}

void ScreenModel::DispatchCsi(uint8_t final_byte) {
  auto param = [&](int index) {
    // A missing parameter reads as 0, which the clamp below raises to 1. "\x1b[24;55H" sets row_
    // 23 and column_ 54.
    int value = index < csi_count_ && index < static_cast<int>(csi_params_.size()) ? csi_params_[index] : 0;
    return value;
  };
  switch (final_byte) {
    case 'H':
    case 'f':
      row_ = std::clamp(param(0), 1, height_) - 1;
      column_ = std::clamp(param(1), 1, width_) - 1;
      wrap_due_ = false;
      break;
    case 'J':
      // Only the whole-screen form is part of this console; it also homes
      // the cursor, as the program expects.
      if (param(0) == 2) ClearAll();
      break;
    default:
      break;  // "m" (colours) and everything else: nothing to show
  }
}

void ScreenModel::BlankCell(int row, int column) {
  Cell& cell = rows_[row][column];
  // Clears the partner as well, so that no half of a two-column character is left alone when its
  // other half is overwritten.
  if (cell.right_half && column > 0) {
    rows_[row][column - 1] = Cell{};
  } else if (!cell.right_half && column + 1 < width_ && rows_[row][column + 1].right_half) {
    rows_[row][column + 1] = Cell{};
  }
  cell = Cell{};
}

void ScreenModel::Put(std::string glyph, int width) {
  // The wrap is carried out only when another character comes, so a full bottom row does not
  // scroll the screen by itself.
  if (wrap_due_) {
    wrap_due_ = false;
    column_ = 0;
    LineFeed();
  }
  if (width == 2 && column_ == width_ - 1) {
    // Does not fit: the last column stays as it is.
    column_ = 0;
    LineFeed();
  }
  // Both target cells are blanked before the write. With wide characters at columns 0-1 and 2-3, a
  // wide one written at 1 blanks 0 and 3 as well.
  BlankCell(row_, column_);
  if (width == 2) BlankCell(row_, column_ + 1);
  rows_[row_][column_].glyph = std::move(glyph);
  if (width == 2) rows_[row_][column_ + 1].right_half = true;
  int last = column_ + width - 1;
  // On 80 columns, a wide character at column_ 78 ends at 79: the cursor stays there and the wrap
  // falls due.
  if (last == width_ - 1) {
    column_ = last;
    wrap_due_ = true;
  } else {
    column_ = last + 1;
  }
}

void ScreenModel::LineFeed() {
  if (row_ < height_ - 1) {
    ++row_;
    return;
  }
  std::move(rows_.begin() + 1, rows_.begin() + height_, rows_.begin());
  // The moved-from row still carries its right_half flags and unspecified glyphs, so it must be
  // reset.
  rows_[height_ - 1] = Row{};
}

void ScreenModel::Resize(int rows, int columns) {
  height_ = std::clamp(rows, 1, kScreenRows);
  width_ = std::clamp(columns, 1, kScreenColumns);
  for (int r = 0; r < kScreenRows; ++r) {
    // Covers the full arrays, so that growing the window later uncovers blanks and not old text.
    // Columns go upwards because the cut test reads the right half in the next column before that
    // cell is cleared.
    for (int c = 0; c < kScreenColumns; ++c) {
      bool outside = r >= height_ || c >= width_;
      // A character cut in half by the new edge goes too.
      bool cut = c == width_ - 1 && c + 1 < kScreenColumns && rows_[r][c + 1].right_half;
      if (outside || cut) rows_[r][c] = Cell{};
    }
  }
  row_ = std::min(row_, height_ - 1);
  column_ = std::min(column_, width_ - 1);
  // The cursor may no longer be at the edge, so a wrap due under the old width is dropped.
  wrap_due_ = false;
}

void ScreenModel::ClearAll() {
  rows_.fill(Row{});
  row_ = 0;
  column_ = 0;
  wrap_due_ = false;
}

std::string ScreenModel::CellShiftJis(const Cell& cell) const {
  // A right half has an empty glyph too and would read as a blank; the callers skip right halves
  // before asking.
  if (cell.glyph.empty()) return " ";
  if (IsAscii(cell.glyph)) return cell.glyph;
  if (encoding_ == ScreenEncoding::kShiftJis) return cell.glyph;
  return Utf8ToShiftJis(cell.glyph);
}

std::string ScreenModel::CellUtf8(const Cell& cell) const {
  if (cell.glyph.empty()) return " ";
  if (IsAscii(cell.glyph)) return cell.glyph;
  if (encoding_ == ScreenEncoding::kUtf8) return cell.glyph;
  return ShiftJisToUtf8(cell.glyph);
}

namespace {
void TrimTrailingBlanks(std::string& text) {
  size_t end = text.find_last_not_of(' ');
  // A row of blanks alone gives npos and is erased entirely. Only the one-byte space is trimmed; a
  // full-width space stays.
  text.erase(end == std::string::npos ? 0 : end + 1);
}
}  // namespace

std::string ScreenModel::RowText(int row) const {
  std::string text = TextAt(row, 1, width_);
  TrimTrailingBlanks(text);
  return text;
}

std::string ScreenModel::RowTextUtf8(int row) const {
  std::string text = TextAtUtf8(row, 1, width_);
  TrimTrailingBlanks(text);
  return text;
}

std::string ScreenModel::CellsText(int row, int column, int length,
                                   std::string (ScreenModel::*cell_text)(const Cell&) const) const {
  std::string text;
  if (row < 1 || row > height_) return text;
  int first = std::max(column, 1) - 1;
  // Computed from the unclamped column, so a range starting left of the screen loses that part
  // instead of shifting: column 0 with length 3 gives columns 1 and 2.
  int end = std::min(column - 1 + std::max(length, 0), width_);
  for (int c = first; c < end; ++c) {
    const Cell& cell = rows_[row - 1][c];
    if (cell.right_half) {
      if (c == first) text += ' ';
      continue;
    }
    // A wide character that starts in the last column of the range is given whole, though its
    // right half lies outside.
    text += (this->*cell_text)(cell);
  }
  return text;
}

std::string ScreenModel::TextAt(int row, int column, int length) const {
  return CellsText(row, column, length, &ScreenModel::CellShiftJis);
}

std::string ScreenModel::TextAtUtf8(int row, int column, int length) const {
  return CellsText(row, column, length, &ScreenModel::CellUtf8);
}

// row must lie within the window; HasTextAt and Find see to that. For "A", a wide character and
// "B" in the first four columns, offset begins 0, 1, -1, 3.
ScreenModel::RowBytes ScreenModel::RowShiftJis(int row) const {
  RowBytes bytes;
  bytes.offset.fill(-1);
  for (int c = 0; c < width_; ++c) {
    const Cell& cell = rows_[row - 1][c];
    if (cell.right_half) {
      bytes.offset[c] = -1;
      continue;
    }
    bytes.offset[c] = static_cast<int>(bytes.text.size());
    bytes.text += CellShiftJis(cell);
  }
  return bytes;
}

bool ScreenModel::MatchesAt(const RowBytes& bytes, size_t offset, std::string_view sjis) const {
  if (bytes.text.compare(offset, sjis.size(), sjis) != 0 || offset + sjis.size() > bytes.text.size()) return false;
  size_t end = offset + sjis.size();
  if (end == bytes.text.size()) return true;
  // The match must end where some column's character starts. In that row, "A" plus the lead byte
  // alone ends at 2, which no column has, and fails; with the trail byte it ends at 3 and holds.
  // An empty text matches wherever a character starts.
  return std::find(bytes.offset.begin(), bytes.offset.end(), static_cast<int>(end)) != bytes.offset.end();
}

bool ScreenModel::HasTextAt(int row, int column, std::string_view sjis) const {
  if (row < 1 || row > height_ || column < 1 || column > width_) return false;
  RowBytes bytes = RowShiftJis(row);
  int offset = bytes.offset[column - 1];
  // A column holding a right half has offset -1, so no text can stand there.
  return offset >= 0 && MatchesAt(bytes, static_cast<size_t>(offset), sjis);
}

std::optional<ScreenPosition> ScreenModel::Find(std::string_view sjis) const {
  for (int row = 1; row <= height_; ++row) {
    RowBytes bytes = RowShiftJis(row);
    for (int c = 0; c < width_; ++c) {
      if (bytes.offset[c] >= 0 && MatchesAt(bytes, static_cast<size_t>(bytes.offset[c]), sjis)) {
        return ScreenPosition{row, c + 1};
      }
    }
  }
  return std::nullopt;
}

std::string ScreenModel::Dump() const {
  ScreenPosition cursor = Cursor();
  std::string dump = "screen (cursor at row " + std::to_string(cursor.row) + ", column " +
                     std::to_string(cursor.column) + "):\n";
  for (int row = 1; row <= height_; ++row) {
    std::array<char, 16> number;
    std::snprintf(number.data(), number.size(), "%2d|", row);
    dump += number.data();
    // Converted to UTF-8 whatever the input encoding, with trailing blanks cut; the two-digit row
    // number keeps the rows aligned.
    dump += RowTextUtf8(row);
    dump += '\n';
  }
  return dump;
}

}  // namespace tq::harness
