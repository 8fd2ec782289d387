#include "cli/render.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace quorvel::render {
namespace {

// Hands `n` blanks to `put`.
template <class Put>
void pad(Put& put, std::size_t n) {
  static constexpr std::string_view kBlanks = "                                ";
  for (; n > kBlanks.size(); n -= kBlanks.size()) put(kBlanks);
  if (n > 0) put(kBlanks.substr(0, n));
}

// format(), its text handed to `put` in runs (plain parts of the format, values, padding), so
// that it can be appended to a string or to an Out without a copy of its own.
template <class Put>
void format_with(std::string_view fmt, std::initializer_list<Arg> args, Put put) {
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
    if (arg != nullptr && fmt[i] == 'd' && std::holds_alternative<std::int64_t>(*arg)) {
      auto end = std::to_chars(digits, digits + sizeof digits, std::get<std::int64_t>(*arg)).ptr;
      text = std::string_view(digits, static_cast<std::size_t>(end - digits));
    } else if (arg != nullptr && fmt[i] == 's' && std::holds_alternative<std::string_view>(*arg)) {
      text = std::get<std::string_view>(*arg);
    }
    std::size_t blanks = text.size() < width ? width - text.size() : 0;
    if (!left) pad(put, blanks);
    put(text);
    if (left) pad(put, blanks);
  }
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
  format_with(fmt, args, [&out](std::string_view run) { out.append(run); });
  return out;
}

void write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string pretty(const json::Value& v) { return json::write_pretty(v) + "\n"; }

void write_pretty(const json::Value& v) {
  Out out;
  out.pretty(v);
}

Out::Out() { piece_.reserve(kPiece); }

void Out::write(std::string_view text) {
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

void Out::format(std::string_view fmt, std::initializer_list<Arg> args) {
  if (good_) format_with(fmt, args, [this](std::string_view run) { write(run); });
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

std::string_view prefix(std::string_view s, std::size_t n) { return s.substr(0, n); }

}  // namespace quorvel::render
