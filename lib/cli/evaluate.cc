// Evaluation of the command tree with CLI11: parsing, --help/--version on every page, the
// command-line diagnostics, and the exit statuses (0, 1 via Exit, 124, 125).
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <map>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/tree.h"

namespace quorvel::commands {
namespace {

constexpr int kStatusCli = 124;
constexpr int kStatusInternal = 125;

struct HelpRequested {
  NodePath path;
  std::string format;
};
struct VersionRequested {};
// A command-line error found outside CLI11, with the node it concerns.
struct UsageError {
  NodePath path;
  std::string message;
};

// A flag carries this as its implied value, and CLI11 refuses any other explicit value
// (disable_flag_override), so "--json=true" is rejected like every other flag with a value.
constexpr const char* kFlagMark = "\x01";

struct Bound {
  const Node* node;
  NodePath path;
  CLI::App* app;
  std::map<std::string, CLI::Option*> options;
};

class Builder {
 public:
  std::vector<Bound> bound;

  void add(CLI::App* app, const NodePath& path) {
    const Node& node = *path.back();
    app->set_help_flag();
    app->add_flag("--help{auto}")
        ->description("Show this help")
        ->trigger_on_parse()
        ->each([path](const std::string& format) {
          throw HelpRequested{path, format};
        });
    app->add_flag("--version")
        ->description("Show version information")
        ->trigger_on_parse()
        ->each([](const std::string&) { throw VersionRequested{}; });
    Bound b{&node, path, app, {}};
    for (const Arg& a : node.args) {
      CLI::Option* opt = nullptr;
      if (a.kind == Arg::Kind::flag) {
        opt = app->add_flag(fmt::format("--{}{{{}}}", a.name, kFlagMark))
                  ->description(a.doc)
                  ->disable_flag_override();
      } else if (a.kind == Arg::Kind::option) {
        std::string names = "--" + a.name;
        if (a.short_name != 0) names = fmt::format("-{},{}", a.short_name, names);
        opt = app->add_option(names, a.doc)->type_size(1)->expected(1);
      } else {
        opt = app->add_option(a.name, a.doc)->type_size(1)->expected(1);
        if (a.required) opt->required();
      }
      opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
      b.options[a.name] = opt;
    }
    if (!node.children.empty()) app->require_subcommand(1);
    bound.push_back(std::move(b));
    for (const Node& child : node.children) {
      NodePath sub = path;
      sub.push_back(&child);
      add(app->add_subcommand(child.name, child.doc), sub);
    }
  }

  const Bound* deepest(const CLI::App* root) const {
    const CLI::App* app = root;
    while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
    for (const Bound& b : bound) {
      if (b.app == app) return &b;
    }
    return nullptr;
  }
};

class ParsedValues : public Values {
 public:
  explicit ParsedValues(const Bound& b) : b_(b) {}

  bool flag(const std::string& name) const override { return find(name)->count() > 0; }
  std::optional<std::string> opt(const std::string& name) const override {
    const CLI::Option* o = find(name);
    if (o->count() == 0 || o->results().empty()) return std::nullopt;
    return o->results().front();
  }
  std::optional<std::int64_t> integer(const std::string& name) const override {
    auto text = opt(name);
    if (!text) return std::nullopt;
    return to_int(*text);
  }

  static std::optional<std::int64_t> to_int(std::string_view text) {
    std::int64_t v = 0;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
  }

 private:
  const CLI::Option* find(const std::string& name) const { return b_.options.at(name); }
  const Bound& b_;
};

std::string quoted_list(const std::vector<Node>& children) {
  std::string out;
  for (size_t i = 0; i < children.size(); ++i) {
    if (i > 0) out += i + 1 == children.size() ? " or " : ", ";
    out += "'" + children[i].name + "'";
  }
  return out;
}

int usage_error(const NodePath& path, const std::string& message) {
  std::string name = command_name(path);
  std::fprintf(stderr, "quorvel: %s\nUsage: %s\nTry '%s --help' for more information.\n",
               message.c_str(), synopsis(path).c_str(), name.c_str());
  return kStatusCli;
}

std::string describe_parse_error(const Bound& at, const CLI::ParseError& e) {
  const Node& node = *at.node;
  std::vector<std::string> extra = at.app->remaining();  // words left where parsing stopped
  if (!extra.empty()) {
    const std::string& word = extra.front();
    if (word.size() > 1 && word[0] == '-') return fmt::format("unknown option '{}'", word);
    if (!node.children.empty()) {
      return fmt::format("unknown command '{}', must be one of {}", word,
                         quoted_list(node.children));
    }
    return fmt::format("too many arguments, don't know what to do with '{}'", word);
  }
  if (!node.children.empty() && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
      at.app->get_subcommands().empty()) {
    return fmt::format("required COMMAND name is missing, must be one of {}",
                       quoted_list(node.children));
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    for (const Arg& a : node.args) {
      if (a.required && at.options.at(a.name)->count() == 0) {
        return fmt::format("required argument {} is missing", a.metavar);
      }
    }
  }
  std::string what = e.what();
  if (what.find("flag override") != std::string::npos) {
    for (const Arg& a : node.args) {
      if (a.kind == Arg::Kind::flag && what.find(a.name) != std::string::npos) {
        return fmt::format("option '--{}' cannot take a value", a.name);
      }
    }
  }
  if (what.find("At Most 1 required but received") != std::string::npos) {
    return fmt::format("option '{}' cannot be repeated", what.substr(0, what.find(':')));
  }
  if (what.find("required") != std::string::npos && what.find("missing") != std::string::npos) {
    return fmt::format("option '{}' needs an argument", what.substr(0, what.find(':')));
  }
  return what;
}

int run_action(const Bound& b) {
  const Node& node = *b.node;
  ParsedValues values(b);
  for (const Arg& a : node.args) {
    if (!a.integer) continue;
    auto text = values.opt(a.name);
    if (text && !ParsedValues::to_int(*text)) {
      return usage_error(
          b.path,
          fmt::format("option '--{}': invalid value '{}', expected an integer", a.name, *text));
    }
  }
  try {
    node.action(values);
  } catch (const Exit& e) {
    std::fflush(stdout);
    std::fflush(stderr);
    return e.status;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "quorvel: internal error, uncaught exception:\n%s\n", e.what());
    return kStatusInternal;
  } catch (...) {
    std::fflush(stdout);
    std::fputs("quorvel: internal error, uncaught exception:\nunknown exception\n", stderr);
    return kStatusInternal;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int evaluate(int argc, const char* const* argv) {
  const Node& root = main_cmd();
  CLI::App app(root.doc, root.name);
  Builder builder;
  builder.add(&app, {&root});
  // CLI11 reads "--name=" as a missing value and would take the next word instead; an empty
  // text is a valid value, so hand it over as a separate empty word.
  std::vector<std::string> args;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    if (w == "--") options_end = true;
    if (!options_end && w.size() > 3 && w.starts_with("--") && w.find('=') == w.size() - 1) {
      w.pop_back();
      args.push_back(std::move(w));
      args.emplace_back();
    } else {
      args.push_back(std::move(w));
    }
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes its words from the back
  try {
    app.parse(std::move(args));
  } catch (const HelpRequested& h) {
    if (!valid_help_format(h.format)) {
      return usage_error(h.path, fmt::format("option '--help': invalid value '{}', expected one "
                                             "of 'auto', 'pager', 'groff' or 'plain'",
                                             h.format));
    }
    show_help(h.path, h.format);
    std::fflush(stdout);
    return 0;
  } catch (const VersionRequested&) {
    std::printf("%s\n", version);
    std::fflush(stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    const Bound* at = builder.deepest(&app);
    return usage_error(at->path, describe_parse_error(*at, e));
  }
  return run_action(*builder.deepest(&app));
}

}  // namespace quorvel::commands
