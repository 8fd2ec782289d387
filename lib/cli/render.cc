#include "cli/render.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace quorvel::render {
namespace {

void pad_to(std::string& out, std::size_t written, std::size_t width) {
  if (written < width) out.append(width - written, ' ');
}

}  // namespace

std::string_view str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string_view();
}

std::int64_t int_(const json::Value& v, std::string_view key) {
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
  // A listing formats one line per element of a big answer: plain runs of the format and the
  // values are appended whole, with room for them made once.
  std::size_t room = fmt.size();
  for (const Arg& arg : args) {
    if (const auto* text = std::get_if<std::string_view>(&arg)) room += text->size();
  }
  std::string out;
  out.reserve(room + 8 * args.size());
  const Arg* next = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      std::size_t end = std::min(fmt.find('%', i), fmt.size());
      out.append(fmt.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (++i >= fmt.size()) break;
    if (fmt[i] == '%') {
      out += '%';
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
    if (!left) pad_to(out, text.size(), width);
    out += text;
    if (left) pad_to(out, text.size(), width);
  }
  return out;
}

void write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string pretty(const json::Value& v) { return json::write_pretty(v) + "\n"; }

void write_pretty(const json::Value& v) {
  json::write_pretty(v, [](std::string_view piece) {
    write(piece);
    return true;
  });
  write("\n");
}

std::string_view prefix(std::string_view s, std::size_t n) { return s.substr(0, n); }

}  // namespace quorvel::render
