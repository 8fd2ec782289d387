// The JSON reader's input repair (json_repair.h): one pass over the text, fast over the plain
// ASCII that is most of any answer.
#include "platform/json_repair.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/text.h"

namespace quorvel::json {

namespace {

// ASCII other than quotes, backslashes and the two blanks JSON does not have needs no look.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '\v' && c != '\f';
  return t;
}();

// True when one of the eight bytes at `p` is not plain ASCII (see kPlain): a word test for
// a zero byte, on the word and on its differences from each byte that needs a look.
bool needs_look(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  return ((w & kHighs) | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) |
          zero_byte(w ^ (kOnes * '\v')) | zero_byte(w ^ (kOnes * '\f'))) != 0;
}

// The code unit of the four hex digits at s[i], or -1.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int unit = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int digit = text::hex_digit(s[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

}  // namespace

RepairedInput::RepairedInput(std::string_view s) : original_(s) {
  bool in_string = false;
  std::size_t i = 0;
  const std::size_t size = s.size();
  while (i < size) {
    // A local pointer: the loop over plain bytes is most of the time spent here.
    const char* at = s.data() + i;
    const char* const end = s.data() + size;
    while (end - at >= 8 && !needs_look(at)) at += 8;
    while (at != end && kPlain[static_cast<unsigned char>(*at)]) ++at;
    i = static_cast<std::size_t>(at - s.data());
    if (i == size) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = text::utf8_length(s, i);
      if (n == 0) {
        replace(i, 1, "\xEF\xBF\xBD");
        grown_.push_back(i);
        n = 1;
      }
      i += n;
    } else if (c == '"') {
      in_string = !in_string;
      ++i;
    } else if (c == '\\' && in_string) {
      i += escape(s, i);
    } else if ((c == '\v' || c == '\f') && !in_string) {
      if (odd_blank_ == std::string_view::npos) odd_blank_ = i + (repaired_.size() - copied_);
      ++i;
    } else {
      ++i;
    }
  }
  if (copied_ > 0) repaired_.append(s.substr(copied_));
}

std::size_t RepairedInput::original_offset(std::size_t offset) const {
  std::size_t shift = 0;
  for (std::size_t j = 0; j < grown_.size(); ++j) {
    std::size_t at = grown_[j] + 2 * j;  // where the replacement starts in text()
    if (offset >= at + 3) {
      shift += 2;
    } else if (offset > at) {
      return grown_[j] + 1;  // inside the replacement: the byte was read
    } else {
      break;
    }
  }
  return offset - shift;
}

std::size_t RepairedInput::escape(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size() || s[i + 1] != 'u') return 2;
  int unit = hex4(s, i + 2);
  if (unit < 0xD800 || unit > 0xDFFF) return 2;  // not a surrogate, or left to yajl
  if (unit <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
    int low = hex4(s, i + 8);
    if (low >= 0xDC00 && low <= 0xDFFF) return 12;  // a well-formed pair
  }
  replace(i, 6, "\\uFFFD");
  return 6;
}

void RepairedInput::replace(std::size_t at, std::size_t n, std::string_view with) {
  if (copied_ == 0 && repaired_.empty()) repaired_.reserve(original_.size() + 16);
  repaired_.append(original_.substr(copied_, at - copied_));
  repaired_.append(with);
  copied_ = at + n;
}

}  // namespace quorvel::json
