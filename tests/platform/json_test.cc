#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace quorvel::json {
namespace {

Value parse_ok(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? *v : Value();
}

TEST(JsonTree, DuplicateKeysAreKeptInOrderAndTheFirstWins) {
  Value v = parse_ok(R"({"code":"x","b":1,"code":7})");
  ASSERT_TRUE(v.is_object());
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "code");
  EXPECT_EQ(o[1].first, "b");
  EXPECT_EQ(o[2].first, "code");
  // The first member decides even though its kind is not the one a reader may want.
  ASSERT_NE(v.find("code"), nullptr);
  EXPECT_EQ(*v.find("code"), Value("x"));
  EXPECT_EQ(v.find("Code"), nullptr);
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(Value(Array{}).find("code"), nullptr);
  EXPECT_EQ(write_compact(v), R"({"code":"x","b":1,"code":7})");
}

TEST(JsonTree, NumberKinds) {
  struct Case {
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"3", Kind::integer},
      {"-3", Kind::integer},
      {"0", Kind::integer},
      {"9223372036854775807", Kind::integer},
      {"-9223372036854775808", Kind::integer},
      {"3.0", Kind::floating},
      {"1e3", Kind::floating},
      {"1E-2", Kind::floating},
      {"-0.5", Kind::floating},
      // Beyond int64 an integer literal is read as a floating-point number (with its digits).
      {"9223372036854775808", Kind::floating},
      {"-9223372036854775809", Kind::floating},
      {"123456789012345678901234567890", Kind::floating},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ok(c.text).kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse_ok("9223372036854775807").as_int(), INT64_MAX);
  EXPECT_EQ(parse_ok("-9223372036854775808").as_int(), INT64_MIN);
  EXPECT_EQ(parse_ok("1e3").as_float(), 1000.0);
  EXPECT_NE(Value(3), Value(3.0));
}

// Numbers and strings at the edges: values that readers get wrong, crash on or refuse.
TEST(JsonTree, EveryValidNumberAndStringReads) {
  const double inf = HUGE_VAL;
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const std::string sevens(400, '7');
  struct Case {
    std::string text;
    Value tree;
  };
  const Case cases[] = {
      {R"({"n": 0.4138991400011E-336})", Value(Object{{"n", Value(0.0)}})},
      {"0e40", Value(0.0)},
      {"0e9198", Value(0.0)},
      {"-0E+99999999999999999999", Value(-0.0)},
      {"0.00000000000000000000000", Value(0.0)},
      {"1e-400", Value(0.0)},
      {"1e400", Value(inf)},
      {"-1e400", Value(-inf)},
      {"1.0000000000000000000E309", Value(inf)},
      {"1.2000012140010025340E324", Value(inf)},
      {"[1E400,2,-1e99999,1e400]", Value(Array{Value(inf), Value(2), Value(-inf), Value(inf)})},
      {R"({"a":"1e400","b":-2e308,"c":[3.5]})",
       Value(Object{{"a", Value("1e400")}, {"b", Value(-inf)}, {"c", Value(Array{Value(3.5)})}})},
      // Halfway between two doubles rounds to even; a hair above rounds up, whatever precedes.
      {"1.00000000000000011102230246251565404236316680908203125", Value(1.0)},
      {"[1e300,1.00000000000000011102230246251565404236316680908203126]",
       Value(Array{Value(1e300), Value(1.0000000000000002)})},
      {"2.2250738585072011e-308", Value(2.2250738585072011e-308)},
      {"184467440737095516158", Value(BigInteger{"184467440737095516158"})},
      {"18446744073709551616", Value(BigInteger{"18446744073709551616"})},
      {"9223372036854775808", Value(BigInteger{"9223372036854775808"})},
      {"-9223372036854775809", Value(BigInteger{"-9223372036854775809"})},
      {std::string("[").append(sevens).append("]"), Value(Array{Value(BigInteger{sevens})})},
      {"\"caf\xe9\"", Value("caf" + r)},       // Latin-1
      {"\"a\xc3\"", Value("a" + r)},           // truncated sequence
      {"\"\xed\xa0\x80\"", Value(r + r + r)},  // raw surrogate bytes
      {"{\"\xff\":\"\xc0\xaf\"}", Value(Object{{r, Value(r + r)}})},
      // Surrogate escapes that pair with nothing read as U+FFFD, like stray bytes.
      {R"("caf\udce9")", Value("caf" + r)},  // what Python writes for an undecodable byte
      {R"("\ud800")", Value(r)},
      {R"({"\uDC00":1})", Value(Object{{r, Value(1)}})},
      {R"("\ud800\u0041")", Value(r + "A")},
      {R"("\udc00\ud800")", Value(r + r)},                         // reversed pair
      {R"("\ud800\ud83d\ude00")", Value(r + "\xf0\x9f\x98\x80")},  // lone high, then a pair
      {R"(["\\ud800","\\\ud800"])", Value(Array{Value("\\ud800"), Value("\\" + r)})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ok(c.text), c.tree) << c.text.substr(0, 60);
  }
  EXPECT_EQ(parse_ok("184467440737095516158").as_float(), 184467440737095516158.0);
  EXPECT_EQ(parse_ok(sevens).as_float(), inf);
}

TEST(JsonTree, IntegersBeyond64BitsAreWrittenWithTheirDigits) {
  const char* texts[] = {"18446744073709551616", "-9223372036854775809",
                         "123456789012345678901234567890", "[-1,18446744073709551615,2.5]"};
  for (const char* t : texts) {
    EXPECT_EQ(write_compact(parse_ok(t)), t);
  }
  EXPECT_EQ(write_pretty(parse_ok(R"({"n":18446744073709551616})")),
            "{\n  \"n\": 18446744073709551616\n}");
  EXPECT_EQ(write_compact(parse_ok("[1e400]")), "[null]");
}

TEST(JsonTree, NumbersRoundTripWithTheirKind) {
  const char* texts[] = {"3",     "3.0",       "-0.0",       "0.1",
                         "1e300", "-1.5e-300", "123456.789", "-9223372036854775808"};
  for (const char* t : texts) {
    Value v = parse_ok(t);
    EXPECT_EQ(parse_ok(write_compact(v)), v) << t << " -> " << write_compact(v);
  }
  EXPECT_EQ(write_compact(Value(3.0)), "3.0");
  EXPECT_EQ(write_compact(Value(3)), "3");
}

TEST(JsonTree, NonFiniteNumbersAreWrittenAsNull) {
  EXPECT_EQ(write_compact(Value(Array{Value(std::nan("")), Value(HUGE_VAL), Value(-HUGE_VAL)})),
            "[null,null,null]");
}

TEST(JsonTree, EscapesRoundTrip) {
  struct Case {
    std::string raw;
    std::string written;
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\tx\r\b\f", R"("l1\nl2\tx\r\b\f")"},
      {std::string("nul\0bell\x07\x1f", 10), R"("nul\u0000bell\u0007\u001F")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"/ and \x7f", "\"/ and \x7f\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    std::string out = write_compact(Value(c.raw));
    EXPECT_EQ(out, c.written);
    EXPECT_EQ(parse_ok(out), Value(c.raw)) << out;
    // Keys go through the same escaping.
    Value obj(Object{{c.raw, Value(1)}});
    EXPECT_EQ(parse_ok(write_compact(obj)), obj);
    EXPECT_EQ(parse_ok(write_pretty(obj)), obj);
  }
  // Escaped input forms read to the same bytes.
  EXPECT_EQ(parse_ok(R"("\u00e9\/\ud83d\ude00\u0000")"),
            Value(std::string("\xc3\xa9/\xf0\x9f\x98\x80\0", 8)));
}

TEST(JsonTree, WritersReplaceBytesThatAreNotUtf8) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string raw;
    std::string written;
  };
  const Case cases[] = {
      {"\xff", r},
      {"a\xc3", "a" + r},                   // truncated sequence
      {"\xc0\xaf", r + r},                  // overlong form
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xe2\x82 \xe2\x82\xac", r + r + " \xe2\x82\xac"},
      {"\xf0\x9f\x98\x80\xdf\xbf", "\xf0\x9f\x98\x80\xdf\xbf"},  // valid, kept
  };
  for (const Case& c : cases) {
    std::string out = write_compact(Value(c.raw));
    EXPECT_EQ(out, "\"" + c.written + "\"");
    EXPECT_EQ(parse_ok(out), Value(c.written));
    EXPECT_EQ(write_pretty(Value(Object{{c.raw, Value(1)}})), "{\n  \"" + c.written + "\": 1\n}");
  }
}

TEST(JsonTree, CompactAndPrettyForms) {
  Value v(Object{{"a", Value(1)},
                 {"b", Value(Array{Value(true), Value(nullptr), Value("x")})},
                 {"c", Value(Object{})},
                 {"d", Value(Array{})}});
  EXPECT_EQ(write_compact(v), R"({"a":1,"b":[true,null,"x"],"c":{},"d":[]})");
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": []\n"
            "}");
  EXPECT_EQ(parse_ok(write_pretty(v)), v);
  EXPECT_EQ(write_compact(Value()), "null");
  EXPECT_EQ(parse_ok(" \n\t[ 1 , {\"k\" : false} ]\r\n "),
            Value(Array{Value(1), Value(Object{{"k", Value(false)}})}));
}

// A big value goes to the sink in several pieces that together are the pretty form; a sink
// that fails gets nothing more.
TEST(JsonTree, PrettyFormInPieces) {
  Array issues;
  for (int i = 0; i < 5000; ++i) {
    issues.push_back(Value(Object{{"id", Value(i)}, {"title", Value("caf\xc3\xa9 \"x\"")}}));
  }
  const Value v(Object{{"issues", Value(std::move(issues))}});
  std::string joined;
  int pieces = 0;
  EXPECT_TRUE(write_pretty(v, [&](std::string_view piece) {
    joined += piece;
    ++pieces;
    return true;
  }));
  EXPECT_EQ(joined, write_pretty(v));
  EXPECT_GT(pieces, 2);
  int calls = 0;
  EXPECT_FALSE(write_pretty(v, [&](std::string_view) { return ++calls < 0; }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(write_pretty(Value(3), [&](std::string_view piece) { return piece == "3"; }));
}

// A tree read from text lives in one arena; one built in code owns its parts. Both read,
// copy, compare and change alike, and a copy outlives what it was copied from.
TEST(JsonTree, ReadAndBuiltTreesBehaveAlike) {
  std::string long_list = "[";
  Array built_list;
  for (int i = 0; i < 10000; ++i) {
    long_list += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    built_list.push_back(Value(std::to_string(i)));
  }
  long_list += "]";
  const std::string eight = "12345678", nine = "123456789";
  const Value built(Object{{"short", Value(eight)},
                           {"long", Value(nine)},
                           {"empty", Value("")},
                           {"big", Value(BigInteger{"123456789012345678901234567890"})},
                           {"list", Value(built_list)},
                           {"short", Value(Array{Value(1), Value(Object{})})},
                           {"", Value(nullptr)}});
  const std::string text = write_compact(built);
  ASSERT_EQ(text.find("\"list\":" + long_list), text.find("\"list\""));
  Value copy;
  Value moved;
  {
    Value read = parse_ok(text);
    EXPECT_EQ(read, built);
    EXPECT_EQ(read.find("short")->as_string(), eight);
    EXPECT_EQ(read.find("long")->as_string(), nine);
    EXPECT_EQ(read.find("list")->as_array().size(), 10000u);
    EXPECT_EQ(read.as_object()[6].first, "");
    copy = read;
    Value twice(read);
    moved = std::move(twice);
  }
  EXPECT_EQ(copy, built);
  EXPECT_EQ(moved, built);
  EXPECT_EQ(write_compact(copy), text);

  // Growing a read container makes it a copy of its own; the rest of the tree stays.
  Value read = parse_ok(text);
  Value inner = *read.find("list");
  read.as_object().emplace_back("added", Value("x"));
  read.find("list");
  EXPECT_EQ(read.as_object().size(), 8u);
  EXPECT_EQ(read.as_object()[7].second, Value("x"));
  EXPECT_EQ(*read.find("list"), inner);
  Value list = parse_ok(long_list);
  list.as_array().push_back(Value(true));
  EXPECT_EQ(list.as_array().size(), 10001u);
  EXPECT_EQ(list.as_array()[9999], Value("9999"));
  Array& nested = read.as_object()[5].second.as_array();
  nested.push_back(Value(2));
  Value fresh = parse_ok(text);
  fresh.as_object()[5].second.as_array().push_back(Value(2));
  EXPECT_EQ(fresh.as_object()[5].second, read.as_object()[5].second);
  EXPECT_EQ(write_compact(*read.find("short")), "\"12345678\"");
  EXPECT_EQ(write_compact(read.as_object()[5].second), "[1,{},2]");

  Array grows{Value("a string longer than eight bytes")};
  for (int i = 0; i < 5; ++i) grows.push_back(grows[0]);
  EXPECT_EQ(grows[5], grows[0]);

  // A value takes one of its own parts.
  Value whole = parse_ok(R"([["a string longer than eight bytes"],2])");
  whole = whole.as_array()[0];
  EXPECT_EQ(whole, Value(Array{Value("a string longer than eight bytes")}));
  whole = std::move(whole.as_array()[0]);
  EXPECT_EQ(whole, Value("a string longer than eight bytes"));

  // Scalars read alone own themselves.
  Value s = parse_ok("\"a string longer than eight bytes\"");
  Value t = s;
  s = Value();
  EXPECT_EQ(t.as_string(), "a string longer than eight bytes");
  EXPECT_EQ(parse_ok("[]"), Value(Array{}));
  EXPECT_EQ(parse_ok("{}"), Value(Object{}));
  EXPECT_NE(parse_ok(R"({"a":1})"), parse_ok(R"({"b":1})"));
  EXPECT_NE(parse_ok("[1,2]"), parse_ok("[1]"));
}

// A string of the tree reads as a view that also serves where a std::string is wanted.
TEST(JsonTree, StringsServeAsStdString) {
  const Value v = parse_ok(R"(["a string longer than eight bytes","short"])");
  const std::string& bound = v.as_array()[0].as_string();
  std::string assigned;
  assigned = v.as_array()[1].as_string();
  std::set<std::string> names{"short"};
  std::vector<std::string> list;
  list.push_back(v.as_array()[1].as_string());
  EXPECT_EQ(bound, "a string longer than eight bytes");
  EXPECT_EQ(assigned, "short");
  EXPECT_EQ(names.count(v.as_array()[1].as_string()), 1u);
  EXPECT_EQ(list, std::vector<std::string>{"short"});
  EXPECT_EQ(v.as_array()[1].as_string() + "!" + v.as_array()[1].as_string(), "short!short");
  EXPECT_EQ("(" + v.as_array()[1].as_string() + std::string(")"), "(short)");
  EXPECT_EQ(std::string("<") + v.as_array()[1].as_string(), "<short");
}

TEST(JsonTree, InvalidInputIsAnError) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "{'a':1}",
      "{a:1}",
      "[1 2]",
      "01",
      "1.",
      ".5",
      "+1",
      "NaN",
      "Infinity",
      "tru",
      "nul",
      "\"unterminated",
      "\"bad escape \\x\"",
      "\"raw\ncontrol\"",
      "\"\\u12\"",
      "\"\\ud80\"",         // a surrogate escape with three digits
      "\"\\ud800\\udc0\"",  // a pair whose second escape has three digits
      "\xff",               // a byte that is not UTF-8 outside a string
      "\xef\xbb\xbf{}",     // byte order mark
      "1 2",
      "{} x",
      // After a complete root, an unfinished token or a blank JSON does not have; comments.
      "[1] \"open",
      "{} 12",
      "[] tru",
      "[1,\v2]",
      "{}\f",
      "[] /* c */",
      "// c\n[]",
      std::string("1\0junk", 6),
      std::string("\"a\0b\"", 5),
      std::string(100000, '['),
  };
  for (const std::string& text : cases) {
    auto v = parse(text);
    EXPECT_FALSE(v.has_value()) << "accepted: " << text.substr(0, 40);
    if (!v) {
      EXPECT_NE(v.error().find("invalid JSON at offset"), std::string::npos) << v.error();
    }
  }
}

// An error names what was wrong and where reading stopped, in the caller's bytes: a stray byte
// counts one, though it reads as three. Text after a complete value, scalar or not, is refused
// where it starts.
TEST(JsonTree, ErrorsSpeakOfTheCallersText) {
  const std::string deep = std::string(512, '[') + "[]" + std::string(513, ']');
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[\"\xff\xfe\" x]", "invalid JSON at offset 7: unexpected character"},
      {"\"\xff\" tru", "invalid JSON at offset 4: text after the value"},
      {"[\xff]", "invalid JSON at offset 2: unexpected character"},
      {"[1e400, 2 3]", "invalid JSON at offset 11: no ',' or ']' after an array element"},
      {"[1e400x]", "invalid JSON at offset 7: unexpected character"},
      {"[\"\xff\",-2e400@", "invalid JSON at offset 12: unexpected character"},
      {"\"\xc3\x01\"", "invalid JSON at offset 2: control character in a string"},
      {"[1] \"open", "invalid JSON at offset 4: text after the value"},
      {"{}\f", "invalid JSON at offset 2: vertical tab or form feed, not a JSON blank"},
      {"[1,\v2]", "invalid JSON at offset 3: vertical tab or form feed, not a JSON blank"},
      {"1 2", "invalid JSON at offset 2: text after the value"},
      {"1,2", "invalid JSON at offset 1: text after the value"},
      {"\"a\"\n b", "invalid JSON at offset 5: text after the value"},
      {"", "invalid JSON at offset 0: unexpected end of text"},
      {" \n", "invalid JSON at offset 2: unexpected end of text"},
      {"{\"a\":", "invalid JSON at offset 5: unexpected end of text"},
      {"\"\\u12\"", "invalid JSON at offset 5: \\u not followed by four hex digits"},
      {"{1:2}", "invalid JSON at offset 2: member name is not a string"},
      {"[1] // c", "invalid JSON at offset 4: text after the value"},
      // A ']' that would close the array the reader reads the text in is refused, whatever
      // follows it (an unclosed string above all): as text after the value, or out of place.
      {"1]\"", "invalid JSON at offset 1: text after the value"},
      {"{}]\"", "invalid JSON at offset 2: text after the value"},
      {"[1]] \"xyz", "invalid JSON at offset 3: text after the value"},
      {"\"\"\n]  \"", "invalid JSON at offset 3: text after the value"},
      {R"({"issues":[{"id":1}]}]")", "invalid JSON at offset 21: text after the value"},
      {"]\"", "invalid JSON at offset 1: unexpected token"},
      {" ]", "invalid JSON at offset 2: unexpected token"},
      // A text that ends inside an array, the root or a nested one.
      {"[1", "invalid JSON at offset 2: unexpected end of text"},
      {"[", "invalid JSON at offset 1: unexpected end of text"},
      {"[1,2 ", "invalid JSON at offset 5: unexpected end of text"},
      {"[[1,{\"a\":[2", "invalid JSON at offset 11: unexpected end of text"},
      {"[[]", "invalid JSON at offset 3: unexpected end of text"},
      {"// c\n[]", "invalid JSON at offset 0: comment"},
      {std::string("[\"a\",\0]", 7), "invalid JSON at offset 5: NUL byte"},
      {"\xef\xbb\xbf{}", "invalid JSON at offset 0: byte order mark"},
      {deep, "invalid JSON at offset 513: nesting deeper than 512 levels"},
      {"[\"[[\"," + deep, "invalid JSON at offset 518: nesting deeper than 512 levels"},
      {"{\"a\":\"\xff\",\"b\":" + deep + "}",
       "invalid JSON at offset 525: nesting deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(v.error(), c.error) << c.text.substr(0, 40);
    // A text that is not JSON stays with the caller as it was.
    std::string taken = c.text;
    auto t = parse_taking(taken);
    ASSERT_FALSE(t.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(t.error(), c.error) << c.text.substr(0, 40);
    EXPECT_EQ(taken, c.text);
  }
}

// A tree that takes its text reads as parse() reads it, its strings without escapes being the
// text's own bytes rather than copies, and it and its copies outlive the caller's string.
TEST(JsonTree, TreesThatTakeTheirTextReadAlike) {
  std::string long_list = "[";
  std::string nested = "{\"issues\":[";
  for (int i = 0; i < 10000; ++i) {
    std::string item = "\"a title longer than eight bytes " + std::to_string(i) + "\"";
    long_list += (i ? "," : "") + item;
    nested +=
        std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"title\":" + item + "}";
  }
  long_list += "]";
  nested += "],\"next\":null}";
  const std::string texts[] = {
      long_list,
      nested,
      "\"a string longer than eight bytes\"",
      "\"short\"",
      "[\"short\"]",
      "12",
      R"({"a":"with \"escapes\" and \u00e9 inside","b":["plain text, not short",1.5,true]})",
      "[\"caf\xe9 with a stray byte, repaired\",\"and plain text after it\"]",
      R"(["lone \udc00 surrogate","a string longer than eight bytes"])",
      "{}",
      "[]",
  };
  for (const std::string& text : texts) {
    std::string taken = text;
    Result<Value> tree = parse_taking(taken);
    ASSERT_TRUE(tree.has_value()) << text.substr(0, 40);
    EXPECT_TRUE(taken.empty());
    taken.assign(text.size(), 'x');  // the caller's string is used for something else
    Value copy;
    {
      Value read = std::move(*tree);
      EXPECT_EQ(read, parse_ok(text)) << text.substr(0, 40);
      copy = read;
    }
    EXPECT_EQ(write_compact(copy), write_compact(parse_ok(text)));
  }

  // Strings that stand as they are in the text are not copied out of it.
  std::string text = nested;
  const char* bytes = text.data();
  Value tree = *parse_taking(text);
  std::string_view title = tree.find("issues")->as_array()[7].find("title")->as_string();
  EXPECT_EQ(title.data(), bytes + nested.find("a title longer than eight bytes 7\""));
  std::string escaped = R"(["with \"escapes\" inside"])";
  Value unescaped = *parse_taking(escaped);
  EXPECT_EQ(unescaped.as_array()[0].as_string(), "with \"escapes\" inside");
}

TEST(JsonTree, ModerateNestingIsAccepted) {
  std::string text = std::string(200, '[') + std::string(200, ']');
  Value v = parse_ok(text);
  EXPECT_EQ(write_compact(v), text);
}

}  // namespace
}  // namespace quorvel::json
