// The steps the client's actions share: configuration, printing results, jj, prompts.
#include "cli/commands.h"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "cli/render.h"
#include "platform/async/process.h"
#include "platform/async/task.h"
#include "platform/json.h"
#include "platform/text.h"

namespace quorvel::commands {
namespace {

async::SpawnOptions shell_options(const char* command) {
  async::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", command};
  options.in = async::Stdio::inherit;
  options.out = async::Stdio::pipe;
  options.err = async::Stdio::inherit;
  return options;
}

async::Task<std::string> output_of(async::Process& child) {
  // The whole output is read before waiting, so a chatty child never blocks on a full pipe.
  std::string out = co_await child.read_all(async::Stream::out);
  co_await child.wait();  // jj's exit status does not matter: a line it printed is still used
  co_return out;
}

// Runs `/bin/sh -c command` with our stdin and stderr, returning its whole standard output,
// or none when the shell cannot be started.
std::optional<std::string> shell_output(const char* command) {
  std::fflush(stdout);
  std::fflush(stderr);
  Result<async::Process> child = async::Process::spawn(shell_options(command));
  if (!child) return std::nullopt;
  return async::run(output_of(*child));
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

// The terminal's own settings, and the prompt's (echo off). Read by the signal handlers below.
termios saved_terminal;
termios quiet_terminal;
// Set while the terminal may hold the prompt's settings, so that only then are the terminal's
// own put back: never over the settings of a shell that has the terminal meanwhile.
volatile sig_atomic_t echo_is_off = 0;

// Whether our process group has the terminal. A background job changing the terminal's
// settings would stop (or, with SIGTTOU blocked in a handler, change the shell's). A terminal
// that is not our controlling one has no foreground for us: it is always ours to set.
bool in_foreground() {
  pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground < 0 || foreground == getpgrp();
}

void give_terminal_back() {
  if (echo_is_off != 0 && in_foreground()) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  echo_is_off = 0;
}

void take_terminal_quiet() {
  if (!in_foreground()) return;  // a background job: it stops at its next read, see below
  echo_is_off = 1;               // first: a signal in between puts back what is there already
  tcsetattr(STDIN_FILENO, TCSANOW, &quiet_terminal);
}

void set_action(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;  // the read of the answer goes on after a stop
  sigfillset(&action.sa_mask);   // one handler at a time
  sigaction(sig, &action, nullptr);
}

extern "C" void restore_terminal_and_end(int sig) {
  give_terminal_back();
  set_action(sig, SIG_DFL);
  raise(sig);  // delivered with its default action once this handler returns
}

// ^Z (or a background read or write) while echo is off: the shell gets its terminal as it
// was, the program stops as the signal would stop it, and once continued it hides the answer
// again (bash hands a continued job the terminal with echo on).
extern "C" void restore_terminal_and_stop(int sig) {
  int saved_errno = errno;
  give_terminal_back();
  set_action(sig, SIG_DFL);
  raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  // Delivered here and now: we stop inside this call. (An orphaned process group is not
  // stopped; its signal is dropped and we go straight on.)
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  set_action(sig, restore_terminal_and_stop);
  take_terminal_quiet();
  errno = saved_errno;
}

// Continued after a stop that no handler saw (SIGSTOP): the shell may have given the terminal
// its own settings back.
extern "C" void quiet_again(int) {
  int saved_errno = errno;
  take_terminal_quiet();
  errno = saved_errno;
}

// While it lives, the terminal has echo off whenever the program runs in the foreground, and
// gets its own settings back however the prompt ends: by returning, by an exception, by a
// signal that ends the program (the shell would otherwise be left silent), and while the
// program is stopped.
class EchoGuard {
 public:
  EchoGuard(const termios& saved, const termios& quiet) {
    saved_terminal = saved;
    quiet_terminal = quiet;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i].sig, nullptr, &old_[i]);
      // A signal ignored by whoever started us stays ignored; SIGCONT continues us anyway.
      if (old_[i].sa_handler != SIG_IGN || kSignals[i].sig == SIGCONT) {
        set_action(kSignals[i].sig, kSignals[i].handler);
      }
    }
    // Echo goes off before the prompt shows, so a secret typed as soon as it appears stays
    // hidden; TCSANOW, not TCSAFLUSH, so answers typed or pasted ahead are not thrown away.
    // In the background this stops the program (SIGTTOU) until it is in the foreground.
    echo_is_off = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet_terminal);
  }
  ~EchoGuard() {
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i].sig, &old_[i], nullptr);
    give_terminal_back();
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }
  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;

 private:
  struct Handled {
    int sig;
    void (*handler)(int);
  };
  static constexpr Handled kSignals[] = {
      {SIGINT, restore_terminal_and_end},   {SIGTERM, restore_terminal_and_end},
      {SIGHUP, restore_terminal_and_end},   {SIGQUIT, restore_terminal_and_end},
      {SIGTSTP, restore_terminal_and_stop}, {SIGTTIN, restore_terminal_and_stop},
      {SIGTTOU, restore_terminal_and_stop}, {SIGCONT, quiet_again}};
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
  if (!result) {
    fail_exit(fmt::format("Error {}: {}\n", result.error().status,
                          render::visible(result.error().message)));
  }
  const json::Value& v = *result;
  if (!json && v.is_object()) {
    const json::Value* message = v.find("message");
    if (message != nullptr && message->is_string()) {
      render::Out out;
      out.write(message->as_string());
      out.write("\n");
      return;
    }
  }
  render::write_pretty(v, json ? render::Shown::exact : render::Shown::visible);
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
  EchoGuard guard(saved, quiet);
  return prompt(text);
}

}  // namespace quorvel::commands
