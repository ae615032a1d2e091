// The tests' JSON reader: what it takes, and that it refuses what is not
// JSON, so that a check by parsing means something.
#include "tests/support/json_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace tq::testing {
namespace {

TEST(JsonReader, ReadsValuesAndKeepsTheMembersOrder) {
  JsonValue value;
  std::string why;
  // The blanks and the line end around the value must be skipped, not refused as trailing text.
  ASSERT_TRUE(ParseJson(" {\"b\": [1, -2.5e1, true, null], \"a\": \"x\\\"\\u00e9\\ud83d\\ude00\\n\"} \n", value,
                        why))
      << why;
  ASSERT_TRUE(value.Is(JsonValue::Kind::kObject));
  EXPECT_EQ(value.Names(), (std::vector<std::string>{"b", "a"}));
  const JsonValue* b = value.Find("b");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->items.size(), 4u);
  EXPECT_EQ(b->items[0].number, 1);
  EXPECT_EQ(b->items[0].text, "1");
  // -2.5e1 is -2.5 times 10; -25 has an exact binary form, so plain equality will do.
  EXPECT_EQ(b->items[1].number, -25);
  EXPECT_TRUE(b->items[2].boolean);
  EXPECT_TRUE(b->items[3].Is(JsonValue::Kind::kNull));
  EXPECT_EQ(value.Find("a")->text, "x\"\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(value.Find("c"), nullptr);
}

TEST(JsonReader, RefusesWhatIsNotOneJsonValue) {
  const char* refused[] = {
      "",       "{",         "{\"a\":1,}",  "[1 2]",       "{'a':1}",    "{\"a\" 1}",  "01",     "1.",
      "-",      "tru",       "\"a",         "\"\x01\"",    "\"\\x\"",    "\"\\ud800\"", "{} {}", "{\"a\":1,\"a\":2}",
      "[1,]",   "NaN",       "\"\\u12\"",
  };
  // Among these are a lone surrogate, a raw control byte, a leading zero, a second value after the
  // first and a name given twice. Each refusal must also say where, by a reason that starts with
  // "offset ".
  for (const char* text : refused) {
    JsonValue value;
    std::string why;
    EXPECT_FALSE(ParseJson(text, value, why)) << "'" << text << "'";
    EXPECT_EQ(why.rfind("offset ", 0), 0u) << why;
  }
}

}  // namespace
}  // namespace tq::testing
