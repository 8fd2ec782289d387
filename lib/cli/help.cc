// Help pages: one layout rendered as plain text or as groff man source.
#include "cli/help.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "cli/commands.h"
#include "platform/async/process.h"
#include "platform/async/task.h"

namespace quorvel::commands {
namespace {

// One entry of a list section: a term line and its indented explanation.
struct Item {
  std::string term;
  std::string text;
};
struct Sect {
  std::string title;
  std::vector<std::string> paragraphs;  // plain paragraphs
  std::vector<Item> items;
};

std::string option_term(const Arg& a) {
  std::string term;
  if (a.short_name != 0)
    term = fmt::format("-{}{}, ", a.short_name, a.metavar.empty() ? "" : " " + a.metavar);
  term += "--" + a.name;
  if (!a.metavar.empty()) term += "=" + a.metavar;
  return term;
}

std::vector<Sect> page(const NodePath& path) {
  const Node& node = *path.back();
  std::string name = command_name(path);
  std::string dashed = name;
  for (char& c : dashed) {
    if (c == ' ') c = '-';
  }
  std::vector<Sect> out;
  out.push_back({"NAME", {dashed + " - " + node.doc}, {}});
  out.push_back({"SYNOPSIS", {synopsis(path)}, {}});
  out.push_back({"DESCRIPTION", {node.doc + "."}, {}});
  if (!node.children.empty()) {
    Sect s{"COMMANDS", {}, {}};
    for (const Node& child : node.children) {
      NodePath sub = path;
      sub.push_back(&child);
      std::string syn = synopsis(sub);
      s.items.push_back({syn.substr(name.size() + 1), child.doc});
    }
    out.push_back(std::move(s));
  }
  Sect args{"ARGUMENTS", {}, {}}, opts{"OPTIONS", {}, {}};
  for (const Arg& a : node.args) {
    if (a.kind == Arg::Kind::positional) {
      args.items.push_back({a.metavar + (a.required ? " (required)" : ""), a.doc});
    } else {
      opts.items.push_back({option_term(a), a.doc});
    }
  }
  if (!args.items.empty()) out.push_back(std::move(args));
  if (!opts.items.empty()) out.push_back(std::move(opts));
  out.push_back({"COMMON OPTIONS",
                 {},
                 {{"--help[=FMT] (default=auto)",
                   "Show this help in format FMT. The value FMT must be one of auto, pager, groff "
                   "or plain. With auto, the format is pager on a terminal and plain otherwise."},
                  {"--version", "Show version information."}}});
  out.push_back({"EXIT STATUS",
                 {name + " exits with:"},
                 {{"0", "on success."},
                  {"123", "on indiscriminate errors reported on standard error."},
                  {"124", "on command line parsing errors."},
                  {"125", "on unexpected internal errors (bugs)."}}});
  return out;
}

// groff reads its input as Latin-1 unless a preprocessor says otherwise, so every character
// beyond ASCII goes out as an escape: the dash and the ellipsis of the pages by their groff
// names (the ellipsis as three dots), anything else by its code point.
std::string groff_escape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len > 1 && i + len <= s.size()) {
      char32_t cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      if (cp == U'\u2014') {
        out += "\\(em";
      } else if (cp == U'\u2026') {
        out += "...";
      } else {
        out += fmt::format("\\[u{:04X}]", static_cast<uint32_t>(cp));
      }
      i += len - 1;
    } else if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += static_cast<char>(c);
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

extern "C" void let_the_pager_have_it(int) {}

// While it lives, ^C and ^\ at the terminal are the pager's alone: ending quorvel under the
// pager would give the terminal back to the shell while the pager still reads it. A handler
// that does nothing rather than SIG_IGN, so that the pager, started after, gets the default
// actions (a program started with exec keeps ignored signals ignored).
class PagerOwnsInterrupts {
 public:
  PagerOwnsInterrupts() {
    struct sigaction nothing {};
    nothing.sa_handler = let_the_pager_have_it;
    nothing.sa_flags = SA_RESTART;
    sigemptyset(&nothing.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], nullptr, &old_[i]);
      if (old_[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &nothing, nullptr);
    }
  }
  ~PagerOwnsInterrupts() {
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  PagerOwnsInterrupts(const PagerOwnsInterrupts&) = delete;
  PagerOwnsInterrupts& operator=(const PagerOwnsInterrupts&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGQUIT};
  struct sigaction old_[std::size(kSignals)];
};

// Keeps the controlling terminal's settings while it lives and puts them back when it goes, so
// that a pager ended before it could restore the terminal (without echo, in raw mode) leaves it
// as it was. It touches the terminal only while our group owns it: a quorvel run in the
// background must not be stopped for that.
class TerminalKept {
 public:
  TerminalKept() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::tcgetattr(fd_, &settings_) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TerminalKept() {
    if (fd_ < 0) return;
    if (::tcgetpgrp(fd_) == ::getpgrp()) ::tcsetattr(fd_, TCSADRAIN, &settings_);
    ::close(fd_);
  }
  TerminalKept(const TerminalKept&) = delete;
  TerminalKept& operator=(const TerminalKept&) = delete;

 private:
  int fd_;
  struct termios settings_ {};
};

// Whether `pager` is one simple command of plain words: no quotes, expansions, redirections,
// assignments or separators, so that `exec` in front of it applies to all of it.
bool plain_words(std::string_view pager) {
  return pager.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
             "0123456789-_./,:+@% \t") == std::string_view::npos;
}

// The pager runs under sh, which reads its words. The child we wait for must be the pager
// itself, not a shell that ^C or ^\ can end while the pager still holds the terminal: a plain
// command replaces the shell (exec); anything else runs under a shell that outlives those
// keys, whose trap runs only once the command in the foreground has ended and which its
// commands do not inherit.
async::SpawnOptions pager_options(const std::string& pager) {
  async::SpawnOptions options;
  options.argv = {"/bin/sh", "-c",
                  plain_words(pager) ? "exec " + pager : "trap : INT QUIT\n" + pager};
  options.in = async::Stdio::pipe;
  options.out = async::Stdio::inherit;
  options.err = async::Stdio::inherit;
  // What the pager leaves unread tells whether it took the page before it failed.
  options.observe_stdin = true;
  return options;
}

struct PagerEnd {
  async::ExitStatus status;
  bool took_page;  // read some of it
};

async::Task<PagerEnd> page_through(async::Process& pager, std::string text) {
  // A pager that quits before it has read everything must not keep us waiting on a full pipe.
  auto first = co_await async::race(pager.write_all(std::move(text)), pager.wait());
  pager.close_stdin();
  if (first.index() == 0) co_return PagerEnd{co_await pager.wait(), pager.stdin_consumed() > 0};
  co_return PagerEnd{std::get<1>(first), pager.stdin_consumed() > 0};
}

// Shows `text` through $MANPAGER, $PAGER or less; none when it could not be started.
std::optional<PagerEnd> run_pager(const std::string& pager, const std::string& text) {
  std::fflush(stdout);
  PagerOwnsInterrupts interrupts;
  TerminalKept terminal;  // put back first, while the keys are still the pager's
  Result<async::Process> child = async::Process::spawn(pager_options(pager));
  if (!child) return std::nullopt;
  return async::run(page_through(*child, text));
}

std::string pager_command() {
  const char* pager = std::getenv("MANPAGER");
  if (pager == nullptr || *pager == '\0') pager = std::getenv("PAGER");
  if (pager == nullptr || *pager == '\0') pager = "less";
  return pager;
}

}  // namespace

std::string command_name(const NodePath& path) {
  std::string name;
  for (const Node* n : path) {
    if (!name.empty()) name += ' ';
    name += n->name;
  }
  return name;
}

std::string synopsis(const NodePath& path) {
  const Node& node = *path.back();
  std::string out = command_name(path);
  if (!node.children.empty()) return out + " COMMAND …";
  out += " [OPTION]…";
  for (const Arg& a : node.args) {
    if (a.kind != Arg::Kind::positional) continue;
    out += a.required ? " " + a.metavar : " [" + a.metavar + "]";
  }
  return out;
}

std::string help_plain(const NodePath& path) {
  std::string out;
  for (const Sect& s : page(path)) {
    if (!out.empty()) out += '\n';
    out += s.title + "\n";
    for (const std::string& p : s.paragraphs) out += "       " + p + "\n";
    for (size_t i = 0; i < s.items.size(); ++i) {
      if (i > 0 || !s.paragraphs.empty()) out += '\n';
      out += "       " + s.items[i].term + "\n";
      out += "           " + s.items[i].text + "\n";
    }
  }
  return out;
}

namespace {

// The manual page as groff man source.
std::string help_groff(const NodePath& path) {
  std::string title = command_name(path);
  for (char& c : title) {
    c = c == ' ' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string out = fmt::format(".TH \"{}\" 1 \"\" \"Quorvel {}\" \"Quorvel Manual\"\n",
                                groff_escape(title), version);
  for (const Sect& s : page(path)) {
    out += ".SH \"" + s.title + "\"\n";
    for (const std::string& p : s.paragraphs) out += groff_escape(p) + "\n.PP\n";
    for (const Item& item : s.items) {
      out += ".TP 4\n" + groff_escape(item.term) + "\n" + groff_escape(item.text) + "\n";
    }
  }
  return out;
}

}  // namespace

bool valid_help_format(std::string_view format) {
  return format == "auto" || format == "pager" || format == "groff" || format == "plain";
}

int show_help(const NodePath& path, std::string_view format) {
  if (format == "groff") {
    std::fputs(help_groff(path).c_str(), stdout);
    return 0;
  }
  std::string text = help_plain(path);
  if (format == "pager" || (format == "auto" && isatty(STDOUT_FILENO))) {
    std::string pager = pager_command();
    std::optional<PagerEnd> end = run_pager(pager, text);
    if (end && end->status == async::ExitStatus{async::ExitStatus::Kind::exited, 0}) return 0;
    // A pager that took the page and then failed may have shown part of it: printing the
    // page again would show it twice, and the failure must not pass for success.
    if (end && end->took_page) {
      std::fflush(stdout);
      if (end->status.kind == async::ExitStatus::Kind::exited) {
        std::fprintf(stderr, "quorvel: the pager '%s' exited with status %d\n", pager.c_str(),
                     end->status.code);
      } else {
        std::fprintf(stderr, "quorvel: the pager '%s' was ended by signal %d (%s)\n", pager.c_str(),
                     end->status.code, strsignal(end->status.code));
      }
      return 1;
    }
    // Not shown at all (it could not be started, or failed before reading, as
    // "PAGER=false" does): the page goes out as plain text.
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace quorvel::commands
