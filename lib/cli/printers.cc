/*
 * Turns the parsed answer of each forge command into the text it prints, writing through a
 * render::Out as it goes. Each public printer first checks the answer's shape and prints it whole
 * with out.pretty when the shape is not the expected one. Otherwise it hands each element to a
 * one-line helper through `each`, which stops once the Out has failed. Fields are read through
 * string_or_empty and int_or_zero, so a missing or mistyped field prints as "" or 0 and never
 * stops the listing. A diff nests three levels deep (files, hunks, lines), and each level stops
 * early in the same way.
 */
#include "cli/printers.h"

#include <vector>

#include "platform/text.h"

namespace quorvel::printers {
namespace {

using render::int_or_zero;
using render::Out;
using render::string_or_empty;

// Calls `f` on each element in order, until the output fails: the rest of a listing that
// cannot be written is not worth making.
template <typename F>
void each(const json::Array& items, const Out& out, F f) {
  for (const json::Value& item : items) {
    // The check comes before each element, so an element already begun still makes all of its
    // writes; after a failure the Out drops them.
    if (!out.good()) return;
    f(item);
  }
}

// Every list answer is an array of objects rendered one line each; anything else is shown
// whole so the user still sees what the forge said.
template <typename Line>
void lines_or_pretty(const json::Value& answer, std::string_view empty, Out& out, Line line) {
  // An empty string for `empty`, as repo_list and graph_list pass, makes an empty list print
  // nothing at all.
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
  // render::array already gives null for a missing key or a non-array value; an empty array is
  // turned into null as well, so a heading is written only when at least one entry follows it.
  const json::Array* a = render::array(v, key);
  return a != nullptr && !a->empty() ? a : nullptr;
}

// Paths of a diff file: a null path is a file missing on that side.
std::string_view diff_path(const json::Value& file, std::string_view key) {
  // An absent key gives "", so the header reads "--- " with nothing after it; a JSON null gives
  // /dev/null; a value of any other kind, a number for example, also gives an empty view.
  const json::Value* m = file.find(key);
  if (m == nullptr) return "";
  if (m->is_null()) return "/dev/null";
  return m->is_string() ? m->as_string() : std::string_view();
}

void diff_line(const json::Value& line, Out& out) {
  // Elements that are not objects are skipped without a mark. Any type other than "removed" or
  // "added", a missing one included, is shown as context with a blank mark. For example
  // {"type":"added","text":"x"} prints "+x".
  if (!line.is_object()) return;
  std::string_view type = string_or_empty(line, "type");
  std::string_view mark = type == "removed" ? "-" : type == "added" ? "+" : " ";
  out.format("%s%s\n", {mark, string_or_empty(line, "text")});
}

void diff_hunk(const json::Value& hunk, Out& out) {
  if (!hunk.is_object()) return;
  // Missing numbers print as 0: {"old_start":3,"old_count":2,"new_start":3} gives "@@ -3,2 +3,0
  // @@".
  out.format("@@ -%d,%d +%d,%d @@\n",
             {int_or_zero(hunk, "old_start"), int_or_zero(hunk, "old_count"),
              int_or_zero(hunk, "new_start"), int_or_zero(hunk, "new_count")});
  if (const json::Array* lines = render::array(hunk, "lines")) {
    each(*lines, out, [&out](const json::Value& line) { diff_line(line, out); });
  }
}

void diff_file(const json::Value& file, Out& out) {
  // Both path lines are written even when the file has no hunks array.
  out.format("--- %s\n+++ %s\n", {diff_path(file, "old_path"), diff_path(file, "new_path")});
  if (const json::Array* hunks = render::array(file, "hunks")) {
    each(*hunks, out, [&out](const json::Value& hunk) { diff_hunk(hunk, out); });
  }
}

void issue_line(const json::Value& issue, Out& out) {
  // Issue titles get a fixed 40-byte column; a longer title is cut to 37 bytes and "...".
  std::string_view title = string_or_empty(issue, "title");
  // A title of exactly 40 bytes is not cut. A 45-byte title keeps 37 bytes plus "...", which fills
  // the same 40 columns, so it needs no padding. A 12-byte title gets 28 blanks from %-40s.
  const bool cut = title.size() > 40;
  out.format(cut ? "#%-4d  %-6s  %s...  %s" : "#%-4d  %-6s  %-40s  %s",
             {int_or_zero(issue, "id"), string_or_empty(issue, "state"),
              cut ? render::prefix(title, 37) : title, string_or_empty(issue, "author")});
  if (std::string_view change = string_or_empty(issue, "change_id"); !change.empty()) {
    out.write(" on ");
    // Only the first 12 bytes of the change id are shown.
    out.write(render::prefix(change, 12));
  }
  if (const json::Array* tags = render::array(issue, "tags")) {
    // `before` also serves as a flag: it stays " [" until the first string tag is written, so "]"
    // is written only after a "[" was. Tags that are not strings are skipped. ["bug", 7, "ui"]
    // gives " [bug, ui]", and an array holding no strings prints nothing.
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
               {string_or_empty(repo, "name"), string_or_empty(repo, "visibility"),
                string_or_empty(repo, "description")});
  });
}

void graph_list(const json::Value& answer, Out& out) {
  lines_or_pretty(answer, "", out, [&out](const json::Value& g) {
    // Widths pad but never cut. With id 42 and status "open", the line starts "#42" followed by
    // four blanks of padding and the two separating blanks.
    out.format(
        "#%-6d  %-12s  %-16s  %d changes  %s\n",
        {int_or_zero(g, "id"), string_or_empty(g, "status"), string_or_empty(g, "root_change_id"),
         int_or_zero(g, "change_count"), string_or_empty(g, "target_bookmark")});
  });
}

void change_detail(const json::Value& v, Out& out) {
  // Nothing here checks the answer's shape. The header and description are always written first;
  // then reviews, issues and comments follow in that fixed order, each only when section() finds
  // entries.
  out.format("Change:  %s\nCommit:  %s\nAuthor:  %s <%s>\nStatus:  %s\n\n%s\n",
             {string_or_empty(v, "change_id"), string_or_empty(v, "commit_id"),
              string_or_empty(v, "author"), string_or_empty(v, "email"),
              string_or_empty(v, "graph_status"), string_or_empty(v, "description")});
  if (const json::Array* reviews = section(v, "reviews")) {
    out.write("\nReviews:\n");
    each(*reviews, out, [&out](const json::Value& r) {
      out.format("  %s: %s\n", {string_or_empty(r, "reviewer"), string_or_empty(r, "state")});
    });
  }
  if (const json::Array* issues = section(v, "issues")) {
    out.write("\nIssues:\n");
    each(*issues, out, [&out](const json::Value& i) {
      out.format("  #%-4d [%s]", {int_or_zero(i, "id"), string_or_empty(i, "state")});
      // The " path:line" part appears only when file_path is a non-empty string; a missing line
      // then prints as 0.
      if (std::string_view file = string_or_empty(i, "file_path"); !file.empty()) {
        out.format(" %s:%d", {file, int_or_zero(i, "line")});
      }
      out.format(" %s: %s\n", {string_or_empty(i, "author"), string_or_empty(i, "title")});
    });
  }
  if (const json::Array* comments = section(v, "comments")) {
    out.write("\nComments (legacy):\n");
    each(*comments, out, [&out](const json::Value& c) {
      out.format("  [%s] %s: %s\n", {string_or_empty(c, "created_at"), string_or_empty(c, "author"),
                                     string_or_empty(c, "body")});
    });
  }
}

void diff(const json::Value& answer, Out& out) {
  const json::Array* files = render::array(answer, "files");
  // Only a missing or non-array "files" falls back to pretty JSON; an empty array prints nothing.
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
    // `state` is used only for this message: "closed" gives "No closed issues".
    out.format("No %s issues\n", {state});
  } else {
    each(*issues, out, [&out](const json::Value& issue) { issue_line(issue, out); });
  }
}

void issue_detail(const json::Value& answer, Out& out) {
  const json::Value* issue = answer.find("issue");
  // The issue's fields come from the nested "issue" object, but its replies are read from the
  // answer's top level.
  if (issue == nullptr || !issue->is_object()) {
    out.pretty(answer);
    return;
  }
  const json::Value& i = *issue;
  out.format("#%d  %s\nState:   %s\nAuthor:  %s\nCreated: %s\n",
             {int_or_zero(i, "id"), string_or_empty(i, "title"), string_or_empty(i, "state"),
              string_or_empty(i, "author"), string_or_empty(i, "created_at")});
  if (std::string_view change = string_or_empty(i, "change_id"); !change.empty()) {
    out.format("Change:  %s\n", {change});
  }
  if (std::string_view file = string_or_empty(i, "file_path"); !file.empty()) {
    out.format("File:    %s:%d\n", {file, int_or_zero(i, "line")});
  }
  // render::strings has already dropped tags that are not strings, so join sees only text.
  if (std::vector<std::string> tags = render::strings(i, "tags"); !tags.empty()) {
    out.format("Tags:    %s\n", {text::join(tags, ", ")});
  }
  out.format("\n%s\n", {string_or_empty(i, "body")});
  if (const json::Array* replies = section(answer, "replies")) {
    // The cast picks the std::int64_t alternative of render::Arg, the only kind %d accepts.
    out.format("\nReplies (%d):\n", {static_cast<std::int64_t>(replies->size())});
    each(*replies, out, [&out](const json::Value& r) {
      out.format("  [%s] %s: %s\n", {string_or_empty(r, "created_at"), string_or_empty(r, "author"),
                                     string_or_empty(r, "body")});
    });
  }
}

void queue(const json::Value& answer, Out& out) {
  lines_or_pretty(answer, "Merge queue is empty\n", out, [&out](const json::Value& e) {
    // The change id is padded to 12 columns but not cut, so a longer id pushes the state and
    // enqueuer to the right.
    out.format("#%-4d  graph=%-4d  change=%-12s  %s  by %s\n",
               {int_or_zero(e, "id"), int_or_zero(e, "graph_id"), string_or_empty(e, "change_id"),
                string_or_empty(e, "state"), string_or_empty(e, "enqueued_by")});
  });
}

void ci_runs(const json::Value& answer, Out& out) {
  lines_or_pretty(answer, "No CI runs\n", out, [&out](const json::Value& run) {
    out.format(
        "#%-4d  %-8s  %-12s  graph=%-4d  %s\n",
        {int_or_zero(run, "id"), string_or_empty(run, "status"), string_or_empty(run, "trigger"),
         int_or_zero(run, "graph_id"), string_or_empty(run, "commit_id")});
  });
}

}  // namespace quorvel::printers
