#include "platform/text.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::text {
namespace {

TEST(Trim, RemovesTheFiveBlanksAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\f\r", ""},
      {"a", "a"},
      {" \t a b \r\n", "a b"},
      {"a \t b", "a \t b"},
      // A vertical tab is no blank, at the ends or anywhere else.
      {"\va\v", "\va\v"},
      {" \v ", "\v"},
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << '"' << c.in << '"';
}

TEST(Split, KeepsEveryPieceEmptyOnesIncluded) {
  using Pieces = std::vector<std::string_view>;
  struct Case {
    std::string_view in;
    Pieces want;
  };
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {",", {"", ""}},
      {"a,b", {"a", "b"}},
      {",a,,b,", {"", "a", "", "b", ""}},
      {"a;b", {"a;b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in, ','), c.want) << '"' << c.in << '"';
}

TEST(Join, PutsTheSeparatorBetweenPiecesOnly) {
  EXPECT_EQ(join(std::vector<std::string>{}, ","), "");
  EXPECT_EQ(join(std::vector<std::string>{""}, ","), "");
  EXPECT_EQ(join(std::vector<std::string>{"a"}, ","), "a");
  EXPECT_EQ(join(std::vector<std::string>{"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join(std::vector<std::string_view>{"x", "y"}, ""), "xy");
  // Splitting and joining with the same separator gives the text back.
  for (std::string_view s : {"", ",", ",a,,b,", "abc"}) EXPECT_EQ(join(split(s, ','), ","), s);
}

TEST(AsciiLower, TouchesCapitalAToZOnly) {
  EXPECT_EQ(ascii_lower(""), "");
  EXPECT_EQ(ascii_lower("X-Quorvel-Date@[`{"), "x-quorvel-date@[`{");
  // Bytes beyond ASCII (here the UTF-8 of "Ä") stay as they are.
  EXPECT_EQ(ascii_lower("\xc3\x84Z"), "\xc3\x84z");
}

}  // namespace
}  // namespace quorvel::text
