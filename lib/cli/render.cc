#include "cli/render.h"

#include <algorithm>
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

// format(), its text handed on in runs so that it can be appended to a string or to an Out
// without a copy of its own: the plain parts of the format, numbers and padding to `put`, text
// values to `value`. A text value shorter than its width is padded by the size it is shown in:
// `shown` gives that form, which then goes to `put`. (A longer one, which shows no shorter, is
// never padded.)
template <class Put, class PutValue, class Show>
void format_with(std::string_view fmt, std::initializer_list<Arg> args, Put put, PutValue value,
                 Show shown) {
  const Arg* next = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      std::size_t end = std::min(fmt.find('%', i), fmt.size());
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
    bool plain = true;
    if (arg != nullptr && fmt[i] == 'd' && std::holds_alternative<std::int64_t>(*arg)) {
      auto end = std::to_chars(digits, digits + sizeof digits, std::get<std::int64_t>(*arg)).ptr;
      text = std::string_view(digits, static_cast<std::size_t>(end - digits));
    } else if (arg != nullptr && fmt[i] == 's' && std::holds_alternative<std::string_view>(*arg)) {
      text = std::get<std::string_view>(*arg);
      plain = text.size() < width;
      if (plain) text = shown(text);
    }
    std::size_t blanks = text.size() < width ? width - text.size() : 0;
    if (!left) pad(put, blanks);
    plain ? put(text) : value(text);
    if (left) pad(put, blanks);
  }
}

// The most bytes text::Escapes::terminal makes of one (\xNN for a byte), and the longest slice
// of a text that an Out makes visible at once.
constexpr std::size_t kMostGrowth = 4;
constexpr std::size_t kSlice = Out::kPiece / kMostGrowth;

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
  auto append = [&out](std::string_view run) { out.append(run); };
  format_with(fmt, args, append, append, [](std::string_view text) { return text; });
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

void Out::write(std::string_view text) {
  if (how_ == Shown::exact) {
    add(text);
    return;
  }
  // In slices that end between characters, each made visible straight into the piece, which
  // goes out first when the slice could make it longer than a piece.
  while (good_ && !text.empty()) {
    std::string_view slice = text.substr(0, whole_characters(text, kSlice));
    if (piece_.size() + kMostGrowth * slice.size() > kPiece) flush();
    if (good_) text::append_escaped(piece_, slice, text::Escapes::terminal);
    text.remove_prefix(slice.size());
  }
}

void Out::format(std::string_view fmt, std::initializer_list<Arg> args) {
  if (good_) {
    format_with(
        fmt, args, [this](std::string_view run) { add(run); },
        [this](std::string_view text) { write(text); },
        [this](std::string_view text) { return shown(text); });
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
  if (good_ && !piece_.empty()) {
    good_ = put_out(piece_);
  }
  piece_.clear();
}

void Out::add(std::string_view text) {
  if (piece_.size() + text.size() > kPiece) {
    flush();
    if (text.size() >= kPiece) {
      // A text as long as a piece goes out as it is, rather than be copied first.
      if (good_) good_ = put_out(text);
      return;
    }
  }
  if (good_) piece_.append(text);
}

std::string_view Out::shown(std::string_view text) {
  if (how_ == Shown::exact) return text;
  shown_.clear();
  text::append_escaped(shown_, text, text::Escapes::terminal);
  return shown_;
}

std::string_view prefix(std::string_view s, std::size_t n) { return s.substr(0, n); }

}  // namespace quorvel::render
