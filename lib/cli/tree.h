// The command tree as data: every node's name, documentation, arguments, action and what
// `describe` says of it. The parser (evaluate.cc), the help pages (help.cc) and the listing
// and manifest of `describe` (describe.cc) are all built from it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// A command's line in the text listing of `describe`: its words, then `usage`, then `summary`.
// These short texts are worded apart from the help texts, and tools read them as they stand.
struct Listing {
  std::string_view usage;  // what follows the command's words ("ID TAG"); may be empty
  std::string_view summary;
};

// A parameter of a command as the manifest offers it to tools (always a string).
struct ToolParam {
  std::string_view name;
  bool required = false;
  std::string_view doc;
};

// A command's entry in the manifest of `describe --json`; its name is the command's words.
struct ToolEntry {
  std::string_view summary;
  std::vector<ToolParam> params;  // only those tools are meant to set
  std::string_view returns;       // the forge record the answer holds, "[]" for a list
};

// What `describe` says of a command; a command without a listing or entry is left out there.
struct Described {
  std::optional<Listing> listing;
  std::optional<ToolEntry> tool = {};
};

// A group (with children) or a command (with an action).
struct Node {
  std::string name;
  std::string doc;
  std::vector<Arg> args;                      // in the order the action receives them
  std::vector<Node> children;                 // a group's sub-commands; empty for a command
  std::function<void(const Values&)> action;  // commands only
  // What `describe` says of a command; none for a group. A function, so that only `describe`
  // pays for building it, not every start of the program.
  Described (*described)() = nullptr;
  // Where `describe` puts the node among its siblings, lowest first; equal places keep the
  // tree's order. The top level is listed in an order of its own, not the help pages' order.
  int describe_place = 0;
};

// The whole tree, built once on first use.
const Node& main_cmd();

}  // namespace quorvel::commands
