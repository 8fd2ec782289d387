#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace quorvel::log {
namespace {

struct State {
  std::string program = "runner";
  bool colour = false;
  Level level = Level::info;
};

State& state() {
  static State s;
  return s;
}

std::string_view word(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warning:
      return "WARNING";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::error:
      return "\x1b[0;31m";
    case Level::warning:
      return "\x1b[0;33m";
    default:
      return "\x1b[0;34m";
  }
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
  s.level = Level::info;
}

void set_level(Level level) { state().level = level; }

bool colour_allowed(bool is_terminal, const char* term) {
  return is_terminal && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // C1 controls arrive UTF-8 encoded (C2 80 to C2 9F); some terminals obey them as well.
    bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (c1) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string format_line(std::string_view program, Level level, std::string_view message,
                        bool colour) {
  std::string line;
  line.reserve(program.size() + message.size() + 32);
  line.append(program).append(": [");
  if (colour) line.append(colour_of(level));
  line.append(word(level));
  if (colour) line.append("\x1b[0m");
  // A message is one line, whatever texts from the forge or from git it quotes: no forged
  // line and no terminal control can reach the log through it.
  line.append("] ").append(escape_controls(message)).push_back('\n');
  return line;
}

void write(Level level, std::string_view message) {
  const State& s = state();
  if (level < s.level) return;
  // One write per line, so lines from overlapping tasks and children never interleave.
  std::string line = format_line(s.program, level, message, s.colour);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace quorvel::log
