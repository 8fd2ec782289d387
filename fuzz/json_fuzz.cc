// JSON reader: any bytes either fail with an error that names an offset within the text, or
// give a tree that both writers print as JSON reading back to the same tree (numbers beyond the
// double range come back as null), and every number of the tree is what its text says: an integer
// when the literal is one that fits 64 bits, else the exact digits of an integer literal, else
// strtod of the text. parse_taking() reads every text as parse() does. The reader reads exactly
// the texts of RFC 8259's grammar (with its repairs, and short of nesting deeper than it takes),
// and an error never names an offset before the first byte no JSON text has there.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/json_grammar.h"
#include "platform/json.h"

namespace {

using quorvel::fuzz::JsonVerdict;
using quorvel::json::Kind;
using quorvel::json::Value;

// The tree as the writers' output reads back: JSON has no infinity, so those print as null.
Value as_written(const Value& v) {
  switch (v.kind()) {
    case Kind::floating:
      if (!v.as_big_integer() && !std::isfinite(v.as_float())) return Value();
      return v;
    case Kind::array: {
      quorvel::json::Array out;
      for (const Value& e : v.as_array()) out.push_back(as_written(e));
      return out;
    }
    case Kind::object: {
      quorvel::json::Object out;
      for (const auto& [k, e] : v.as_object()) out.emplace_back(k, as_written(e));
      return out;
    }
    default:
      return v;
  }
}

// The number literals of a text the reader accepted, in order: outside strings, a number
// starts with '-' or a digit, and nothing else does.
std::vector<std::string> number_texts(std::string_view text) {
  std::vector<std::string> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr) ++end;
      out.emplace_back(text.substr(i, end - i));
      i = end - 1;
    }
  }
  return out;
}

// The numbers of the tree in document order (objects keep their members in order).
void tree_numbers(const Value& v, std::vector<const Value*>& out) {
  switch (v.kind()) {
    case Kind::integer:
    case Kind::floating:
      out.push_back(&v);
      break;
    case Kind::array:
      for (const Value& e : v.as_array()) tree_numbers(e, out);
      break;
    case Kind::object:
      for (const auto& m : v.as_object()) tree_numbers(m.second, out);
      break;
    default:
      break;
  }
}

void check_number(const std::string& text, const Value& v) {
  const bool integer_literal = text.find_first_of(".eE") == std::string::npos;
  errno = 0;
  long long i = std::strtoll(text.c_str(), nullptr, 10);
  const bool fits = errno != ERANGE;
  if (integer_literal && fits) {
    FUZZ_CHECK(v.is_int());
    FUZZ_CHECK(v.as_int() == i);
    return;
  }
  FUZZ_CHECK(v.is_float());
  if (integer_literal) {
    FUZZ_CHECK(v.as_big_integer() != nullptr);
    FUZZ_CHECK(v.as_big_integer()->digits == text);
    return;
  }
  FUZZ_CHECK(v.as_big_integer() == nullptr);
  const double expected = std::strtod(text.c_str(), nullptr);
  const double got = v.as_float();
  // Bit for bit: the sign of a zero counts too.
  FUZZ_CHECK(std::memcmp(&expected, &got, sizeof got) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = quorvel::json::parse(text);
  // The reader refuses nesting deeper than 512 levels.
  const JsonVerdict grammar = quorvel::fuzz::recognise_json(text, 512);
  FUZZ_CHECK(tree.has_value() == (grammar.kind == JsonVerdict::json));
  // A tree that takes its text reads the same, or fails the same and leaves the text.
  std::string taken(text);
  auto taking = quorvel::json::parse_taking(taken);
  FUZZ_CHECK(taking.has_value() == tree.has_value());
  if (tree) {
    taken.assign(size, '?');  // the tree's strings must not be views of the caller's string
    FUZZ_CHECK(*taking == *tree);
  } else {
    FUZZ_CHECK(taking.error() == tree.error());
    FUZZ_CHECK(taken == text);
  }
  if (!tree) {
    static constexpr std::string_view kAt = "invalid JSON at offset ";
    const std::string& error = tree.error();
    FUZZ_CHECK(error.starts_with(kAt));
    char* end = nullptr;
    unsigned long long offset = std::strtoull(error.c_str() + kAt.size(), &end, 10);
    FUZZ_CHECK(end != error.c_str() + kAt.size() && std::string_view(end).starts_with(": "));
    FUZZ_CHECK(offset <= size);
    if (grammar.kind == JsonVerdict::not_json) FUZZ_CHECK(offset >= grammar.first_bad);
    return 0;
  }
  std::vector<std::string> texts = number_texts(text);
  std::vector<const Value*> numbers;
  tree_numbers(*tree, numbers);
  FUZZ_CHECK(numbers.size() == texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) check_number(texts[i], *numbers[i]);

  Value expected = as_written(*tree);
  auto compact = quorvel::json::parse(quorvel::json::write_compact(*tree));
  FUZZ_CHECK(compact.has_value());
  FUZZ_CHECK(*compact == expected);
  auto pretty = quorvel::json::parse(quorvel::json::write_pretty(*tree));
  FUZZ_CHECK(pretty.has_value());
  FUZZ_CHECK(*pretty == expected);
  return 0;
}
