// The command tree of `quorvel` and the steps its actions share: loading the configuration,
// printing an API result, finding the jj change and forge repository, prompting.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "cli/api_client.h"
#include "cli/config.h"

namespace quorvel::commands {

// The program's version, shown by --version and in the manifest.
inline constexpr const char* version = "0.1.0-dev";

// Thrown by fail_exit to end the program with `status` (1 for the client's own errors);
// the entry point flushes standard output and standard error, then exits with it.
// Deliberately not a std::exception, so that no catch-all for errors swallows it.
struct Exit {
  int status;
};

// The client's one failure path: flushes standard output, writes `message` (with its own line
// feed) on `stream` and ends the program with `status` by throwing Exit.
[[noreturn]] void fail_exit(std::string_view message, std::FILE* stream = stderr, int status = 1);

// Evaluates the command tree against a command line and runs the selected action; returns
// the exit status (0, 1 from Exit, 124 for a malformed command line, 125 for a failure that
// escaped the action).
int evaluate(int argc, const char* const* argv);

// The default server's settings; prints "Error: Not configured..." and throws Exit{1} when
// there are none, and likewise an error when their URL holds a query or fragment.
config::Config require_config();

// Prints an API result: the error ("Error %d: %s") on stderr with Exit{1}, else pretty JSON
// with `json`, else the answer's "message" text when it has one, else pretty JSON. Everything
// but the JSON of `json` shows the answer's control characters in a visible form.
void handle_result(bool json, const Result<json::Value, HttpError>& result);

// The current jj change id ("jj log ... -r @"), or none; never fails, prints nothing.
std::optional<std::string> detect_change_id();
// NS/REPO of the first jj remote with a quorvel:// URL, or none; never fails, prints nothing.
// resolve_repo is its caller; it is public so that it is tested against a fake jj.
std::optional<std::string> detect_repo();
// NS/REPO of one "NAME URL" line of `jj git remote list`, or none. detect_repo is its caller;
// it is public so that its table of lines is tested without jj.
std::optional<std::string> parse_remote_line(std::string_view line);
// `repo` unchanged when given, else detect_repo(); prints "Error: Cannot detect repo..." and
// throws Exit{1} when neither gives one.
std::string resolve_repo(const std::optional<std::string>& repo);

// Writes `text` on stdout (flushed) and returns one line of stdin without its line feed;
// throws std::runtime_error at end of input.
std::string prompt(std::string_view text);
// prompt(), with an empty answer as none.
std::optional<std::string> prompt_opt(std::string_view text);
// prompt() that does not echo the answer when stdin is a terminal (for secrets). The terminal
// gets its own settings back whenever the program ends or stops meanwhile (^Z), and echo goes
// off again when it is continued in the foreground.
std::string prompt_secret(std::string_view text);

}  // namespace quorvel::commands
