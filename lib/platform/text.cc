#include "platform/text.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace quorvel::text {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::int64_t> to_int(std::string_view text, std::int64_t min, std::int64_t max) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The magnitude is gathered unsigned, so that the most negative value needs no special case.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  const std::int64_t value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  if (value < min || value > max) return std::nullopt;
  return value;
}

namespace {

// 16 bytes compared at once (SSE2 on x86-64): most text is long runs of bytes that stay.
using Bytes = signed char __attribute__((vector_size(16)));

Bytes load(const char* p) {
  Bytes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The 1 to 15 bytes at `p`, some of them twice, as 16: loads of a fixed size, which are single
// instructions, in place of a copy of `n` bytes.
Bytes load_short(const char* p, std::size_t n) {
  std::uint64_t halves[2];
  if (n >= 8) {
    std::memcpy(&halves[0], p, 8);
    std::memcpy(&halves[1], p + n - 8, 8);
  } else {
    std::uint32_t quarters[2];
    if (n >= 4) {
      std::memcpy(&quarters[0], p, 4);
      std::memcpy(&quarters[1], p + n - 4, 4);
    } else {
      const char bytes[8] = {p[0], p[n / 2], p[n - 1], p[n - 1], p[0], p[n / 2], p[n - 1], p[0]};
      std::memcpy(quarters, bytes, 8);
    }
    std::memcpy(&halves[0], quarters, 8);
    halves[1] = halves[0];
  }
  Bytes v;
  std::memcpy(&v, halves, sizeof v);
  return v;
}

bool none(Bytes flags) {
  std::uint64_t halves[2];
  std::memcpy(halves, &flags, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// Whether `c` is a C0 control other than tab and line feed, or DEL.
constexpr bool control(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f;
}

// The bytes of `v` that Escapes::terminal may not keep: C0 controls other than tab and line
// feed, DEL, and 0x80 to 0x9F. (C0 and 0x80 to 0x9F are the bytes with neither 0x20 nor 0x40.)
Bytes not_kept(Bytes v) { return (((v & 0x60) == 0) & ~((v == '\t') | (v == '\n'))) | (v == 0x7f); }

// The length of the longest start of `text` made of printable ASCII, tabs and line feeds.
std::size_t ascii_text_length(std::string_view text) {
  const char* p = text.data();
  std::size_t i = 0;
  // A byte above 0x7F is negative.
  while (i + 16 <= text.size() && none(not_kept(load(p + i)) | (load(p + i) < 0))) i += 16;
  while (i < text.size() && !control(static_cast<unsigned char>(p[i])) &&
         static_cast<unsigned char>(p[i]) < 0x80) {
    ++i;
  }
  return i;
}

}  // namespace

bool terminal_plain(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Four blocks at a time, looked at together.
  for (; i + 64 <= n; i += 64) {
    if (!none(not_kept(load(p + i)) | not_kept(load(p + i + 16)) | not_kept(load(p + i + 32)) |
              not_kept(load(p + i + 48)))) {
      return false;
    }
  }
  for (; i + 16 <= n; i += 16) {
    if (!none(not_kept(load(p + i)))) return false;
  }
  if (i == n) return true;
  if (n >= 16) return none(not_kept(load(p + n - 16)));  // the last 16 bytes, again in part
  return none(not_kept(load_short(p, n)));
}

std::size_t utf8_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(at);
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
  if (at + n > text.size() || byte(at + 1) < lo || byte(at + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

namespace {

// What append_escaped() does with a byte.
enum class Treat : unsigned char {
  keep,
  short_form,  // a backslash and the byte's letter in kShortEscape
  hex,         // a backslash and the byte's code in hexadecimal
  caret,       // a caret and the letter the byte is the control of (^[ for ESC, ^? for DEL)
  look,        // depends on the bytes after it (UTF-8)
};

// The letter of each byte's short escape (\n for LF, \" for a quote), 0 where it has none.
constexpr std::array<char, 256> kShortEscape = [] {
  std::array<char, 256> t{};
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

template <Escapes form>
constexpr std::array<Treat, 256> treatment() {
  std::array<Treat, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = Treat::hex;
  if constexpr (form == Escapes::log) {
    t[0x7f] = Treat::hex;
    for (char c : {'\n', '\r', '\t'}) t[static_cast<unsigned char>(c)] = Treat::short_form;
    t[0xc2] = Treat::look;  // may start a C1 control
  } else if constexpr (form == Escapes::terminal) {
    for (int c = 0; c < 0x20; ++c) t[c] = Treat::caret;
    t['\t'] = t['\n'] = Treat::keep;
    t[0x7f] = Treat::caret;
    // Reached only when no well-formed sequence before it took it in.
    for (int c = 0x80; c < 0xa0; ++c) t[c] = Treat::hex;
    for (int c = 0xc2; c < 0xf5; ++c) t[c] = Treat::look;  // a sequence begins, a C1 maybe
  } else {
    for (int c = 0; c < 0x80; ++c) {
      if (kShortEscape[c] != 0) t[c] = Treat::short_form;
    }
    for (int c = 0x80; c < 0x100; ++c) t[c] = Treat::look;  // well-formed UTF-8 or not
  }
  return t;
}

// Each form is a function of its own: the three folded into append_escaped() would make one
// too big for the compiler to inline the appends of a byte in it, which cost then a call each.
template <Escapes form>
[[gnu::noinline]] void append_escaped_as(std::string& out, std::string_view text) {
  static constexpr std::array<Treat, 256> kTreat = treatment<form>();
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::size_t run = 0;  // the first byte not yet in `out`
  for (std::size_t i = 0; i < text.size(); ++i) {
    if constexpr (form == Escapes::terminal) {
      i += ascii_text_length(text.substr(i));
      if (i == text.size()) break;
    }
    const auto u = static_cast<unsigned char>(text[i]);
    const Treat treat = kTreat[u];
    if (treat == Treat::keep) continue;
    if (treat == Treat::look) {
      if constexpr (form == Escapes::json) {
        if (const std::size_t n = utf8_length(text, i); n != 0) {
          i += n - 1;
          continue;
        }
        out.append(text, run, i - run);
        out += "\xEF\xBF\xBD";
        run = i + 1;
      } else {
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (u != 0xc2 || next < 0x80 || next > 0x9f) {
          if constexpr (form == Escapes::terminal) {
            // A whole character stays; a lead byte without one stays alone.
            if (const std::size_t n = utf8_length(text, i); n != 0) i += n - 1;
          }
          continue;
        }
        out.append(text, run, i - run);
        out += "\\u00";
        out += kLower[next >> 4];
        out += kLower[next & 0xf];
        ++i;
        run = i + 1;
      }
      continue;
    }
    out.append(text, run, i - run);
    run = i + 1;
    if (treat == Treat::caret) {
      out += '^';
      out += u == 0x7f ? '?' : static_cast<char>(u + 0x40);
    } else if (treat == Treat::short_form) {
      out += '\\';
      out += kShortEscape[u];
    } else if constexpr (form == Escapes::json) {
      out += "\\u00";
      out += kUpper[u >> 4];
      out += kUpper[u & 0xf];
    } else {
      out += "\\x";
      out += kLower[u >> 4];
      out += kLower[u & 0xf];
    }
  }
  out.append(text, run, text.size() - run);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, Escapes form) {
  switch (form) {
    case Escapes::log:
      return append_escaped_as<Escapes::log>(out, text);
    case Escapes::json:
      return append_escaped_as<Escapes::json>(out, text);
    case Escapes::terminal:
      return append_escaped_as<Escapes::terminal>(out, text);
  }
}

}  // namespace quorvel::text
