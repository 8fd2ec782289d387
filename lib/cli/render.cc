#include "cli/render.h"

#include <charconv>
#include <cstdio>

#include "platform/text.h"

namespace quorvel::render {
namespace {

// Hands `n` blanks to `put`.
template <class Put>
void pad(const Put& put, std::size_t n) {
  static constexpr std::string_view kBlanks = "                                ";
  for (; n > kBlanks.size(); n -= kBlanks.size()) put(kBlanks);
  if (n > 0) put(kBlanks.substr(0, n));
}

// format(), its text handed to `put` in runs (plain parts of the format, values, padding), so
// that it can be appended to a string or to an Out without a copy of its own. A text value is
// padded by its size as shown, which `shown_size` gives.
template <class Put, class ShownSize>
void format_with(std::string_view fmt, std::initializer_list<Arg> args, Put put,
                 ShownSize shown_size) {
  const Arg* next = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      // The plain runs of a format are a few bytes: a loop finds their end sooner than memchr.
      std::size_t end = i + 1;
      while (end < fmt.size() && fmt[end] != '%') ++end;
      put(fmt.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (++i >= fmt.size()) break;
    if (fmt[i] == '%') {
      put("%");
      continue;
    }
    bool left = false;
    if (fmt[i] == '-') {
      left = true;
      ++i;
    }
    std::size_t width = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      width = width * 10 + static_cast<std::size_t>(fmt[i] - '0');
      ++i;
    }
    if (i >= fmt.size()) break;
    const Arg* arg = next != args.end() ? next++ : nullptr;
    char digits[24];
    std::string_view text;
    std::size_t size = 0;  // as shown
    if (arg != nullptr && fmt[i] == 'd' && std::holds_alternative<std::int64_t>(*arg)) {
      auto end = std::to_chars(digits, digits + sizeof digits, std::get<std::int64_t>(*arg)).ptr;
      text = std::string_view(digits, static_cast<std::size_t>(end - digits));
      size = text.size();
    } else if (arg != nullptr && fmt[i] == 's' && std::holds_alternative<std::string_view>(*arg)) {
      text = std::get<std::string_view>(*arg);
      // Shown, a text is never shorter: one as long as its width needs no closer look.
      size = text.size() < width ? shown_size(text) : text.size();
    }
    std::size_t blanks = size < width ? width - size : 0;
    if (!left) pad(put, blanks);
    put(text);
    if (left) pad(put, blanks);
  }
}

// The longest slice of a text that an Out makes visible at once: text::Escapes::terminal makes
// at most four bytes of one (\xNN for a byte), so that what it makes is at most a piece.
constexpr std::size_t kSlice = Out::kPiece / 4;

// The length of the longest start of `text`, of at most `n` bytes, that ends between two
// characters: before a byte that does not continue a UTF-8 sequence, or where no sequence
// could reach (three continuation bytes back), so that a slice does not part a sequence.
std::size_t whole_characters(std::string_view text, std::size_t n) {
  if (n >= text.size()) return text.size();
  std::size_t end = n;
  while (end + 3 > n && end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) != 0x80 ? end : n;
}

// Writes `text` on standard output; false when that or an earlier write failed.
bool put_out(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::ferror(stdout) == 0;
}

}  // namespace

std::string_view string_or_empty(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string_view();
}

std::int64_t int_or_zero(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_int() ? m->as_int() : 0;
}

std::vector<std::string> strings(const json::Value& v, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Array* a = array(v, key)) {
    for (const json::Value& e : *a) {
      if (e.is_string()) out.emplace_back(e.as_string());
    }
  }
  return out;
}

const json::Array* array(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_array() ? &m->as_array() : nullptr;
}

std::string format(std::string_view fmt, std::initializer_list<Arg> args) {
  // Room for the plain runs of the format and the texts made once, with some to spare for
  // numbers and padding.
  std::size_t room = fmt.size();
  for (const Arg& arg : args) {
    if (const auto* text = std::get_if<std::string_view>(&arg)) room += text->size();
  }
  std::string out;
  out.reserve(room + 8 * args.size());
  format_with(
      fmt, args, [&out](std::string_view run) { out.append(run); },
      [](std::string_view text) { return text.size(); });
  return out;
}

void write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string visible(std::string_view text) {
  std::string out;
  text::append_escaped(out, text, text::Escapes::terminal);
  return out;
}

std::string pretty(const json::Value& v) { return json::write_pretty(v) + "\n"; }

void write_pretty(const json::Value& v, Shown shown) {
  Out out(shown);
  out.pretty(v);
}

Out::Out(Shown shown) : how_(shown) { piece_.reserve(kPiece); }

void Out::write_out(std::string_view text) {
  if (!good_) return;
  flush();
  if (text.size() >= kPiece) {
    put(text);  // as it is, rather than copied first
  } else if (good_) {
    piece_.append(text);
  }
}

void Out::format(std::string_view fmt, std::initializer_list<Arg> args) {
  if (good_) {
    format_with(
        fmt, args, [this](std::string_view run) { write(run); },
        [this](std::string_view text) { return shown_size(text); });
  }
}

void Out::pretty(const json::Value& v) {
  json::write_pretty(v, [this](std::string_view piece) {
    write(piece);
    return good_;
  });
  write("\n");
}

void Out::flush() {
  put(piece_);
  piece_.clear();
}

void Out::put(std::string_view text) {
  if (!good_ || text.empty()) return;
  if (how_ == Shown::exact || text::terminal_plain(text)) {
    good_ = put_out(text);
    return;
  }
  // Made visible in slices that end between characters, so that no sequence is parted.
  while (good_ && !text.empty()) {
    std::string_view slice = text.substr(0, whole_characters(text, kSlice));
    visible_.clear();
    text::append_escaped(visible_, slice, text::Escapes::terminal);
    good_ = put_out(visible_);
    text.remove_prefix(slice.size());
  }
}

std::size_t Out::shown_size(std::string_view text) {
  if (how_ == Shown::exact || text::terminal_plain(text)) return text.size();
  visible_.clear();
  text::append_escaped(visible_, text, text::Escapes::terminal);
  return visible_.size();
}

std::string_view prefix(std::string_view s, std::size_t n) { return s.substr(0, n); }

}  // namespace quorvel::render
