#include "platform/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::json {

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

double Value::as_float() const {
  if (const BigInteger* big = as_big_integer()) return std::strtod(big->digits.c_str(), nullptr);
  return std::get<double>(v_);
}

namespace {

// Deeper documents are refused: the tree is freed and printed recursively, and no answer of
// the forge comes anywhere near this.
constexpr std::size_t kMaxDepth = 512;

// SAX handler that builds the value tree. Open containers sit on `stack_`; the key of the
// member being read waits in `keys_` until its value is complete.
class TreeBuilder {
 public:
  // `patches` replaces the numbers at the given positions (counted over all numbers of the
  // text, in order) by the given values; sorted by position.
  explicit TreeBuilder(std::vector<std::pair<std::size_t, Value>> patches = {})
      : patches_(std::move(patches)) {}

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(std::int64_t i) { return number(Value(i)); }
  bool number_unsigned(std::uint64_t u) {
    if (u > static_cast<std::uint64_t>(INT64_MAX))
      return number(Value(BigInteger{std::to_string(u)}));
    return number(Value(static_cast<std::int64_t>(u)));
  }
  // Integer literals beyond the 64-bit range arrive here too, with their text.
  bool number_float(double d, const std::string& text) {
    if (text.find_first_not_of("-0123456789") == std::string::npos) {
      return number(Value(BigInteger{text}));
    }
    return number(Value(d));
  }
  bool string(std::string& s) { return add(Value(std::move(s))); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool key(std::string& s) {
    keys_.push_back(std::move(s));
    return true;
  }
  bool start_object(std::size_t) { return open(Value(Object{})); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    error_position_ = position;
    overflow_ = e.id == kNumberOverflow;
    if (error_.empty()) {
      // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
      std::string_view what = e.what();
      if (std::size_t colon = what.find(": "); colon != std::string_view::npos) {
        what.remove_prefix(colon + 2);
      }
      error_ = what;
    }
    return false;
  }

  Value take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }
  std::size_t error_position() const { return error_position_; }
  // True when the parse stopped at a number beyond the double range.
  bool overflow() const { return overflow_; }

 private:
  static constexpr int kNumberOverflow = 406;

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) return fail("nesting deeper than 512 levels");
    stack_.push_back(std::move(container));
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }

  bool number(Value v) {
    std::size_t index = numbers_++;
    if (next_patch_ < patches_.size() && patches_[next_patch_].first == index) {
      return add(std::move(patches_[next_patch_++].second));
    }
    return add(std::move(v));
  }

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().is_array()) {
      stack_.back().as_array().push_back(std::move(v));
    } else {
      stack_.back().as_object().emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
  std::string error_;
  std::size_t error_position_ = 0;
  bool overflow_ = false;
  std::vector<std::pair<std::size_t, Value>> patches_;
  std::size_t next_patch_ = 0;
  std::size_t numbers_ = 0;
};

// Length of the JSON number at the start of `s`, or 0 when `s` does not start with one.
std::size_t number_length(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i == s.size() || s[i] < '0' || s[i] > '9') return 0;
  if (s[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i;
}

// The parser refuses numbers beyond the double range. This rewrites each of them in `text` to
// a plain 0 padded with blanks (same length, same token structure) and returns, for each, its
// position among all numbers of the text and the value it stands for: an infinite float, or
// the exact digits of an integer literal.
std::vector<std::pair<std::size_t, Value>> patch_overflowing_numbers(std::string& text) {
  std::vector<std::pair<std::size_t, Value>> patches;
  std::size_t index = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i;
    while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr) ++end;
    std::string token = text.substr(i, end - i);
    if (number_length(token) == token.size()) {
      double d = std::strtod(token.c_str(), nullptr);
      if (!std::isfinite(d)) {
        bool integer = token.find_first_of(".eE") == std::string::npos;
        patches.emplace_back(index, integer ? Value(BigInteger{token}) : Value(d));
        text.replace(i, token.size(), "0" + std::string(token.size() - 1, ' '));
      }
      ++index;
    }
    i = end - 1;
  }
  return patches;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// `s` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD, so that what
// the writers print is always valid JSON, whatever bytes a caller put into a string.
std::string_view valid_utf8(std::string_view s, std::string& repaired) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return s;
  repaired.assign(s.substr(0, i));
  while (i < s.size()) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      repaired += "\xEF\xBF\xBD";
      ++i;
    } else {
      repaired.append(s.substr(i, n));
      i += n;
    }
  }
  return repaired;
}

// Appends `s` as a JSON string: quotes, backslashes and control characters escaped (short
// forms where JSON has them), every other byte as it is, after repairing UTF-8.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string repaired;
  std::string_view text = valid_utf8(s, repaired);
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Appends a finite double in its shortest form that reads back to the same value, always
// marked as floating-point: "3.0", "0.001", "1e21", "1.5e-7", "-0.0".
void write_double(std::string& out, double d) {
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-1.2345e+06"
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -6 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
}

// Appends `v`; `indent` < 0 writes compactly, else with that many spaces per level.
void write_value(std::string& out, const Value& v, int indent, int depth) {
  auto newline = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (v.kind()) {
    case Kind::null:
      out += "null";
      break;
    case Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case Kind::integer:
      out += std::to_string(v.as_int());
      break;
    case Kind::floating:
      if (const BigInteger* big = v.as_big_integer()) {
        out += big->digits;
      } else if (std::isfinite(v.as_float())) {
        write_double(out, v.as_float());
      } else {
        out += "null";  // JSON has no NaN or infinity; null keeps the output valid.
      }
      break;
    case Kind::string:
      write_string(out, v.as_string());
      break;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_value(out, e, indent, depth + 1);
      }
      if (!first) newline(depth);
      out += ']';
      break;
    }
    case Kind::object: {
      out += '{';
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_string(out, m.first);
        out += indent < 0 ? ":" : ": ";
        write_value(out, m.second, indent, depth + 1);
      }
      if (!first) newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

Result<Value> parse(std::string_view text) {
  auto invalid = [](std::size_t offset, std::string_view what) {
    return fail("invalid JSON at offset " + std::to_string(offset) + ": " + std::string(what));
  };
  // A NUL byte is never valid JSON, and the parser would skip a byte order mark, which JSON
  // texts exchanged between systems must not carry.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return invalid(nul, "NUL byte");
  }
  if (text.starts_with("\xEF\xBB\xBF")) return invalid(0, "byte order mark");
  // One stray byte (a Latin-1 letter in a commit message) must not cost the whole answer, so
  // bytes that are not UTF-8 read as U+FFFD, as the writers print them. Outside strings the
  // replacement is as invalid as the byte was.
  std::string repaired;
  std::string_view utf8 = valid_utf8(text, repaired);
  TreeBuilder builder;
  if (nlohmann::json::sax_parse(utf8.begin(), utf8.end(), &builder)) return builder.take_root();
  if (!builder.overflow()) return invalid(builder.error_position(), builder.error());
  // Rare: a number beyond the double range. Parse once more with those numbers stood in for.
  std::string patched(utf8);
  TreeBuilder patched_builder(patch_overflowing_numbers(patched));
  if (nlohmann::json::sax_parse(patched.begin(), patched.end(), &patched_builder)) {
    return patched_builder.take_root();
  }
  return invalid(patched_builder.error_position(), patched_builder.error());
}

std::string write_compact(const Value& v) {
  std::string out;
  write_value(out, v, -1, 0);
  return out;
}

std::string write_pretty(const Value& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}

}  // namespace quorvel::json
