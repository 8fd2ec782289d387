#include "platform/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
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

namespace {

// Deeper documents are refused: the tree is freed and printed recursively, and no answer of
// the forge comes anywhere near this.
constexpr std::size_t kMaxDepth = 512;

// True when `s` holds the UTF-8 form of a UTF-16 surrogate (U+D800..U+DFFF). The raw input is
// validated by the parser, so such bytes can only come from a lone "\uDCxx" escape, which the
// parser lets through.
bool has_surrogate(const char* s, std::size_t len) {
  for (std::size_t i = 0; i + 1 < len; ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xED &&
        (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
      return true;
    }
  }
  return false;
}

// SAX handler that builds the value tree. Open containers sit on `stack_`; the key of the
// member being read waits in `keys_` until its value is complete.
class TreeBuilder {
 public:
  bool Null() { return add(Value()); }
  bool Bool(bool b) { return add(Value(b)); }
  bool Int(int i) { return add(Value(static_cast<std::int64_t>(i))); }
  bool Uint(unsigned u) { return add(Value(static_cast<std::int64_t>(u))); }
  bool Int64(std::int64_t i) { return add(Value(i)); }
  // An integer literal above INT64_MAX does not fit the integer kind, so it reads as a
  // floating-point number, like every literal beyond the 64-bit range.
  bool Uint64(std::uint64_t u) {
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return add(Value(static_cast<double>(u)));
    return add(Value(static_cast<std::int64_t>(u)));
  }
  bool Double(double d) { return add(Value(d)); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (has_surrogate(s, len)) return fail("lone UTF-16 surrogate escape in a string");
    return add(Value(std::string(s, len)));
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (has_surrogate(s, len)) return fail("lone UTF-16 surrogate escape in a key");
    keys_.emplace_back(s, len);
    return true;
  }
  bool StartObject() { return open(Value(Object{})); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Value(Array{})); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Value take_root() { return std::move(root_); }
  const std::string& own_error() const { return error_; }

 private:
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
};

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

template <typename Writer>
void write_string(Writer& w, std::string_view s, bool key) {
  std::string repaired;
  std::string_view text = valid_utf8(s, repaired);
  auto len = static_cast<rapidjson::SizeType>(text.size());
  if (key) {
    w.Key(text.data(), len);
  } else {
    w.String(text.data(), len);
  }
}

template <typename Writer>
void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      w.Null();
      break;
    case Kind::boolean:
      w.Bool(v.as_bool());
      break;
    case Kind::integer:
      w.Int64(v.as_int());
      break;
    case Kind::floating:
      // JSON has no NaN or infinity; null keeps the output valid.
      if (std::isfinite(v.as_float())) {
        w.Double(v.as_float());
      } else {
        w.Null();
      }
      break;
    case Kind::string:
      write_string(w, v.as_string(), false);
      break;
    case Kind::array:
      w.StartArray();
      for (const Value& e : v.as_array()) write_value(w, e);
      w.EndArray();
      break;
    case Kind::object:
      w.StartObject();
      for (const Member& m : v.as_object()) {
        write_string(w, m.first, true);
        write_value(w, m.second);
      }
      w.EndObject();
      break;
  }
}

}  // namespace

tl::expected<Value, std::string> parse(std::string_view text) {
  // The parser takes a NUL byte for the end of input and would accept "1\0junk"; a NUL is
  // never valid JSON, so refuse it here.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return tl::unexpected("invalid JSON at offset " + std::to_string(nul) + ": NUL byte");
  }
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  TreeBuilder builder;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, builder);
  if (!ok) {
    std::string what = builder.own_error().empty()
                           ? std::string(rapidjson::GetParseError_En(ok.Code()))
                           : builder.own_error();
    return tl::unexpected("invalid JSON at offset " + std::to_string(ok.Offset()) + ": " + what);
  }
  return builder.take_root();
}

std::string write_compact(const Value& v) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  write_value(writer, v);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string write_pretty(const Value& v) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 2);
  write_value(writer, v);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace quorvel::json
