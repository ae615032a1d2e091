// What a console that understands the program's escapes would show: the
// output bytes placed on a grid of rows, one byte a column (a Shift-JIS
// double-byte character takes two columns, as on the program's console).
#ifndef TQ_TESTS_MAILBOX_SCREEN_MODEL_H_
#define TQ_TESTS_MAILBOX_SCREEN_MODEL_H_

#include <cstdlib>
#include <map>
#include <string>

namespace tq::testing {

class ScreenModel {
 public:
  explicit ScreenModel(const std::string& output) {
    for (size_t i = 0; i < output.size();) {
      if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
        size_t end = output.find_first_of("HJm", i + 2);
        if (end == std::string::npos) break;
        std::string parameters = output.substr(i + 2, end - i - 2);
        if (output[end] == 'J') {
          rows_.clear();
          row_ = column_ = 1;
          ++clears_;
        } else if (output[end] == 'H') {
          row_ = std::atoi(parameters.c_str());
          column_ = std::atoi(parameters.c_str() + parameters.find(';') + 1);
        }
        i = end + 1;
        continue;
      }
      char c = output[i++];
      if (c == '\r') {
        column_ = 1;
      } else if (c == '\n') {
        ++row_;
      } else {
        std::string& line = rows_[row_];
        if (line.size() < static_cast<size_t>(column_)) line.resize(column_, ' ');
        line[column_ - 1] = c;
        ++column_;
      }
    }
  }

  // The row's text without trailing blanks.
  std::string Row(int row) const {
    auto it = rows_.find(row);
    if (it == rows_.end()) return "";
    std::string line = it->second;
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
  }
  int CursorRow() const { return row_; }
  int CursorColumn() const { return column_; }
  int Clears() const { return clears_; }

 private:
  std::map<int, std::string> rows_;
  int row_ = 1;
  int column_ = 1;
  int clears_ = 0;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_MAILBOX_SCREEN_MODEL_H_
