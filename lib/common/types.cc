/*
 * Converts the forge's enum values to and from their text names, and repository and runner scopes
 * to and from a (kind, value) string pair. Each enum converts through a constant table whose slot
 * i holds the text of the member with underlying value i. Text that matches no slot reads as that
 * table's fallback member instead of failing.
 */
#include "common/types.h"

#include <array>
#include <cstddef>

#include "platform/text.h"

namespace quorvel::types {
namespace {

// Each vocabulary is its list of texts in declaration order, indexed by the member's value.
template <typename E, std::size_t N>
struct Vocabulary {
  // Slot i must hold the text for the member whose value is i, so every member's value must be
  // below N.
  std::array<std::string_view, N> texts;
  E fallback;

  // For example, ci_status::passed has value 3, indexes slot 3 and gives "passed".
  std::string to_string(E e) const { return std::string(texts[static_cast<std::size_t>(e)]); }

  // Whole-text, case-sensitive match; no trimming.
  E of_string(std::string_view s) const {
    // This is a linear scan where the first equal slot wins. For example, "Ready" matches no slot
    // of kCiStatus and yields pending.
    for (std::size_t i = 0; i < N; ++i) {
      if (texts[i] == s) return static_cast<E>(i);
    }
    // Empty text and unknown text both end here.
    return fallback;
  }
};

constexpr Vocabulary<key_permission, 2> kKeyPermission{{"read", "read_write"},
                                                       key_permission::read};
constexpr Vocabulary<trigger, 3> kTrigger{{"push", "merge_queue", "manual"}, trigger::push};
constexpr Vocabulary<ci_status, 6> kCiStatus{
    {"pending", "ready", "running", "passed", "failed", "cancelled"}, ci_status::pending};
constexpr Vocabulary<artifact_direction, 2> kArtifactDirection{{"upload", "download"},
                                                               artifact_direction::upload};
constexpr Vocabulary<queue_state, 6> kQueueState{
    {"waiting", "rebasing", "testing", "landing", "failed_ci", "conflict"}, queue_state::waiting};
// A runner nobody has heard from is offline, so that, not the first member, is the fallback.
constexpr Vocabulary<runner_status, 3> kRunnerStatus{{"online", "offline", "draining"},
                                                     runner_status::offline};
constexpr Vocabulary<issue_state, 2> kIssueState{{"open", "closed"}, issue_state::open};

// Merges the lambdas into one visitor so that std::visit calls the one taking the scope's active
// alternative. The deduction guide lets Overloaded{...} take its types from the lambdas.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string credential_type_to_string(const credential_type& c) {
  // Any alternative other than credential_ssh reports "signing".
  return std::holds_alternative<credential_ssh>(c) ? "ssh" : "signing";
}

std::string key_permission_to_string(key_permission p) { return kKeyPermission.to_string(p); }
key_permission key_permission_of_string(std::string_view s) { return kKeyPermission.of_string(s); }

scope_pair repo_scope_to_db(const repo_scope& s) {
  return std::visit(Overloaded{
                        [](const repo_scope_all&) {
                          return scope_pair{"all", ""};
                        },
                        [](const repo_scope_repos& r) {
                          // Repository names are joined with commas. repo_scope_of_db splits on
                          // commas and drops empty names, so an empty list is stored as "" and
                          // reads back as an empty list.
                          return scope_pair{"repos", text::join(r.repos, ",")};
                        },
                        [](const repo_scope_pattern& p) {
                          return scope_pair{"pattern", p.pattern};
                        },
                    },
                    s);
}

repo_scope repo_scope_of_db(std::string_view kind, std::string_view value) {
  if (kind == "pattern") return repo_scope_pattern{std::string(value)};
  // Every kind other than "pattern" and "repos", "all" included, reads as all, and its value is
  // ignored.
  if (kind != "repos") return repo_scope_all{};
  repo_scope_repos r;
  for (std::string_view name : text::split(value, ',')) {
    // For example, "a,,b" reads back as the two names a and b.
    if (!name.empty()) r.repos.emplace_back(name);
  }
  return r;
}

std::string trigger_to_string(trigger t) { return kTrigger.to_string(t); }
trigger trigger_of_string(std::string_view s) { return kTrigger.of_string(s); }

std::string ci_status_to_string(ci_status s) { return kCiStatus.to_string(s); }
ci_status ci_status_of_string(std::string_view s) { return kCiStatus.of_string(s); }

std::string artifact_direction_to_string(artifact_direction d) {
  return kArtifactDirection.to_string(d);
}
artifact_direction artifact_direction_of_string(std::string_view s) {
  return kArtifactDirection.of_string(s);
}

std::string queue_state_to_string(queue_state s) { return kQueueState.to_string(s); }
queue_state queue_state_of_string(std::string_view s) { return kQueueState.of_string(s); }

std::string runner_status_to_string(runner_status s) { return kRunnerStatus.to_string(s); }
runner_status runner_status_of_string(std::string_view s) { return kRunnerStatus.of_string(s); }

scope_pair runner_scope_to_strings(const runner_scope& s) {
  if (const auto* ns = std::get_if<runner_scope_namespace>(&s)) return {"namespace", ns->name};
  // Every scope that is not a namespace scope is written as ("public", "").
  return {"public", ""};
}

runner_scope runner_scope_of_strings(std::string_view kind, std::string_view value) {
  // Any kind other than "namespace" reads as public, whatever the value.
  if (kind == "namespace") return runner_scope_namespace{std::string(value)};
  return runner_scope_public{};
}

std::string issue_state_to_string(issue_state s) { return kIssueState.to_string(s); }
// Unknown text reads as open.
issue_state issue_state_of_string(std::string_view s) { return kIssueState.of_string(s); }

}  // namespace quorvel::types
