// A reader of JSON text (RFC 8259) for tests that check what a program
// prints as JSON: a value tree, members kept in the order written.  Strict:
// text that is not one JSON value, with nothing but white space around it,
// is refused with the offset where it went wrong.
#ifndef TQ_TESTS_SUPPORT_JSON_READER_H_
#define TQ_TESTS_SUPPORT_JSON_READER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tq::testing {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's UTF-8, or a number as written
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  bool Is(Kind k) const { return kind == k; }
  // The member of that name, nullptr when there is none (or this is no object).
  const JsonValue* Find(std::string_view name) const;
  // The names of the members in order.
  std::vector<std::string> Names() const;
};

// False, with why ("offset 12: ..."), when text is not one JSON value.
bool ParseJson(std::string_view text, JsonValue& value, std::string& why);

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_JSON_READER_H_
