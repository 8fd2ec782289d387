// The steps the client's actions share: configuration, printing results, jj, prompts.
#include "cli/commands.h"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "cli/render.h"
#include "platform/json.h"
#include "platform/text.h"

namespace quorvel::commands {
namespace {

// Runs `/bin/sh -c command` with our stdin and stderr, returning its whole standard output,
// or none when the shell cannot be started. The whole output is read before waiting, so a
// chatty child can never block on a full pipe while we wait for it.
std::optional<std::string> shell_output(const char* command) {
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* p = popen(command, "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  bool read_failed = std::ferror(p) != 0;
  pclose(p);  // jj's exit status does not matter: a line it printed is still used
  if (read_failed) return std::nullopt;
  return out;
}

std::string read_answer() {
  std::string line;
  int c;
  while ((c = std::getc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
  if (c == EOF && (line.empty() || std::ferror(stdin))) {
    throw std::runtime_error("unexpected end of standard input");
  }
  return line;
}

// The terminal settings to put back when a signal ends the program while echo is off.
termios saved_terminal;

extern "C" void restore_terminal_and_end(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  std::signal(sig, SIG_DFL);
  std::raise(sig);  // delivered with its default action once this handler returns
}

// While it lives, the terminal gets `saved` back however the prompt ends: by returning, by an
// exception, or by a signal that ends the program (the shell would otherwise be left silent).
class EchoGuard {
 public:
  explicit EchoGuard(const termios& saved) {
    saved_terminal = saved;
    struct sigaction restore {};
    restore.sa_handler = restore_terminal_and_end;
    sigemptyset(&restore.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], nullptr, &old_[i]);
      if (old_[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &restore, nullptr);
    }
  }
  ~EchoGuard() {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction old_[std::size(kSignals)];
};

// The last two parts joined with "/", or none for fewer than two.
std::optional<std::string> last_two(const std::vector<std::string_view>& parts) {
  if (parts.size() < 2) return std::nullopt;
  return fmt::format("{}/{}", parts[parts.size() - 2], parts.back());
}

}  // namespace

void fail_exit(std::string_view message, std::FILE* stream, int status) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stream);
  throw Exit{status};
}

config::Config require_config() {
  auto config = config::load();
  if (!config) fail_exit("Error: Not configured. Run 'quorvel auth setup' first.\n");
  if (!config::valid_base_url(config->url)) {
    fail_exit(fmt::format(
        "Error: The forge URL {} cannot hold a query or fragment ('?' or '#'). Run 'quorvel auth "
        "setup' to change it.\n",
        config->url));
  }
  return *config;
}

void handle_result(bool json, const Result<json::Value, HttpError>& result) {
  if (!result)
    fail_exit(fmt::format("Error {}: {}\n", result.error().status, result.error().message));
  const json::Value& v = *result;
  if (!json && v.is_object()) {
    const json::Value* message = v.find("message");
    if (message != nullptr && message->is_string()) {
      std::fwrite(message->as_string().data(), 1, message->as_string().size(), stdout);
      std::fputc('\n', stdout);
      return;
    }
  }
  render::write_pretty(v);
}

std::optional<std::string> detect_change_id() {
  auto out = shell_output("jj log --no-graph -T 'change_id' -r @ 2>/dev/null");
  if (!out || out->empty()) return std::nullopt;
  std::string_view first = std::string_view(*out).substr(0, out->find('\n'));
  std::string_view id = text::trim(first);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> detect_repo() {
  auto out = shell_output("jj git remote list 2>/dev/null");
  if (!out) return std::nullopt;
  for (std::string_view line : text::split(*out, '\n')) {
    if (auto repo = parse_remote_line(line)) return repo;
  }
  return std::nullopt;
}

std::optional<std::string> parse_remote_line(std::string_view line) {
  std::string_view t = text::trim(line);
  size_t blank = t.find(' ');
  if (blank == std::string_view::npos || t.find(' ', blank + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view url = t.substr(blank + 1);
  constexpr std::string_view kScheme = "quorvel://";
  if (url.size() <= kScheme.size() || url.substr(0, kScheme.size()) != kScheme) {
    return std::nullopt;
  }
  return last_two(text::split(url.substr(kScheme.size()), '/'));
}

std::string resolve_repo(const std::optional<std::string>& repo) {
  if (repo) return *repo;
  if (auto detected = detect_repo()) return *detected;
  fail_exit("Error: Cannot detect repo. Use --repo NS/REPO\n");
}

std::string prompt(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return read_answer();
}

std::optional<std::string> prompt_opt(std::string_view text) {
  std::string answer = prompt(text);
  if (answer.empty()) return std::nullopt;
  return answer;
}

std::string prompt_secret(std::string_view text) {
  termios saved;
  if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &saved) != 0) return prompt(text);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the newline the user types is still shown
  EchoGuard guard(saved);
  // Echo goes off before the prompt shows, so a secret typed as soon as it appears stays
  // hidden; TCSANOW, not TCSAFLUSH, so answers typed or pasted ahead are not thrown away.
  tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  return prompt(text);
}

}  // namespace quorvel::commands
