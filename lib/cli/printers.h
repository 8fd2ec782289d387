// Text renderings of the forge's answers: each takes the parsed answer of a successful
// request and returns exactly what the command writes on standard output. An answer of a
// shape the printer does not expect comes back whole as pretty JSON, except for `change`,
// which shows its header lines with empty values.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"

namespace quorvel::printers {

// repo list: one line per repository.
std::string repo_list(const json::Value& answer);

// changes: one line per change graph.
std::string graph_list(const json::Value& answer);

// change: header lines, description, then reviews, issues and legacy comments.
std::string change_detail(const json::Value& answer);

// diff: unified-diff text of every file.
std::string diff(const json::Value& answer);

// issues list: one line per issue, or "No <state> issues".
std::string issue_list(const json::Value& answer, std::string_view state);

// issues show: the issue's fields, its body and its replies.
std::string issue_detail(const json::Value& answer);

// merge status: one line per queue entry, or "Merge queue is empty".
std::string queue(const json::Value& answer);

// ci status: one line per CI run, or "No CI runs".
std::string ci_runs(const json::Value& answer);

}  // namespace quorvel::printers
