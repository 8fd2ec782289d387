/*
 * Checks the render helpers directly, without running the binary. format pads by bytes, never
 * truncates, and prints nothing for a conversion whose argument is of another kind. The JSON
 * getters read only the first occurrence of a key and fall back to an empty string, zero or an
 * empty list when that value is missing or of another kind, or when the value is not an object.
 * pretty ends its text with a newline, and prefix cuts by bytes.
 */
#include "cli/render.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::render {
namespace {

// Bad test JSON fails the test without aborting it; the default Value returned lets the later
// checks still run.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(Render, FormatCountsBytesPadsAndNeverCuts) {
  struct Case {
    std::string_view fmt;
    Arg arg;
    std::string want;
  };
  // Width counts bytes, so this 5-byte string padded to 6 gets one blank, not three.
  const std::string accented = "\xc3\xa9t\xc3\xa9";  // 5 bytes, 3 characters
  const std::string nul_inside("a\0b", 3);
  const Case cases[] = {
      {"[%-6s]", std::string_view("ab"), "[ab    ]"},
      {"[%6s]", std::string_view("ab"), "[    ab]"},
      {"[%-6s]", std::string_view(accented), "[" + accented + " ]"},
      {"[%-3s]", std::string_view("abcdef"), "[abcdef]"},
      {"[%-4d]", std::int64_t{7}, "[7   ]"},
      {"[%-4d]", std::int64_t{-12345}, "[-12345]"},
      {"[%d]", std::int64_t{INT64_MIN}, "[-9223372036854775808]"},
      {"[%-5s]", std::string_view(nul_inside), "[" + nul_inside + "  ]"},
      {"100%% [%s]", std::string_view(""), "100% []"},
      // A slip between format and argument prints nothing rather than misreading memory.
      {"[%d]", std::string_view("x"), "[]"},
      {"[%s]", std::int64_t{1}, "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(format(c.fmt, {c.arg}), c.want) << c.fmt;
  // A conversion left without an argument prints nothing: the second %s yields "", giving "one |".
  EXPECT_EQ(format("%s %s|", {std::string_view("one")}), "one |");
}

TEST(Render, GettersTakeFirstOccurrenceOfTheRightKindElseDefault) {
  json::Value v = parse(R"({"s":"x","s":"y","n":5,"f":5.0,"big":1e30,"null":null,"first_wrong":1,)"
                        R"("first_wrong":"later","tags":["a",1,"b",null,{"c":1}],"notags":"a",)"
                        R"("max":9223372036854775807,"over":9223372036854775808})");
  EXPECT_EQ(string_or_empty(v, "s"), "x");
  EXPECT_EQ(string_or_empty(v, "n"), "");
  EXPECT_EQ(string_or_empty(v, "null"), "");
  EXPECT_EQ(string_or_empty(v, "missing"), "");
  EXPECT_EQ(string_or_empty(v, "first_wrong"), "");
  EXPECT_EQ(int_or_zero(v, "n"), 5);
  EXPECT_EQ(int_or_zero(v, "f"), 0);
  EXPECT_EQ(int_or_zero(v, "big"), 0);
  EXPECT_EQ(int_or_zero(v, "max"), INT64_MAX);
  EXPECT_EQ(int_or_zero(v, "over"), 0);  // too large for a native integer
  EXPECT_EQ(int_or_zero(v, "s"), 0);
  // Only string elements are kept, in order; 1, null and the object are dropped.
  EXPECT_EQ(strings(v, "tags"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(strings(v, "notags").empty());
  EXPECT_EQ(array(v, "s"), nullptr);
  // Values that are not objects have no keys, so every getter gives its default.
  for (const json::Value& other : {parse("[1]"), parse(R"("s")"), parse("3"), parse("null")}) {
    EXPECT_EQ(string_or_empty(other, "s"), "");
    EXPECT_EQ(int_or_zero(other, "s"), 0);
    EXPECT_TRUE(strings(other, "tags").empty());
  }
}

TEST(Render, PrettyEndsWithNewlineAndPrefixCutsBytes) {
  EXPECT_EQ(pretty(parse(R"("a")")), "\"a\"\n");
  EXPECT_EQ(prefix("abcdef", 3), "abc");
  // A length beyond the text returns the whole text unchanged.
  EXPECT_EQ(prefix("ab", 3), "ab");
}

}  // namespace
}  // namespace quorvel::render
