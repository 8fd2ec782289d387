#include "platform/log.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/file.h"
#include "platform/text.h"

namespace quorvel::log {
namespace {

struct State {
  std::string program;  // empty until init()
  bool colour = false;
};

State& state() {
  static State s;
  return s;
}

// The level's word and its colour.
struct Look {
  std::string_view word, colour;
};

Look look(Level level) {
  switch (level) {
    case Level::warning:
      return {"WARNING", "\x1b[0;33m"};
    case Level::error:
      return {"ERROR", "\x1b[0;31m"};
    case Level::info:
      break;
  }
  return {"INFO", "\x1b[0;34m"};
}

std::string base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

void init(const char* argv0) {
  State& s = state();
  if (argv0 != nullptr && *argv0 != '\0') {
    s.program = base_name(argv0);
  } else {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) s.program = base_name(exe.string());
  }
  s.colour = colour_allowed(::isatty(STDERR_FILENO) == 1, std::getenv("TERM"));
}

bool colour_allowed(bool is_terminal, const char* term) {
  return is_terminal && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

std::string cut_long(std::string_view text) {
  if (text.size() <= kTextLimit) return std::string(text);
  std::size_t kept = kTextLimit;
  // A byte 10xxxxxx continues a character: the cut goes before that character's first byte.
  while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xc0) == 0x80) --kept;
  return fmt::format("{}[... {} bytes cut]", text.substr(0, kept), text.size() - kept);
}

std::string format_line(std::string_view program, Level level, std::string_view message,
                        bool colour) {
  std::string line;
  line.reserve(program.size() + message.size() + 32);
  line.append(program).append(": [");
  const Look l = look(level);
  if (colour) line.append(l.colour);
  line.append(l.word);
  if (colour) line.append("\x1b[0m");
  // A message is one line, whatever texts from the forge or from git it quotes: no forged
  // line and no terminal control can reach the log through it.
  line.append("] ");
  text::append_escaped(line, message, text::Escapes::log);
  line.push_back('\n');
  return line;
}

void write(std::string_view program, Level level, std::string_view message) {
  const State& s = state();
  if (!s.program.empty()) program = s.program;
  // One write per line, so lines from overlapping tasks and children never interleave.
  // A log line that cannot be written has nowhere else to go.
  (void)file::write_all(STDERR_FILENO, format_line(program, level, message, s.colour),
                        "standard error");
}

}  // namespace quorvel::log
