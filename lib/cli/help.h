// Help pages of the command tree, in plain text or groff, shown directly or through a pager.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/tree.h"

namespace quorvel::commands {

// A node with the nodes above it: path.front() is the top level, path.back() the node.
using NodePath = std::vector<const Node*>;

// "quorvel issues list" for a path.
std::string command_name(const NodePath& path);
// The synopsis line, e.g. "quorvel review [OPTION]… CHANGE_ID STATE".
std::string synopsis(const NodePath& path);
// The manual page as plain text; show_help prints it, and the tests read pages through it.
std::string help_plain(const NodePath& path);
// Whether `format` is one of auto, pager, groff, plain.
bool valid_help_format(std::string_view format);
// Writes the page in `format` on standard output ("auto": the pager on a terminal, plain
// text otherwise; the pager is pager_command()'s, falling back to plain text when it does not
// read the page). Returns the exit status: 1, with a line on standard error, when the pager
// took the page and then failed; else 0. A signal that would end the program while the pager
// runs ends it once the pager has ended (run_pager()).
int show_help(const NodePath& path, std::string_view format);

}  // namespace quorvel::commands
