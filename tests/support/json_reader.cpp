/*
 * Reads JSON text into a JsonValue tree by recursive descent. ParseJson empties the result and
 * gives the text to a Reader, whose Document reads one value and then requires the end of the
 * text. Value chooses by the first byte which method reads on; Array and Object call it again for
 * what they hold. The methods share the position at_, which moves forward only, and on failure
 * leave a message in error_ and return false up to Document, which adds the offset.
 */
#include "tests/support/json_reader.h"

#include <cstdint>
#include <cstdlib>

namespace tq::testing {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Document(JsonValue& value, std::string& why) {
    Space();
    if (!Value(value, 0)) {
      // at_ is where reading stopped, which may be just past the offending byte: a raw tab at
      // offset 3 inside a string is reported as offset 4.
      why = "offset " + std::to_string(at_) + ": " + error_;
      return false;
    }
    Space();
    if (at_ != text_.size()) {
      why = "offset " + std::to_string(at_) + ": text after the value";
      return false;
    }
    return true;
  }

 private:
  // Returns false so that a caller can record the reason and give up in one statement; a later
  // Fail replaces the message.
  bool Fail(const char* what) {
    error_ = what;
    return false;
  }
  void Space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool Take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool Word(std::string_view word) {
    // substr stops at the end of the text, so a cut-off "tru" compares unequal instead of being
    // read past its end.
    if (text_.substr(at_, word.size()) != word) return Fail("not a JSON value");
    at_ += word.size();
    return true;
  }

  bool Value(JsonValue& value, int depth) {
    // The outermost value has depth 0, so 65 arrays may nest and a value inside the 65th is
    // refused; this bounds the recursion on the stack.
    if (depth > 64) return Fail("nested too deep");
    if (at_ >= text_.size()) return Fail("the text ends where a value should be");
    const char c = text_[at_];
    if (c == '{') return Object(value, depth);
    if (c == '[') return Array(value, depth);
    if (c == '"') {
      value.kind = JsonValue::Kind::kString;
      return String(value.text);
    }
    if (c == 't' || c == 'f') {
      value.kind = JsonValue::Kind::kBool;
      value.boolean = c == 't';
      return Word(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      value.kind = JsonValue::Kind::kNull;
      return Word("null");
    }
    // Whatever starts no other kind goes to Number, which refuses it if it is no number: the "]"
    // after the comma in "[1,]" ends as "not a JSON value".
    return Number(value);
  }

  bool Digits() {
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool Number(JsonValue& value) {
    const size_t start = at_;
    Take('-');
    if (Take('0')) {
      if (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') return Fail("a number with a leading zero");
    } else if (!Digits()) {
      return Fail("not a JSON value");
    }
    if (Take('.') && !Digits()) return Fail("a fraction without digits");
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return Fail("an exponent without digits");
    }
    value.kind = JsonValue::Kind::kNumber;
    // The written form is kept beside the double, which cannot hold every long integer exactly;
    // the copy also gives strtod the closing NUL that a string_view lacks.
    value.text = std::string(text_.substr(start, at_ - start));
    value.number = std::strtod(value.text.c_str(), nullptr);
    return true;
  }

  bool Hex4(uint32_t& unit) {
    if (at_ + 4 > text_.size()) return Fail("a \\u escape cut short");
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      // Each digit shifts in four bits, the highest first: 00e9 becomes 0xE9.
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Fail("a \\u escape with a byte that is no hexadecimal digit");
      }
    }
    return true;
  }

  // Writes a code point as one to four bytes, with six bits in each byte after the first. 0xE9
  // takes the second branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
  static void PutUtf8(uint32_t c, std::string& out) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  bool String(std::string& out) {
    ++at_;  // the opening quote
    out.clear();
    for (;;) {
      if (at_ >= text_.size()) return Fail("a string without its closing quote");
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return Fail("a control character inside a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= text_.size()) return Fail("an escape cut short");
      const char e = text_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t unit;
          if (!Hex4(unit)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low;
            // The checks run from left to right, so low is compared only once Hex4 has filled it.
            if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return Fail("a high surrogate without its low one");
            }
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return Fail("a low surrogate alone");
          }
          PutUtf8(unit, out);
          break;
        }
        default: return Fail("an unknown escape");
      }
    }
  }

  bool Array(JsonValue& value, int depth) {
    ++at_;
    value.kind = JsonValue::Kind::kArray;
    Space();
    if (Take(']')) return true;
    for (;;) {
      value.items.emplace_back();
      Space();
      // The item is read in place; deeper calls append to its own items and not to this vector, so
      // the reference stays good.
      if (!Value(value.items.back(), depth + 1)) return false;
      Space();
      if (Take(']')) return true;
      if (!Take(',')) return Fail("an array's items not separated by a comma");
    }
  }

  bool Object(JsonValue& value, int depth) {
    ++at_;
    value.kind = JsonValue::Kind::kObject;
    Space();
    if (Take('}')) return true;
    for (;;) {
      Space();
      if (at_ >= text_.size() || text_[at_] != '"') return Fail("a member without a quoted name");
      std::string name;
      if (!String(name)) return false;
      for (const auto& member : value.members) {
        if (member.first == name) return Fail("a member named twice");
      }
      Space();
      if (!Take(':')) return Fail("a member's name without a colon");
      Space();
      value.members.emplace_back(std::move(name), JsonValue{});
      if (!Value(value.members.back().second, depth + 1)) return false;
      Space();
      if (Take('}')) return true;
      if (!Take(',')) return Fail("an object's members not separated by a comma");
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace

// The pointer leads into members and is good until that vector changes.
const JsonValue* JsonValue::Find(std::string_view name) const {
  for (const auto& member : members) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

std::vector<std::string> JsonValue::Names() const {
  std::vector<std::string> names;
  for (const auto& member : members) names.push_back(member.first);
  return names;
}

bool ParseJson(std::string_view text, JsonValue& value, std::string& why) {
  // An earlier result is dropped first; after a failure, value holds what was read up to then.
  value = JsonValue{};
  return Reader(text).Document(value, why);
}

}  // namespace tq::testing
