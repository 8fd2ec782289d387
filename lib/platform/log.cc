#include "platform/log.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/file.h"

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

std::string format_line(std::string_view program, Level level, std::string_view message,
                        bool colour) {
  std::string line;
  line.reserve(program.size() + message.size() + 32);
  line.append(program).append(": [");
  if (colour) line.append(colour_of(level));
  line.append(word(level));
  if (colour) line.append("\x1b[0m");
  line.append("] ").append(message).push_back('\n');
  return line;
}

void write(Level level, std::string_view message) {
  const State& s = state();
  if (level < s.level) return;
  // One write per line, so lines from overlapping tasks and children never interleave.
  // A log line that cannot be written has nowhere else to go.
  (void)file::write_all(STDERR_FILENO, format_line(s.program, level, message, s.colour),
                        "standard error");
}

}  // namespace quorvel::log
