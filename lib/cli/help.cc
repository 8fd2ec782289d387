// Help pages: one layout rendered as plain text or as groff man source.
#include "cli/help.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

#include "cli/commands.h"
#include "cli/pager.h"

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
