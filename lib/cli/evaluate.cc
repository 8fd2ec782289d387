// Evaluation of the command tree: the command line read against the tree, --help and
// --version on every page, the command-line diagnostics, and the exit statuses (0, 1 via
// Exit or an output that could not be written, 124, 125).
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/tree.h"
#include "platform/file.h"
#include "platform/text.h"

namespace quorvel::commands {
namespace {

constexpr int kStatusCli = 124;
constexpr int kStatusInternal = 125;

// What one command line asks for: the node it names and the values given to its arguments,
// or help, or the version, or nothing but a diagnostic.
struct Reading {
  NodePath path;
  std::map<std::string, std::string, std::less<>> values;  // options and positionals, by name
  std::set<std::string, std::less<>> flags;
  std::optional<std::string> help;  // the page's format
  bool version = false;
  std::string error;  // a malformed line's diagnostic
};

class ReadValues : public Values {
 public:
  explicit ReadValues(const Reading& r) : r_(r) {}
  bool flag(const std::string& name) const override { return r_.flags.contains(name); }
  std::optional<std::string> opt(const std::string& name) const override {
    auto it = r_.values.find(name);
    if (it == r_.values.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::int64_t> integer(const std::string& name) const override;

 private:
  const Reading& r_;
};

std::optional<std::int64_t> ReadValues::integer(const std::string& name) const {
  auto value = opt(name);
  if (!value) return std::nullopt;
  return text::to_int(*value);
}

const Arg* long_option(const Node& node, std::string_view name) {
  for (const Arg& a : node.args) {
    if (a.kind != Arg::Kind::positional && a.name == name) return &a;
  }
  return nullptr;
}

const Arg* short_option(const Node& node, char letter) {
  for (const Arg& a : node.args) {
    if (a.kind != Arg::Kind::positional && a.short_name == letter) return &a;
  }
  return nullptr;
}

const Arg* nth_positional(const Node& node, size_t n) {
  for (const Arg& a : node.args) {
    if (a.kind == Arg::Kind::positional && n-- == 0) return &a;
  }
  return nullptr;
}

// Words that start with "-" are options; "-" alone and negative numbers are not.
bool looks_like_option(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
}

std::string_view long_name(std::string_view word) {
  std::string_view name = word.substr(2);
  return name.substr(0, name.find('='));
}

// Whether `word` is read as syntax at `node` and so never taken as the previous option's
// value: one of the node's own options (--help and --version included), or "--".
bool is_own_option(const Node& node, std::string_view word) {
  if (word == "--") return true;
  if (!looks_like_option(word)) return false;
  if (word[1] != '-') return short_option(node, word[1]) != nullptr;
  std::string_view name = long_name(word);
  return name == "help" || name == "version" || long_option(node, name) != nullptr;
}

std::string quoted_list(const std::vector<Node>& children) {
  std::string out;
  for (size_t i = 0; i < children.size(); ++i) {
    if (i > 0) out += i + 1 == children.size() ? " or " : ", ";
    out += "'" + children[i].name + "'";
  }
  return out;
}

// Reads the words left to right, descending the tree at each command name. A fault in the
// form of one word (a flag given a value, an option without its value) ends the reading at
// that word, as --help and --version do; the first of the other faults is reported once the
// whole line has been read, so a --help further on still shows its page.
Reading read_words(const Node& root, const std::vector<std::string_view>& words) {
  Reading r;
  r.path = {&root};
  std::string later;
  auto defer = [&later](std::string message) {
    if (later.empty()) later = std::move(message);
  };
  size_t positionals = 0;
  bool options_ended = false;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    const Node& node = *r.path.back();
    if (!options_ended && word == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended || !looks_like_option(word)) {
      if (!node.children.empty()) {
        const Node* child = nullptr;
        for (const Node& c : node.children) {
          if (c.name == word) child = &c;
        }
        if (child == nullptr) {
          defer(fmt::format("unknown command '{}', must be one of {}", word,
                            quoted_list(node.children)));
        } else {
          r.path.push_back(child);
        }
      } else if (const Arg* a = nth_positional(node, positionals++)) {
        r.values[a->name] = std::string(word);
      } else {
        defer(fmt::format("too many arguments, don't know what to do with '{}'", word));
      }
      continue;
    }

    const Arg* arg = nullptr;
    std::optional<std::string_view> attached;
    if (word[1] == '-') {
      std::string_view name = long_name(word);
      if (size_t eq = word.find('='); eq != std::string_view::npos) attached = word.substr(eq + 1);
      if (name == "help") {
        std::string format(attached.value_or("auto"));
        if (!valid_help_format(format)) {
          r.error = fmt::format(
              "option '--help': invalid value '{}', expected one of 'auto', 'pager', 'groff' or "
              "'plain'",
              format);
        } else {
          r.help = std::move(format);
        }
        return r;
      }
      if (name == "version") {
        if (attached) {
          r.error = "option '--version' cannot take a value";
        } else {
          r.version = true;
        }
        return r;
      }
      arg = long_option(node, name);
      if (arg == nullptr) {
        defer(fmt::format("unknown option '{}'", word));
        continue;
      }
    } else {
      arg = short_option(node, word[1]);
      if (arg == nullptr) {
        defer(fmt::format("unknown option '{}'", word));
        continue;
      }
      if (word.size() > 2) attached = word.substr(2);
    }

    if (arg->kind == Arg::Kind::flag) {
      if (attached) {
        r.error = fmt::format("option '--{}' cannot take a value", arg->name);
        return r;
      }
      if (!r.flags.insert(arg->name).second) {
        defer(fmt::format("option '--{}' cannot be repeated", arg->name));
      }
      continue;
    }
    std::string value;
    if (attached) {
      value = *attached;
    } else if (i + 1 < words.size() && !is_own_option(node, words[i + 1])) {
      value = words[++i];
    } else {
      r.error = fmt::format("option '--{}' needs an argument", arg->name);
      return r;
    }
    if (!r.values.emplace(arg->name, std::move(value)).second) {
      defer(fmt::format("option '--{}' cannot be repeated", arg->name));
    }
  }

  const Node& node = *r.path.back();
  if (!later.empty()) {
    r.error = std::move(later);
  } else if (!node.children.empty()) {
    r.error = fmt::format("required COMMAND name is missing, must be one of {}",
                          quoted_list(node.children));
  } else {
    for (const Arg& a : node.args) {
      if (a.kind == Arg::Kind::positional && a.required && !r.values.contains(a.name)) {
        r.error = fmt::format("required argument {} is missing", a.metavar);
        break;
      }
      if (a.integer && r.values.contains(a.name) && !text::to_int(r.values.at(a.name))) {
        r.error = fmt::format("option '--{}': invalid value '{}', expected an integer", a.name,
                              r.values.at(a.name));
        break;
      }
    }
  }
  return r;
}

int usage_error(const NodePath& path, const std::string& message) {
  std::string name = command_name(path);
  std::fprintf(stderr, "quorvel: %s\nUsage: %s\nTry '%s --help' for more information.\n",
               message.c_str(), synopsis(path).c_str(), name.c_str());
  return kStatusCli;
}

int run_action(const Reading& r) {
  try {
    r.path.back()->action(ReadValues(r));
  } catch (const Exit& e) {
    std::fflush(stdout);
    std::fflush(stderr);
    return e.status;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    // The reason may quote an answer (a header it could not read): shown, never obeyed.
    std::string report = "quorvel: internal error, uncaught exception:\n";
    text::append_escaped(report, e.what(), text::Escapes::terminal);
    report += '\n';
    std::fputs(report.c_str(), stderr);
    return kStatusInternal;
  } catch (...) {
    std::fflush(stdout);
    std::fputs("quorvel: internal error, uncaught exception:\nunknown exception\n", stderr);
    return kStatusInternal;
  }
  return 0;
}

// Why the first write to standard output failed; stdio keeps only that one did.
int output_error = 0;

ssize_t write_output(void*, const char* data, size_t size) {
  int err = file::write_whole(STDOUT_FILENO, {data, size});
  if (err == 0) return static_cast<ssize_t>(size);
  if (output_error == 0) output_error = err;
  return -1;
}

ssize_t write_errors(void*, const char* data, size_t size) {
  return file::write_whole(STDERR_FILENO, {data, size}) == 0 ? static_cast<ssize_t>(size) : -1;
}

// Standard output as before (line-buffered on a terminal, else fully buffered), with the
// reason of a failed write kept, and standard error unbuffered as before. Both are written
// whole even when a parent left them in non-blocking mode: stdio's own writer would give up
// at the first EAGAIN of a reader that is behind, and the rest would be lost.
void write_streams_whole() {
  FILE* out = fopencookie(nullptr, "w", {nullptr, write_output, nullptr, nullptr});
  if (out != nullptr) {
    setvbuf(out, nullptr, isatty(STDOUT_FILENO) != 0 ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = out;
  }
  FILE* err = fopencookie(nullptr, "w", {nullptr, write_errors, nullptr, nullptr});
  if (err != nullptr) {
    setvbuf(err, nullptr, _IONBF, 0);
    stderr = err;
  }
}

// Output that could not be written makes the run a failure, except on a pipe whose reader has
// gone: then the program ends quietly by SIGPIPE, as command-line tools do.
int finish_output(int status) {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  if (output_error == EPIPE) {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    return status != 0 ? status : 1;  // only when SIGPIPE is blocked
  }
  std::fprintf(stderr, "quorvel: cannot write output: %s\n",
               output_error != 0 ? std::strerror(output_error) : "write error");
  return status != 0 ? status : 1;
}

}  // namespace

int evaluate(int argc, const char* const* argv) {
  // Before anything is opened (the event loop's descriptor, a socket, a pipe): each takes the
  // lowest free number, and one that took a closed stream's would get what was meant for it.
  // Using the stream still fails as it did while closed, here and in the programs we start.
  file::fill_standard_descriptors(file::StandIn::failing);
  write_streams_whole();
  std::vector<std::string_view> words(argv + 1, argv + argc);
  Reading r = read_words(main_cmd(), words);
  int status = 0;
  if (!r.error.empty()) {
    status = usage_error(r.path, r.error);
  } else if (r.help) {
    status = show_help(r.path, *r.help);
  } else if (r.version) {
    std::printf("%s\n", version);
  } else {
    status = run_action(r);
  }
  return finish_output(status);
}

}  // namespace quorvel::commands
