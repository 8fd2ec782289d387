#include "cli/printers.h"

#include <vector>

#include "platform/text.h"

namespace quorvel::printers {
namespace {

using render::int_;
using render::Out;
using render::str;

// Calls `f` on each element in order, until the output fails: the rest of a listing that
// cannot be written is not worth making.
template <typename F>
void each(const json::Array& items, const Out& out, F f) {
  for (const json::Value& item : items) {
    if (!out.good()) return;
    f(item);
  }
}

// Every list answer is an array of objects rendered one line each; anything else is shown
// whole so the user still sees what the forge said.
template <typename Line>
void lines_or_pretty(const json::Value& answer, std::string_view empty, Out& out, Line line) {
  if (!answer.is_array()) {
    out.pretty(answer);
  } else if (answer.as_array().empty()) {
    out.write(empty);
  } else {
    each(answer.as_array(), out, line);
  }
}

// A non-empty array under `key`, else null: the sections of a change detail are left out
// when they have nothing to show.
const json::Array* section(const json::Value& v, std::string_view key) {
  const json::Array* a = render::array(v, key);
  return a != nullptr && !a->empty() ? a : nullptr;
}

// Paths of a diff file: a null path is a file missing on that side.
std::string_view diff_path(const json::Value& file, std::string_view key) {
  const json::Value* m = file.find(key);
  if (m == nullptr) return "";
  if (m->is_null()) return "/dev/null";
  return m->is_string() ? m->as_string() : std::string_view();
}

void diff_line(const json::Value& line, Out& out) {
  if (!line.is_object()) return;
  std::string_view type = str(line, "type");
  std::string_view mark = type == "removed" ? "-" : type == "added" ? "+" : " ";
  out.format("%s%s\n", {mark, str(line, "text")});
}

void diff_hunk(const json::Value& hunk, Out& out) {
  if (!hunk.is_object()) return;
  out.format("@@ -%d,%d +%d,%d @@\n", {int_(hunk, "old_start"), int_(hunk, "old_count"),
                                       int_(hunk, "new_start"), int_(hunk, "new_count")});
  if (const json::Array* lines = render::array(hunk, "lines")) {
    each(*lines, out, [&out](const json::Value& line) { diff_line(line, out); });
  }
}

void diff_file(const json::Value& file, Out& out) {
  out.format("--- %s\n+++ %s\n", {diff_path(file, "old_path"), diff_path(file, "new_path")});
  if (const json::Array* hunks = render::array(file, "hunks")) {
    each(*hunks, out, [&out](const json::Value& hunk) { diff_hunk(hunk, out); });
  }
}

void issue_line(const json::Value& issue, Out& out) {
  // Issue titles get a fixed 40-byte column; a longer title is cut to 37 bytes and "...".
  std::string_view title = str(issue, "title");
  const bool cut = title.size() > 40;
  out.format(cut ? "#%-4d  %-6s  %s...  %s" : "#%-4d  %-6s  %-40s  %s",
             {int_(issue, "id"), str(issue, "state"), cut ? render::prefix(title, 37) : title,
              str(issue, "author")});
  if (std::string_view change = str(issue, "change_id"); !change.empty()) {
    out.write(" on ");
    out.write(render::prefix(change, 12));
  }
  if (const json::Array* tags = render::array(issue, "tags")) {
    std::string_view before = " [";
    for (const json::Value& tag : *tags) {
      if (!tag.is_string()) continue;
      out.write(before);
      out.write(tag.as_string());
      before = ", ";
    }
    if (before != " [") out.write("]");
  }
  out.write("\n");
}

}  // namespace

void repo_list(const json::Value& answer, Out& out) {
  lines_or_pretty(answer, "", out, [&out](const json::Value& repo) {
    out.format("%-30s  %s  %s\n",
               {str(repo, "name"), str(repo, "visibility"), str(repo, "description")});
  });
}

void graph_list(const json::Value& answer, Out& out) {
  lines_or_pretty(answer, "", out, [&out](const json::Value& g) {
    out.format("#%-6d  %-12s  %-16s  %d changes  %s\n",
               {int_(g, "id"), str(g, "status"), str(g, "root_change_id"), int_(g, "change_count"),
                str(g, "target_bookmark")});
  });
}

void change_detail(const json::Value& v, Out& out) {
  out.format("Change:  %s\nCommit:  %s\nAuthor:  %s <%s>\nStatus:  %s\n\n%s\n",
             {str(v, "change_id"), str(v, "commit_id"), str(v, "author"), str(v, "email"),
              str(v, "graph_status"), str(v, "description")});
  if (const json::Array* reviews = section(v, "reviews")) {
    out.write("\nReviews:\n");
    each(*reviews, out, [&out](const json::Value& r) {
      out.format("  %s: %s\n", {str(r, "reviewer"), str(r, "state")});
    });
  }
  if (const json::Array* issues = section(v, "issues")) {
    out.write("\nIssues:\n");
    each(*issues, out, [&out](const json::Value& i) {
      out.format("  #%-4d [%s]", {int_(i, "id"), str(i, "state")});
      if (std::string_view file = str(i, "file_path"); !file.empty()) {
        out.format(" %s:%d", {file, int_(i, "line")});
      }
      out.format(" %s: %s\n", {str(i, "author"), str(i, "title")});
    });
  }
  if (const json::Array* comments = section(v, "comments")) {
    out.write("\nComments (legacy):\n");
    each(*comments, out, [&out](const json::Value& c) {
      out.format("  [%s] %s: %s\n", {str(c, "created_at"), str(c, "author"), str(c, "body")});
    });
  }
}

void diff(const json::Value& answer, Out& out) {
  const json::Array* files = render::array(answer, "files");
  if (files == nullptr) {
    out.pretty(answer);
    return;
  }
  each(*files, out, [&out](const json::Value& file) { diff_file(file, out); });
}

void issue_list(const json::Value& answer, std::string_view state, Out& out) {
  const json::Array* issues = render::array(answer, "issues");
  if (issues == nullptr) {
    out.pretty(answer);
  } else if (issues->empty()) {
    out.format("No %s issues\n", {state});
  } else {
    each(*issues, out, [&out](const json::Value& issue) { issue_line(issue, out); });
  }
}

void issue_detail(const json::Value& answer, Out& out) {
  const json::Value* issue = answer.find("issue");
  if (issue == nullptr || !issue->is_object()) {
    out.pretty(answer);
    return;
  }
  const json::Value& i = *issue;
  out.format(
      "#%d  %s\nState:   %s\nAuthor:  %s\nCreated: %s\n",
      {int_(i, "id"), str(i, "title"), str(i, "state"), str(i, "author"), str(i, "created_at")});
  if (std::string_view change = str(i, "change_id"); !change.empty()) {
    out.format("Change:  %s\n", {change});
  }
  if (std::string_view file = str(i, "file_path"); !file.empty()) {
    out.format("File:    %s:%d\n", {file, int_(i, "line")});
  }
  if (std::vector<std::string> tags = render::strings(i, "tags"); !tags.empty()) {
    out.format("Tags:    %s\n", {text::join(tags, ", ")});
  }
  out.format("\n%s\n", {str(i, "body")});
  if (const json::Array* replies = section(answer, "replies")) {
    out.format("\nReplies (%d):\n", {static_cast<std::int64_t>(replies->size())});
    each(*replies, out, [&out](const json::Value& r) {
      out.format("  [%s] %s: %s\n", {str(r, "created_at"), str(r, "author"), str(r, "body")});
    });
  }
}

void queue(const json::Value& answer, Out& out) {
  lines_or_pretty(answer, "Merge queue is empty\n", out, [&out](const json::Value& e) {
    out.format("#%-4d  graph=%-4d  change=%-12s  %s  by %s\n",
               {int_(e, "id"), int_(e, "graph_id"), str(e, "change_id"), str(e, "state"),
                str(e, "enqueued_by")});
  });
}

void ci_runs(const json::Value& answer, Out& out) {
  lines_or_pretty(answer, "No CI runs\n", out, [&out](const json::Value& run) {
    out.format("#%-4d  %-8s  %-12s  graph=%-4d  %s\n",
               {int_(run, "id"), str(run, "status"), str(run, "trigger"), int_(run, "graph_id"),
                str(run, "commit_id")});
  });
}

}  // namespace quorvel::printers
