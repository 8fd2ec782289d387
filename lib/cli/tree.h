// The command tree as data: every node's name, documentation, arguments and action. The
// parser (evaluate.cc) and the help pages (help.cc) are both built from it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::commands {

// One argument of a command: a flag, an option taking a value, or a positional.
struct Arg {
  enum class Kind { flag, option, positional };
  Kind kind;
  std::string name;     // long option name without dashes; for a positional, its metavariable
  char short_name = 0;  // 0 when the option has none
  std::string metavar;  // value placeholder; empty for a flag
  std::string doc;
  bool required = false;  // positionals only
  bool integer = false;   // the value converts to an integer
};

// The parsed values of one command, looked up by argument name.
class Values {
 public:
  virtual ~Values() = default;
  // Whether the flag was given.
  virtual bool flag(const std::string& name) const = 0;
  // The value of an option or positional, or none when it was not given.
  virtual std::optional<std::string> opt(const std::string& name) const = 0;
  // The value as an integer, or none when it was not given.
  virtual std::optional<std::int64_t> integer(const std::string& name) const = 0;
  // The value, or "" when it was not given.
  std::string text(const std::string& name) const { return opt(name).value_or(""); }
};

// A group (with children) or a command (with an action).
struct Node {
  std::string name;
  std::string doc;
  std::vector<Arg> args;                      // in the order the action receives them
  std::vector<Node> children;                 // a group's sub-commands; empty for a command
  std::function<void(const Values&)> action;  // commands only
};

// The whole tree, built once on first use.
const Node& main_cmd();

}  // namespace quorvel::commands
