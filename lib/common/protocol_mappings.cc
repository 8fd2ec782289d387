// The forge server's own issue, reply and repository records turned into API summaries.
#include "common/protocol.h"

namespace quorvel::protocol {

issue_summary issue_to_summary(std::optional<std::int64_t> reply_count, const forge_issue& issue) {
  issue_summary s;
  s.id = issue.id;
  s.author = issue.author;
  s.title = issue.title;
  s.body = issue.body;
  s.state = types::issue_state_to_string(issue.state);
  s.change_id = issue.change ? issue.change->change_id : "";
  s.file_path = issue.file_path.value_or("");
  s.line = issue.line.value_or(0);
  s.tags = issue.tags;
  s.created_at = calendar::rfc3339(issue.created);
  s.updated_at = calendar::rfc3339(issue.updated);
  s.reply_count = reply_count.value_or(0);
  return s;
}

// Passing nullopt makes reply_count come out as 0.
issue_summary issue_to_summary(const forge_issue& issue) {
  return issue_to_summary(std::nullopt, issue);
}

issue_reply_summary issue_reply_to_summary(const forge_issue_reply& reply) {
  // The created time is rendered with the same RFC 3339 formatter as the issue timestamps.
  return {reply.id, reply.author, reply.body, calendar::rfc3339(reply.created)};
}

repo_summary repo_summary_of_repo(const forge_repo& repo) {
  std::string text;
  // The switch has no default, so a visibility value outside these three cases leaves text empty.
  switch (repo.visibility) {
    case visibility::public_:
      text = "public";
      break;
    case visibility::contributors:
      text = "contributors";
      break;
    case visibility::private_:
      text = "private";
      break;
  }
  return {repo.id.value, repo.namespace_, repo.name, repo.description, text, repo.default_branch};
}

}  // namespace quorvel::protocol
