// What every answer printer of the client shares: lenient getters over the JSON tree,
// printf-style formatting whose widths count bytes, and standard output taken in pieces with
// the answer's control characters shown in a visible form.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.h"

namespace quorvel::render {

// The string under `key` (first occurrence) of an object; "" for anything else: key missing,
// value of another kind, or `v` not an object.
std::string_view string_or_empty(const json::Value& v, std::string_view key);

// The integer under `key` (first occurrence) of an object; 0 for anything else, a
// floating-point number included.
std::int64_t int_or_zero(const json::Value& v, std::string_view key);

// The strings of the array under `key`, in order, with every element of another kind
// dropped; empty when the key is missing or holds no array.
std::vector<std::string> strings(const json::Value& v, std::string_view key);

// The array under `key` (first occurrence), or null when there is none.
const json::Array* array(const json::Value& v, std::string_view key);

// One value for `format`: an integer for %d, a text for %s.
using Arg = std::variant<std::int64_t, std::string_view>;

// Formats like printf with the conversions %s, %d and %%, an optional '-' flag and a width.
// Widths count bytes and pad with blanks; nothing is ever cut. A conversion whose argument is
// missing or of the other kind prints nothing (a caller's slip, never undefined behaviour).
std::string format(std::string_view format, std::initializer_list<Arg> args);

// Writes `text` on standard output unchanged.
void write(std::string_view text);

// `text` as text output shows what comes from an answer: its control characters (C0 but tab
// and line feed, DEL, C1) in a visible form (text::Escapes::terminal), the rest unchanged.
std::string visible(std::string_view text);

// How an Out writes the texts it is given.
enum class Shown {
  visible,  // as visible() makes them: text output, which a terminal may show
  exact,    // byte for byte: --json
};

// Text for standard output, handed on in pieces as it is made: a listing of any length holds
// at most one piece (kPiece bytes) besides the answer it comes from, never itself whole. What
// is left goes out when the Out ends. Once a write has failed, the rest is dropped: the run's
// end reports the failure. A visible Out shows every control character of what it hands on in
// a visible form (visible()); the printers' own texts hold none but line feeds.
class Out {
 public:
  static constexpr std::size_t kPiece = 64 * 1024;

  explicit Out(Shown shown = Shown::visible);
  ~Out() { flush(); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // Adds `text`.
  void write(std::string_view text) {
    if (good_ && piece_.size() + text.size() <= kPiece) {
      piece_.append(text);
    } else {
      write_out(text);
    }
  }
  // Adds format(fmt, args); a width counts the bytes shown.
  void format(std::string_view fmt, std::initializer_list<Arg> args);
  // Adds pretty(v), in pieces as it is made.
  void pretty(const json::Value& v);
  // False once a write to standard output has failed: the rest of a listing need not be made.
  bool good() const { return good_; }
  // Hands everything added so far to standard output.
  void flush();

 private:
  // write() of a text for which the piece has no room, or once a write has failed.
  void write_out(std::string_view text);
  // Hands `text` to standard output as the Out shows it.
  void put(std::string_view text);
  // The size of `text` as the Out shows it.
  std::size_t shown_size(std::string_view text);

  Shown how_;
  std::string piece_;
  std::string visible_;  // a slice of text made visible
  bool good_ = true;
};

// The value pretty-printed and followed by a newline: the console's JSON form.
std::string pretty(const json::Value& v);

// Writes pretty(v) on standard output, shown as `shown` says, in pieces as it is made: a big
// answer is not held in memory a second time as text.
void write_pretty(const json::Value& v, Shown shown);

// The first `n` bytes of `s` (all of it when shorter); may split a UTF-8 character.
std::string_view prefix(std::string_view s, std::size_t n);

}  // namespace quorvel::render
