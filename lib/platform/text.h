// Small operations on byte strings, one definition each for the whole tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::text {

// The blanks that trim() removes: space, tab, line feed, form feed and carriage return. A
// vertical tab is not one of them.
inline constexpr std::string_view kBlanks = " \t\n\f\r";

// The text without the blanks at both ends; a view into `text`.
std::string_view trim(std::string_view text);

// The pieces of `text` between the separators, in order, empty pieces included: n separators
// give n + 1 pieces, and the empty text gives one empty piece. Views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

// The pieces with `separator` between each two; the empty text for no pieces.
template <typename Pieces>
std::string join(const Pieces& pieces, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& piece : pieces) {
    if (!first) out += separator;
    out += piece;
    first = false;
  }
  return out;
}

// The text with A-Z turned into a-z; every other byte stays as it is.
std::string ascii_lower(std::string_view text);

// The integer that `text` is, all of it: an optional sign ('+' or '-') and one or more decimal
// digits, nothing else (no blank). nullopt for any other text and for a value outside
// [min, max].
std::optional<std::int64_t> to_int(std::string_view text,
                                   std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                   std::int64_t max = std::numeric_limits<std::int64_t>::max());

// The value of the hexadecimal digit `c` (0-9, a-f, A-F), or -1 when it is not one.
constexpr int hex_digit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// The ways in which append_escaped() writes a text whose control characters must not pass.
enum class Escapes {
  // For a log line: LF, CR and tab as \n, \r and \t, other C0 controls and DEL as \xNN, a UTF-8
  // encoded C1 control (C2 80 to C2 9F, which some terminals obey as well) as \u00NN. Every
  // other byte as it is, quotes, backslashes and bytes that are not UTF-8 included.
  log,
  // For the inside of a JSON string (RFC 8259): quotes and backslashes escaped, \b, \f, \n, \r
  // and \t in their short forms, other C0 controls as \u00NN (upper-case digits), a byte that is
  // not part of well-formed UTF-8 as U+FFFD. Every other byte as it is, DEL and C1 included.
  json,
  // For text shown to a reader on a terminal: tab and line feed as they are, other C0 controls
  // and DEL in caret notation (^@ for NUL, ^[ for ESC, ^M for CR, ^? for DEL), a UTF-8 encoded
  // C1 control (C2 80 to C2 9F) as \u00NN, and a byte 0x80 to 0x9F that is not part of
  // well-formed UTF-8 (a C1 control to a terminal that reads bytes) as \xNN. Every other byte
  // as it is, other bytes that are not UTF-8 included.
  terminal,
};

// Appends `text` to `out` with the bytes that `form` escapes written out. One pass; runs of
// bytes that stay go in at once.
void append_escaped(std::string& out, std::string_view text, Escapes form);

// Whether `text` is plain to Escapes::terminal, which then keeps it as it is: whether it holds
// no C0 control but tab and line feed, no DEL and no byte 0x80 to 0x9F. (Many characters
// hold one of those bytes in their UTF-8 form and are kept too, but a text with one is not
// plain.) Reads 16 bytes at a time: a text with nothing to escape costs little more than a copy.
bool terminal_plain(std::string_view text);

// The length of the well-formed UTF-8 sequence that starts at text[at], or 0 when the bytes
// there are not one (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_length(std::string_view text, std::size_t at);

}  // namespace quorvel::text
