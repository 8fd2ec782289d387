// JSON value tree: objects keep their members in order (duplicates included), integers and
// floating-point numbers are distinct kinds. An integer literal beyond the 64-bit range is a
// floating-point number that keeps its exact digits, so writing it back changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace quorvel::json {

class Value;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;
using Array = std::vector<Value>;
struct Null {
  bool operator==(const Null&) const = default;
};

// The exact digits (and sign) of an integer literal that does not fit int64.
struct BigInteger {
  std::string digits;
  bool operator==(const BigInteger&) const = default;
};

enum class Kind { null, boolean, integer, floating, string, array, object };

class Value {
 public:
  Value() = default;
  Value(Null) {}
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(BigInteger b) : v_(std::move(b)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const {
    return std::holds_alternative<BigInteger>(v_) ? Kind::floating : static_cast<Kind>(v_.index());
  }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_int() const { return kind() == Kind::integer; }
  bool is_float() const { return kind() == Kind::floating; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  // For a big integer, the nearest double (infinite beyond the double range).
  double as_float() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  // The exact digits of a floating-point value read from an integer literal; null otherwise.
  const BigInteger* as_big_integer() const { return std::get_if<BigInteger>(&v_); }

  // The value of the first member named `key`, whatever its kind; null when this is not an
  // object or has no such member.
  const Value* find(std::string_view key) const;

  bool operator==(const Value&) const = default;

 private:
  // The first seven alternatives follow the order of `Kind`.
  std::variant<Null, bool, std::int64_t, double, std::string, Array, Object, BigInteger> v_;
};

// Parses one JSON text; the error says what and where. Bytes that are not UTF-8 inside strings
// read as U+FFFD; a number beyond the double range reads as an infinite floating-point value.
Result<Value> parse(std::string_view text);

// Writes with no blank between tokens, RFC 8259 escapes.
std::string write_compact(const Value& v);

// Writes with a two-space indent.
std::string write_pretty(const Value& v);

// write_pretty() handed to `sink` in pieces as it goes (a big answer is never held twice), in
// order and together the same text. Stops handing pieces on once `sink` returns false, and
// then returns false.
bool write_pretty(const Value& v, const std::function<bool(std::string_view)>& sink);

}  // namespace quorvel::json
