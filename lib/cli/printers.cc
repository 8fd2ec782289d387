#include "cli/printers.h"

#include "cli/render.h"
#include "platform/text.h"

namespace quorvel::printers {
namespace {

using render::format;
using render::int_;
using render::str;

// Every list answer is an array of objects rendered one line each; anything else is shown
// whole so the user still sees what the forge said.
template <typename Line>
std::string lines_or_pretty(const json::Value& answer, std::string_view empty, Line line) {
  if (!answer.is_array()) return render::pretty(answer);
  const json::Array& items = answer.as_array();
  if (items.empty()) return std::string(empty);
  std::string out;
  for (const json::Value& item : items) out += line(item);
  return out;
}

// A non-empty array under `key`, else null: the sections of a change detail are left out
// when they have nothing to show.
const json::Array* section(const json::Value& v, std::string_view key) {
  const json::Array* a = render::array(v, key);
  return a != nullptr && !a->empty() ? a : nullptr;
}

// Paths of a diff file: a null path is a file missing on that side.
std::string diff_path(const json::Value& file, std::string_view key) {
  const json::Value* m = file.find(key);
  if (m == nullptr) return "";
  if (m->is_null()) return "/dev/null";
  return m->is_string() ? std::string(m->as_string()) : "";
}

std::string diff_line(const json::Value& line) {
  if (!line.is_object()) return "";
  std::string_view type = str(line, "type");
  std::string_view mark = type == "removed" ? "-" : type == "added" ? "+" : " ";
  return format("%s%s\n", {mark, str(line, "text")});
}

std::string diff_hunk(const json::Value& hunk) {
  if (!hunk.is_object()) return "";
  std::string out =
      format("@@ -%d,%d +%d,%d @@\n", {int_(hunk, "old_start"), int_(hunk, "old_count"),
                                       int_(hunk, "new_start"), int_(hunk, "new_count")});
  if (const json::Array* lines = render::array(hunk, "lines")) {
    for (const json::Value& line : *lines) out += diff_line(line);
  }
  return out;
}

std::string diff_file(const json::Value& file) {
  std::string out =
      format("--- %s\n+++ %s\n", {diff_path(file, "old_path"), diff_path(file, "new_path")});
  if (const json::Array* hunks = render::array(file, "hunks")) {
    for (const json::Value& hunk : *hunks) out += diff_hunk(hunk);
  }
  return out;
}

// Issue titles get a fixed 40-byte column; a longer title is cut to 37 bytes and "...".
std::string issue_title(std::string_view title) {
  if (title.size() <= 40) return std::string(title);
  return std::string(render::prefix(title, 37)) + "...";
}

std::string issue_line(const json::Value& issue) {
  // " on CHANGE" and " [TAG, ...]", built in place: a listing has a line per issue.
  std::string tail;
  if (std::string_view change = str(issue, "change_id"); !change.empty()) {
    tail.append(" on ").append(render::prefix(change, 12));
  }
  if (const json::Array* tags = render::array(issue, "tags")) {
    const char* before = " [";
    for (const json::Value& tag : *tags) {
      if (!tag.is_string()) continue;
      tail.append(before).append(tag.as_string());
      before = ", ";
    }
    if (before[0] == ',') tail += ']';
  }
  return format("#%-4d  %-6s  %-40s  %s%s\n",
                {int_(issue, "id"), str(issue, "state"), issue_title(str(issue, "title")),
                 str(issue, "author"), tail});
}

}  // namespace

std::string repo_list(const json::Value& answer) {
  return lines_or_pretty(answer, "", [](const json::Value& repo) {
    return format("%-30s  %s  %s\n",
                  {str(repo, "name"), str(repo, "visibility"), str(repo, "description")});
  });
}

std::string graph_list(const json::Value& answer) {
  return lines_or_pretty(answer, "", [](const json::Value& g) {
    return format("#%-6d  %-12s  %-16s  %d changes  %s\n",
                  {int_(g, "id"), str(g, "status"), str(g, "root_change_id"),
                   int_(g, "change_count"), str(g, "target_bookmark")});
  });
}

std::string change_detail(const json::Value& v) {
  std::string out = format("Change:  %s\nCommit:  %s\nAuthor:  %s <%s>\nStatus:  %s\n\n%s\n",
                           {str(v, "change_id"), str(v, "commit_id"), str(v, "author"),
                            str(v, "email"), str(v, "graph_status"), str(v, "description")});
  if (const json::Array* reviews = section(v, "reviews")) {
    out += "\nReviews:\n";
    for (const json::Value& r : *reviews) {
      out += format("  %s: %s\n", {str(r, "reviewer"), str(r, "state")});
    }
  }
  if (const json::Array* issues = section(v, "issues")) {
    out += "\nIssues:\n";
    for (const json::Value& i : *issues) {
      std::string_view file = str(i, "file_path");
      std::string where = file.empty() ? "" : format(" %s:%d", {file, int_(i, "line")});
      out += format("  #%-4d [%s]%s %s: %s\n",
                    {int_(i, "id"), str(i, "state"), where, str(i, "author"), str(i, "title")});
    }
  }
  if (const json::Array* comments = section(v, "comments")) {
    out += "\nComments (legacy):\n";
    for (const json::Value& c : *comments) {
      out += format("  [%s] %s: %s\n", {str(c, "created_at"), str(c, "author"), str(c, "body")});
    }
  }
  return out;
}

std::string diff(const json::Value& answer) {
  const json::Array* files = render::array(answer, "files");
  if (files == nullptr) return render::pretty(answer);
  std::string out;
  for (const json::Value& file : *files) out += diff_file(file);
  return out;
}

std::string issue_list(const json::Value& answer, std::string_view state) {
  const json::Array* issues = render::array(answer, "issues");
  if (issues == nullptr) return render::pretty(answer);
  if (issues->empty()) return format("No %s issues\n", {state});
  // Room for typical lines up front: growing a long listing step by step would leave the
  // smaller steps behind in the heap.
  std::string out;
  out.reserve(issues->size() * 128);
  for (const json::Value& issue : *issues) out += issue_line(issue);
  return out;
}

std::string issue_detail(const json::Value& answer) {
  const json::Value* issue = answer.find("issue");
  if (issue == nullptr || !issue->is_object()) return render::pretty(answer);
  const json::Value& i = *issue;
  std::string out = format(
      "#%d  %s\nState:   %s\nAuthor:  %s\nCreated: %s\n",
      {int_(i, "id"), str(i, "title"), str(i, "state"), str(i, "author"), str(i, "created_at")});
  if (std::string_view change = str(i, "change_id"); !change.empty()) {
    out += format("Change:  %s\n", {change});
  }
  if (std::string_view file = str(i, "file_path"); !file.empty()) {
    out += format("File:    %s:%d\n", {file, int_(i, "line")});
  }
  if (std::vector<std::string> tags = render::strings(i, "tags"); !tags.empty()) {
    out += format("Tags:    %s\n", {text::join(tags, ", ")});
  }
  out += format("\n%s\n", {str(i, "body")});
  if (const json::Array* replies = section(answer, "replies")) {
    out += format("\nReplies (%d):\n", {static_cast<std::int64_t>(replies->size())});
    for (const json::Value& r : *replies) {
      out += format("  [%s] %s: %s\n", {str(r, "created_at"), str(r, "author"), str(r, "body")});
    }
  }
  return out;
}

std::string queue(const json::Value& answer) {
  return lines_or_pretty(answer, "Merge queue is empty\n", [](const json::Value& e) {
    return format("#%-4d  graph=%-4d  change=%-12s  %s  by %s\n",
                  {int_(e, "id"), int_(e, "graph_id"), str(e, "change_id"), str(e, "state"),
                   str(e, "enqueued_by")});
  });
}

std::string ci_runs(const json::Value& answer) {
  return lines_or_pretty(answer, "No CI runs\n", [](const json::Value& run) {
    return format("#%-4d  %-8s  %-12s  graph=%-4d  %s\n",
                  {int_(run, "id"), str(run, "status"), str(run, "trigger"), int_(run, "graph_id"),
                   str(run, "commit_id")});
  });
}

}  // namespace quorvel::printers
