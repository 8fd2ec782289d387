// Help pages: one layout rendered as plain text or as groff man source.
#include "cli/help.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cli/commands.h"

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

std::string groff_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Shows `text` through the pager; false when the pager did not show it: it could not be
// started, or it failed before reading the page (as "PAGER=false" does).
bool run_pager(const std::string& text) {
  const char* pager = std::getenv("MANPAGER");
  if (pager == nullptr || *pager == '\0') pager = std::getenv("PAGER");
  if (pager == nullptr || *pager == '\0') pager = "less";
  std::fflush(stdout);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[0], STDIN_FILENO);
    execl("/bin/sh", "sh", "-c", pager, static_cast<char*>(nullptr));
    _exit(127);
  }
  // We keep the reading end too: what the pager leaves in the pipe tells whether it read the
  // page, and a pager that quits early costs us no SIGPIPE. Our writes therefore wait on the
  // pager, never block: a pager gone with the pipe full must not keep us waiting.
  size_t written = 0;
  int status = -1;
  bool ended = pid < 0;
  fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  while (!ended && written < text.size()) {
    ssize_t n = write(pipe_fds[1], text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    } else if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
    } else {
      pollfd p{pipe_fds[1], POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
  close(pipe_fds[1]);
  while (!ended && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int unread = 0;
  ioctl(pipe_fds[0], FIONREAD, &unread);
  close(pipe_fds[0]);
  bool failed = pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  return !(failed && (unread > 0 || written < text.size()));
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

void show_help(const NodePath& path, std::string_view format) {
  if (format == "groff") {
    std::fputs(help_groff(path).c_str(), stdout);
    return;
  }
  std::string text = help_plain(path);
  bool pager = format == "pager" || (format == "auto" && isatty(STDOUT_FILENO));
  if (pager && run_pager(text)) return;
  std::fputs(text.c_str(), stdout);
}

}  // namespace quorvel::commands
