// Runner log lines on standard error: "<program>: [LEVEL] message", with named sources
// (whose names are not printed), a minimum level, and colour on the level word only.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>

namespace quorvel::log {

enum class Level { debug, info, warning, error };

// Sets the program name (base name of argv0, or of the running executable when argv0 is
// null or empty), decides colour for standard error and sets the level to info.
void init(const char* argv0);

// Messages below this level are dropped.
void set_level(Level level);

// Whether a stream gets colour: it is a terminal and TERM is set, not empty, not "dumb".
bool colour_allowed(bool is_terminal, const char* term);

// `text` with its control characters written out: LF, CR and tab as \n, \r and \t, other C0
// controls and DEL as \xNN, UTF-8 encoded C1 controls as \uNNNN. Other bytes stay.
std::string escape_controls(std::string_view text);

// One whole log line, line feed included; control characters in the message are escaped.
std::string format_line(std::string_view program, Level level, std::string_view message,
                        bool colour);

// Writes one message as one line on standard error and flushes it at once.
void write(Level level, std::string_view message);

// A named log source. The name is kept for the caller's sake; lines of every source look
// alike.
class Source {
 public:
  explicit constexpr Source(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const {
    write(Level::debug, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const {
    write(Level::info, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) const {
    write(Level::warning, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const {
    write(Level::error, fmt::format(f, std::forward<A>(a)...));
  }

 private:
  std::string_view name_;
};

// The runner's two sources: its main module and job orchestration, and the executor.
inline constexpr Source runner{"runner"};
inline constexpr Source executor{"executor"};

}  // namespace quorvel::log
