/*
 * Tests the text forms of the shared types. Each enumeration's members must read back from their
 * own strings, while near misses and unknown texts fall back to one fixed member. Repository and
 * runner scopes must convert to and from a (kind, value) pair. check_vocabulary casts indices to
 * members, so each list of expected texts must follow declaration order starting at zero.
 */
#include "common/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::types {
namespace {

// Checks that every member's text reads back to the member, that the texts are the expected
// words in declaration order, and which member the unknown texts fall back to.
template <typename E>
void check_vocabulary(std::string (*to)(E), E (*of)(std::string_view),
                      const std::vector<std::string>& texts, E fallback) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Relies on the members being numbered 0, 1, 2, … with no gaps, so texts[i] names the i-th
    // declared member.
    E member = static_cast<E>(i);
    EXPECT_EQ(to(member), texts[i]);
    EXPECT_EQ(of(texts[i]), member) << texts[i];
    // Near misses: case, blanks around, truncation.
    std::string upper = texts[i];
    // Assumes the first character is a lowercase ASCII letter, which holds for every listed text;
    // "read" becomes "Read".
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    // substr(1) drops the first character, so "push" is tried as "ush".
    for (const std::string& miss : {upper, texts[i] + " ", " " + texts[i], texts[i].substr(1)}) {
      EXPECT_EQ(of(miss), fallback) << "'" << miss << "'";
    }
  }
  EXPECT_EQ(of(""), fallback);
  EXPECT_EQ(of("unknown"), fallback);
}

TEST(Types, EveryVocabularyReadsBackAndFallsBackToItsDefault) {
  check_vocabulary(key_permission_to_string, key_permission_of_string, {"read", "read_write"},
                   key_permission::read);
  check_vocabulary(trigger_to_string, trigger_of_string, {"push", "merge_queue", "manual"},
                   trigger::push);
  check_vocabulary(ci_status_to_string, ci_status_of_string,
                   {"pending", "ready", "running", "passed", "failed", "cancelled"},
                   ci_status::pending);
  check_vocabulary(artifact_direction_to_string, artifact_direction_of_string,
                   {"upload", "download"}, artifact_direction::upload);
  check_vocabulary(queue_state_to_string, queue_state_of_string,
                   {"waiting", "rebasing", "testing", "landing", "failed_ci", "conflict"},
                   queue_state::waiting);
  // Unlike the other vocabularies, runner_status falls back to offline rather than to its first
  // member.
  check_vocabulary(runner_status_to_string, runner_status_of_string,
                   {"online", "offline", "draining"}, runner_status::offline);
  check_vocabulary(issue_state_to_string, issue_state_of_string, {"open", "closed"},
                   issue_state::open);
  // Only "read_write" grants writing; "write" alone is not a member text and reads as read.
  EXPECT_EQ(key_permission_of_string("write"), key_permission::read);
}

TEST(Types, CredentialTypeTextIgnoresTheKey) {
  // The text depends only on which alternative is held; an empty or any other key gives the same
  // word.
  EXPECT_EQ(credential_type_to_string(credential_ssh{"ssh-ed25519 AAAA"}), "ssh");
  EXPECT_EQ(credential_type_to_string(credential_ssh{}), "ssh");
  EXPECT_EQ(credential_type_to_string(credential_signing{"key"}), "signing");
}

TEST(Types, RepoScopeToPair) {
  struct Case {
    repo_scope scope;
    scope_pair pair;
  };
  // A repos list becomes its names joined by commas with no spaces added. All, and an empty repos
  // list, give an empty value.
  const Case cases[] = {
      {repo_scope_all{}, {"all", ""}},
      {repo_scope_repos{}, {"repos", ""}},
      {repo_scope_repos{{"a"}}, {"repos", "a"}},
      {repo_scope_repos{{"a", "b c", "d"}}, {"repos", "a,b c,d"}},
      {repo_scope_pattern{"ns/*"}, {"pattern", "ns/*"}},
      {repo_scope_pattern{""}, {"pattern", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(repo_scope_to_db(c.scope), c.pair);
}

TEST(Types, RepoScopeOfPair) {
  using L = std::vector<std::string>;
  struct Case {
    std::string kind, value;
    repo_scope scope;
  };
  // The kind must match exactly, and any other kind gives all. A repos value is split on commas
  // with empty pieces dropped but blanks kept, so "a , b" gives "a " and " b". A pattern is kept
  // verbatim.
  const Case cases[] = {
      {"all", "", repo_scope_all{}},
      {"all", "x,y", repo_scope_all{}},
      {"", "", repo_scope_all{}},
      {"Pattern", "ns/*", repo_scope_all{}},
      {"repos ", "a", repo_scope_all{}},
      {"pattern", "ns/*", repo_scope_pattern{"ns/*"}},
      {"pattern", "", repo_scope_pattern{""}},
      {"pattern", " a,b ", repo_scope_pattern{" a,b "}},
      {"repos", "", repo_scope_repos{}},
      {"repos", ",", repo_scope_repos{}},
      {"repos", "a", repo_scope_repos{L{"a"}}},
      {"repos", "a,,b", repo_scope_repos{L{"a", "b"}}},
      {"repos", ",a,b,", repo_scope_repos{L{"a", "b"}}},
      {"repos", "a , b", repo_scope_repos{L{"a ", " b"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repo_scope_of_db(c.kind, c.value), c.scope) << c.kind << "/" << c.value;
  }
}

TEST(Types, RepoScopePairFormLosesEmptyNamesAndSplitsCommas) {
  // {"a", "", "b,c"} is written as "a,,b,c", which reads back as {"a", "b", "c"}, so the pair form
  // loses this list's shape.
  EXPECT_EQ(repo_scope_of_db("repos", repo_scope_to_db(repo_scope_repos{{"a", "", "b,c"}}).second),
            (repo_scope{repo_scope_repos{{"a", "b", "c"}}}));
  // Lists without empty or comma-bearing names, and the other two forms, come back unchanged.
  for (const repo_scope& s :
       {repo_scope{repo_scope_all{}}, repo_scope{repo_scope_repos{{"x", "y"}}},
        repo_scope{repo_scope_pattern{"p"}}}) {
    auto [kind, value] = repo_scope_to_db(s);
    EXPECT_EQ(repo_scope_of_db(kind, value), s);
  }
}

TEST(Types, RunnerScopePairForms) {
  struct Case {
    std::string kind, value;
    runner_scope scope;
  };
  // Only the exact kind "namespace" keeps its value verbatim. Any other kind, and any value given
  // with "public", gives the public scope.
  const Case cases[] = {
      {"namespace", "team", runner_scope_namespace{"team"}},
      {"namespace", "", runner_scope_namespace{""}},
      {"namespace", " a,b ", runner_scope_namespace{" a,b "}},
      {"public", "", runner_scope_public{}},
      {"public", "team", runner_scope_public{}},
      {"Namespace", "team", runner_scope_public{}},
      {"", "", runner_scope_public{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runner_scope_of_strings(c.kind, c.value), c.scope) << c.kind << "/" << c.value;
  }
  EXPECT_EQ(runner_scope_to_strings(runner_scope_public{}), (scope_pair{"public", ""}));
  EXPECT_EQ(runner_scope_to_strings(runner_scope_namespace{"team"}),
            (scope_pair{"namespace", "team"}));
  EXPECT_EQ(runner_scope_to_strings(runner_scope_namespace{""}), (scope_pair{"namespace", ""}));
}

}  // namespace
}  // namespace quorvel::types
