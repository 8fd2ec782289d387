// Log lines on standard error: "<program>: [LEVEL] message", with colour on the level word
// only.
#pragma once

#include <fmt/core.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::log {

enum class Level { info, warning, error };

// Sets the program name (base name of argv0, or of the running executable when argv0 is
// null or empty) and decides colour for standard error.
void init(const char* argv0);

// Whether a stream gets colour: it is a terminal and TERM is set, not empty, not "dumb".
bool colour_allowed(bool is_terminal, const char* term);

// How much of a text from outside (a forge's answer, a job's name) a log line shows.
inline constexpr std::size_t kTextLimit = 1024;

// `text` cut at kTextLimit bytes (back to the start of a UTF-8 character), with a note of how
// many bytes were cut; a shorter text stays as it is. A log line carries it so that a forge's
// text cannot make the line, nor the log, as long as it likes.
std::string cut_long(std::string_view text);

// One whole log line, line feed included; the message with its control characters escaped
// (text::Escapes::log).
std::string format_line(std::string_view program, Level level, std::string_view message,
                        bool colour);

// Writes one message as one line on standard error and flushes it at once; the line starts
// with the program name init() set, or with `program` before init() is called.
void write(std::string_view program, Level level, std::string_view message);

// The log of one program, named by the program. Its lines carry the name init() took from
// the command line; until then (as when tests drive the program's parts in-process) they
// carry the name given here.
class Source {
 public:
  explicit constexpr Source(std::string_view program) : program_(program) {}

  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const {
    write(program_, Level::info, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) const {
    write(program_, Level::warning, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const {
    write(program_, Level::error, fmt::format(f, std::forward<A>(a)...));
  }

 private:
  std::string_view program_;
};

}  // namespace quorvel::log
