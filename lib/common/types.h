// The closed vocabularies of the forge and their text forms. Every conversion is total: text
// outside a vocabulary reads as that vocabulary's default member, compared byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::types {

// Kind of a credential, with the public key text it carries.
struct credential_ssh {
  std::string public_key;
  bool operator==(const credential_ssh&) const = default;
};
struct credential_signing {
  std::string public_key;
  bool operator==(const credential_signing&) const = default;
};
using credential_type = std::variant<credential_ssh, credential_signing>;

enum class key_permission { read, read_write };

// The repositories something covers: all of them, an explicit list, or a pattern.
struct repo_scope_all {
  bool operator==(const repo_scope_all&) const = default;
};
struct repo_scope_repos {
  std::vector<std::string> repos;
  bool operator==(const repo_scope_repos&) const = default;
};
struct repo_scope_pattern {
  std::string pattern;
  bool operator==(const repo_scope_pattern&) const = default;
};
using repo_scope = std::variant<repo_scope_all, repo_scope_repos, repo_scope_pattern>;

enum class trigger { push, merge_queue, manual };
enum class ci_status { pending, ready, running, passed, failed, cancelled };
enum class artifact_direction { upload, download };
enum class queue_state { waiting, rebasing, testing, landing, failed_ci, conflict };
enum class runner_status { online, offline, draining };

// The scope of a runner: every namespace, or one.
struct runner_scope_public {
  bool operator==(const runner_scope_public&) const = default;
};
struct runner_scope_namespace {
  std::string name;
  bool operator==(const runner_scope_namespace&) const = default;
};
using runner_scope = std::variant<runner_scope_public, runner_scope_namespace>;

enum class issue_state { open, closed };

// A scope as stored: (kind, value).
using scope_pair = std::pair<std::string, std::string>;

// "ssh" or "signing"; the key plays no part.
std::string credential_type_to_string(const credential_type& c);

// "read" or "read_write".
std::string key_permission_to_string(key_permission p);
// The permission named by `s`; read for anything else.
key_permission key_permission_of_string(std::string_view s);

// ("all", ""), ("repos", names joined with ","), or ("pattern", the pattern).
scope_pair repo_scope_to_db(const repo_scope& s);
// The scope stored as (kind, value): "repos" splits the value at "," and drops empty pieces,
// "pattern" keeps the value, any other kind is all.
repo_scope repo_scope_of_db(std::string_view kind, std::string_view value);

// "push", "merge_queue" or "manual".
std::string trigger_to_string(trigger t);
// The trigger named by `s`; push for anything else.
trigger trigger_of_string(std::string_view s);

// "pending", "ready", "running", "passed", "failed" or "cancelled".
std::string ci_status_to_string(ci_status s);
// The status named by `s`; pending for anything else.
ci_status ci_status_of_string(std::string_view s);

// "upload" or "download".
std::string artifact_direction_to_string(artifact_direction d);
// The direction named by `s`; upload for anything else.
artifact_direction artifact_direction_of_string(std::string_view s);

// "waiting", "rebasing", "testing", "landing", "failed_ci" or "conflict".
std::string queue_state_to_string(queue_state s);
// The state named by `s`; waiting for anything else.
queue_state queue_state_of_string(std::string_view s);

// "online", "offline" or "draining".
std::string runner_status_to_string(runner_status s);
// The status named by `s`; offline for anything else.
runner_status runner_status_of_string(std::string_view s);

// ("public", "") or ("namespace", the namespace).
scope_pair runner_scope_to_strings(const runner_scope& s);
// The scope stored as (kind, value): "namespace" keeps the value, any other kind is public.
runner_scope runner_scope_of_strings(std::string_view kind, std::string_view value);

// "open" or "closed".
std::string issue_state_to_string(issue_state s);
// The state named by `s`; open for anything else.
issue_state issue_state_of_string(std::string_view s);

}  // namespace quorvel::types
