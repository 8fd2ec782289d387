// The writers of json.h: a tree as compact or indented JSON text, whole or handed on in
// pieces. Strings come out as valid UTF-8 with RFC 8259 escapes whatever bytes they hold,
// doubles in their shortest form that reads back the same.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/text.h"

namespace quorvel::json {
namespace {

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped (short
// forms where JSON has them), a byte that is not part of well-formed UTF-8 as U+FFFD, every
// other byte as it is.
void write_string(std::string& out, std::string_view text) {
  out += '"';
  text::append_escaped(out, text, text::Escapes::json);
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

// Hands what has been written so far to `sink` whenever it has grown past a piece, so that a
// big value is never written whole into memory. Without a sink it keeps everything.
struct PieceFlusher {
  static constexpr std::size_t kPiece = 1 << 16;
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool ok = true;

  void operator()(std::string& out) {
    if (sink == nullptr || out.size() < kPiece) return;
    if (ok) ok = (*sink)(out);
    out.clear();
  }
};

// Appends `v`; `indent` < 0 writes compactly, else with that many spaces per level. Stops at
// the next element once `spill` has failed: the rest would go nowhere.
void write_value(std::string& out, const Value& v, int indent, int depth, PieceFlusher& spill) {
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
    case Kind::integer: {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_int()).ptr);
      break;
    }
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
        if (!spill.ok) return;
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_value(out, e, indent, depth + 1, spill);
        spill(out);
      }
      if (!first) newline(depth);
      out += ']';
      break;
    }
    case Kind::object: {
      out += '{';
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!spill.ok) return;
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_string(out, m.first);
        out += indent < 0 ? ":" : ": ";
        write_value(out, m.second, indent, depth + 1, spill);
        spill(out);
      }
      if (!first) newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string write_compact(const Value& v) {
  std::string out;
  PieceFlusher keep;
  write_value(out, v, -1, 0, keep);
  return out;
}

std::string write_pretty(const Value& v) {
  std::string out;
  PieceFlusher keep;
  write_value(out, v, 2, 0, keep);
  return out;
}

bool write_pretty(const Value& v, const std::function<bool(std::string_view)>& sink) {
  std::string out;
  out.reserve(PieceFlusher::kPiece * 2);
  PieceFlusher spill{&sink};
  write_value(out, v, 2, 0, spill);
  return spill.ok && sink(out);
}

}  // namespace quorvel::json
