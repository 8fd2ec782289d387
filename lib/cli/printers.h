// Text renderings of the forge's answers: each takes the parsed answer of a successful
// request and writes exactly what the command shows to `out`, in pieces as it goes. An answer
// of a shape the printer does not expect is shown whole as pretty JSON, except for `change`,
// which shows its header lines with empty values.
#pragma once

#include <string_view>

#include "cli/render.h"
#include "platform/json.h"

namespace quorvel::printers {

// repo list: one line per repository.
void repo_list(const json::Value& answer, render::Out& out);

// changes: one line per change graph.
void graph_list(const json::Value& answer, render::Out& out);

// change: header lines, description, then reviews, issues and legacy comments.
void change_detail(const json::Value& answer, render::Out& out);

// diff: unified-diff text of every file.
void diff(const json::Value& answer, render::Out& out);

// issues list: one line per issue, or "No <state> issues".
void issue_list(const json::Value& answer, std::string_view state, render::Out& out);

// issues show: the issue's fields, its body and its replies.
void issue_detail(const json::Value& answer, render::Out& out);

// merge status: one line per queue entry, or "Merge queue is empty".
void queue(const json::Value& answer, render::Out& out);

// ci status: one line per CI run, or "No CI runs".
void ci_runs(const json::Value& answer, render::Out& out);

}  // namespace quorvel::printers
