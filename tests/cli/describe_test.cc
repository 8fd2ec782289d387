// describe and push through the real binary, with no configuration file, no jj and no forge.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/json.h"
#include "tests/support/subprocess.h"

namespace quorvel {
namespace {

using testing::RunResult;
using testing::TempDir;

// An environment with an empty home and no jj or forge in reach.
RunResult quorvel(const TempDir& home, std::vector<std::string> args) {
  args.insert(args.begin(), QUORVEL_BIN);
  return testing::run({.argv = args,
                       .env_set = {{"HOME", home.path()},
                                   {"XDG_CONFIG_HOME", home.path() + "/config"},
                                   {"PATH", "/usr/bin:/bin"}},
                       .clear_env = true});
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const char* const kListing =
    "quorvel 0.1.0-dev \u2014 a personal code forge for jj\n"
    "\n"
    "Commands:\n"
    "  auth setup [--server N]  Configure credentials for a server\n"
    "  auth whoami             Show current user\n"
    "  auth servers            List configured servers\n"
    "  repo list [NAMESPACE]   List repositories\n"
    "  repo create NAME        Create a repository\n"
    "  changes                 List change graphs\n"
    "  open GRAPH_ID           Open a draft change for review\n"
    "  change CHANGE_ID        Show change detail\n"
    "  diff CHANGE_ID          Show diff\n"
    "  review CID STATE        Submit review (approve|request-changes)\n"
    "  comment CID BODY        Add comment (legacy)\n"
    "  issues list [-s STATE]  List issues\n"
    "  issues show ID          Show issue detail\n"
    "  issues create BODY      Create issue [-c CID] [-t TITLE]\n"
    "  issues close ID         Close issue\n"
    "  issues reopen ID        Reopen issue\n"
    "  issues reply ID BODY    Reply to issue\n"
    "  issues tag ID TAG       Add tag\n"
    "  issues untag ID TAG     Remove tag\n"
    "  merge enqueue GID       Enqueue for merging\n"
    "  merge dequeue GID       Dequeue from merge queue\n"
    "  merge status            Show merge queue\n"
    "  ci status               List CI runs\n"
    "  ci show RUN_ID          Show CI run detail\n"
    "  describe [--json]       Tool manifest\n";

TEST(Describe, TextListingIsExactWithoutConfiguration) {
  TempDir home;
  RunResult r = quorvel(home, {"describe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kListing);
  EXPECT_EQ(split_lines(r.out).size(), 28u);
}

TEST(Describe, JsonManifestNamesEveryCommandWithItsParameters) {
  TempDir home;
  RunResult r = quorvel(home, {"describe", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto parsed = json::parse(r.out);
  ASSERT_TRUE(parsed.has_value()) << r.out;
  const json::Value& m = *parsed;
  ASSERT_TRUE(m.is_object());
  const json::Object& top = m.as_object();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].first, "name");
  EXPECT_EQ(top[1].first, "version");
  EXPECT_EQ(top[2].first, "commands");
  EXPECT_EQ(*m.find("name"), json::Value("quorvel"));
  RunResult version = quorvel(home, {"--version"});
  EXPECT_EQ(m.find("version")->as_string() + "\n", version.out);

  // name, required/optional parameters ("!" marks required), returns.
  struct Want {
    const char* name;
    const char* params;
    const char* returns;
  };
  const Want want[] = {
      {"auth whoami", "", "whoami_response"},
      {"repo list", "namespace", "repo_summary[]"},
      {"repo create", "name! namespace description visibility", "mutation_response"},
      {"changes", "repo", "graph_list_item[]"},
      {"change", "change_id! repo", "change_detail"},
      {"diff", "change_id!", "diff"},
      {"review", "change_id! state!", "mutation_response"},
      {"comment", "change_id! body!", "mutation_response"},
      {"issues list", "state", "issue_summary[]"},
      {"issues show", "id!", "issue_detail_response"},
      {"issues create", "body! title change tags", "mutation_response"},
      {"issues close", "id!", "mutation_response"},
      {"issues reopen", "id!", "mutation_response"},
      {"issues reply", "id! body!", "mutation_response"},
      {"issues tag", "id! tag!", "mutation_response"},
      {"issues untag", "id! tag!", "mutation_response"},
      {"merge enqueue", "graph_id! change", "mutation_response"},
      {"merge dequeue", "graph_id!", "mutation_response"},
      {"merge status", "", "queue_entry_summary[]"},
      {"ci status", "", "ci_run_summary[]"},
      {"ci show", "run_id!", "ci_run_detail"},
  };
  const json::Array& commands = m.find("commands")->as_array();
  ASSERT_EQ(commands.size(), std::size(want));
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const json::Value& c = commands[i];
    SCOPED_TRACE(want[i].name);
    ASSERT_TRUE(c.is_object());
    EXPECT_EQ(c.as_object().size(), 4u);
    EXPECT_EQ(*c.find("name"), json::Value(want[i].name));
    EXPECT_TRUE(c.find("description")->is_string());
    EXPECT_EQ(*c.find("returns"), json::Value(want[i].returns));
    std::string params;
    for (const json::Value& p : c.find("params")->as_array()) {
      EXPECT_EQ(*p.find("type"), json::Value("string"));
      EXPECT_TRUE(p.find("description")->is_string());
      if (!params.empty()) params += ' ';
      params += p.find("name")->as_string() + (p.find("required")->as_bool() ? "!" : "");
    }
    EXPECT_EQ(params, want[i].params);
  }
  EXPECT_EQ(*commands[3].find("params")->as_array()[0].find("description"),
            json::Value("NS/REPO (auto-detected)"));
}

// The manifest and the listing are fixed data: guard against them naming a command the
// program does not have.
TEST(Describe, EveryListedCommandExistsInTheProgram) {
  TempDir home;
  RunResult r = quorvel(home, {"describe", "--json"});
  auto parsed = json::parse(r.out);
  ASSERT_TRUE(parsed.has_value()) << r.out;
  std::vector<std::string> names;
  for (const json::Value& c : parsed->find("commands")->as_array()) {
    names.push_back(c.find("name")->as_string());
  }
  for (const std::string& line : split_lines(kListing)) {
    if (line.rfind("  ", 0) != 0) continue;
    // The command words are the lower-case words before the first argument placeholder.
    std::istringstream words(line);
    std::string name;
    for (std::string w;
         words >> w && w.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;) {
      name += (name.empty() ? "" : " ") + w;
    }
    names.push_back(name);
  }
  for (const std::string& name : names) {
    std::vector<std::string> args;
    std::istringstream words(name);
    for (std::string w; words >> w;) args.push_back(w);
    args.push_back("--help");
    RunResult help = quorvel(home, args);
    EXPECT_EQ(help.status, 0) << name << ": " << help.err;
  }
}

TEST(Push, PrintsTheHintWithoutConfiguration) {
  TempDir home;
  RunResult r = quorvel(home, {"push"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Use 'jj git push' with a quorvel:// remote.\n"
            "The forge hook will automatically create change graphs.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(quorvel(home, {"push", "--json"}).status, 124);
}

}  // namespace
}  // namespace quorvel
