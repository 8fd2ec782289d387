#include "platform/text.h"

#include <cstdint>
#include <limits>
#include <optional>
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

TEST(ToInt, ReadsASignAndDigitsWithinTheRangeOnly) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1_000", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {std::string_view("1\0", 2), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_int(c.in), c.want) << '"' << c.in << '"';
  // The caller's range holds at both ends.
  EXPECT_EQ(to_int("65535", 0, 65535), 65535);
  EXPECT_EQ(to_int("65536", 0, 65535), std::nullopt);
  EXPECT_EQ(to_int("-1", 0, 65535), std::nullopt);
}

TEST(Text, HexDigit) {
  EXPECT_EQ(hex_digit('0'), 0);
  EXPECT_EQ(hex_digit('9'), 9);
  EXPECT_EQ(hex_digit('a'), 10);
  EXPECT_EQ(hex_digit('F'), 15);
  for (char c : std::string_view("gG/:@`x \0", 9))
    EXPECT_EQ(hex_digit(c), -1) << static_cast<int>(c);
}

// Only well-formed UTF-8 counts: overlong forms, surrogates, code points above U+10FFFF,
// stray continuation bytes and sequences cut short are 0.
TEST(Text, Utf8Length) {
  struct Case {
    std::string_view in;
    std::size_t want;
  };
  const Case cases[] = {
      {"a", 1},
      {"\xc3\xa9", 2},
      {"\xe2\x82\xac", 3},
      {"\xf0\x9f\x98\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
      {"\xc0\xaf", 0},          // overlong '/'
      {"\xe0\x80\xaf", 0},
      {"\xf0\x80\x80\xaf", 0},
      {"\xed\xa0\x80", 0},  // a surrogate
      {"\xf4\x90\x80\x80", 0},
      {"\x80", 0},
      {"\xe2\x82", 0},
      {"\xc3(", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_length(c.in, 0), c.want) << c.in;
  EXPECT_EQ(utf8_length("x\xc3\xa9", 1), 2u);
}

// Text for a terminal: every control character a forge user could put in an answer shows in
// caret notation or as \u00NN (C1); tab, line feed and every other character stay as they are.
// A byte 0x80-0x9F outside a UTF-8 sequence is \xNN; other bytes that are not UTF-8 stay.
TEST(Text, TerminalEscapesShowControlCharacters) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"plain text, na\xc3\xafve \xe2\x82\xac \xf0\x9f\x98\x80 ^[ \\x",
       "plain text, na\xc3\xafve \xe2\x82\xac \xf0\x9f\x98\x80 ^[ \\x"},
      {"a\tb\nc", "a\tb\nc"},
      {"\x1b]52;c;aGk=\x07", "^[]52;c;aGk=^G"},  // writes the reader's clipboard
      {"\x1b[2J\x1b[8mhidden", "^[[2J^[[8mhidden"},
      {"fake\rreal", "fake^Mreal"},
      {std::string_view("\0\x01\x0b\x0c\x1c\x1f", 6), "^@^A^K^L^\\^_"},
      {"del\x7f", "del^?"},
      {"\xc2\x9b"
       "31m \xc2\x80\xc2\x85\xc2\x9f",
       "\\u009b31m \\u0080\\u0085\\u009f"},
      {"\xc2\xa0\xc2\xbf \xc3\x9b", "\xc2\xa0\xc2\xbf \xc3\x9b"},  // U+00A0, U+00BF, U+00DB
      // Not UTF-8: a lone byte in the C1 range, one after a sequence cut short, after a lead
      // byte that starts nothing, or at the end.
      {"\x9b"
       "2J",
       "\\x9b2J"},
      {"\xe2\x9b!", "\xe2\\x9b!"},
      {"\xc0\x85 \xff\x80", "\xc0\\x85 \xff\\x80"},
      {"\xe9t\xe9 \xa0", "\xe9t\xe9 \xa0"},  // Latin-1 letters, a stray continuation byte
      {"end\xc2", "end\xc2"},
  };
  for (const Case& c : cases) {
    // Anywhere in a longer text, which is read 16 and 64 bytes at a time.
    for (std::size_t before : {0, 5, 15, 16, 63, 64, 70}) {
      for (std::size_t after : {0, 3, 17}) {
        const std::string a(before, 'a'), b(after, 'b');
        const std::string in = a + std::string(c.in) + b;
        std::string out = "kept:";
        append_escaped(out, in, Escapes::terminal);
        EXPECT_EQ(out, "kept:" + a + std::string(c.want) + b) << c.in << " " << before;
        // A text with something to escape is never taken for plain.
        EXPECT_FALSE(terminal_plain(in) && c.in != c.want) << c.in << " " << before;
        // What it shows holds nothing to escape any more.
        std::string again;
        append_escaped(again, out, Escapes::terminal);
        EXPECT_EQ(again, out) << c.in;
      }
    }
  }
  const std::string latin = "Caf\xc3\xa9 na\xc3\xafve\tline\n";
  EXPECT_TRUE(terminal_plain(latin + std::string(100, 'x') + latin));
  EXPECT_TRUE(terminal_plain(""));
}

}  // namespace
}  // namespace quorvel::text
