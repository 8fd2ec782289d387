// What the client refuses or reports rather than failing silently: output that cannot be
// written, server names that would not read back, base URLs that would swallow the API path,
// a configuration that cannot be saved. Runs the real binary.
#include <gtest/gtest.h>

#include "tests/cli/client_env.h"

namespace quorvel::clitest {
namespace {

constexpr const char* kRun = "\"$0\" \"$@\"";

TEST(Refusals, ReportedWithStatus1AndNothingSaved) {
  testing::FakeForge forge;
  // A listing of many pieces, so that writes fail in its middle.
  std::string issues = R"({"issues":[)";
  for (int i = 1; i <= 5000; ++i) {
    issues.append(i == 1 ? "" : ",").append(R"({"id":)").append(std::to_string(i));
    issues.append(R"(,"state":"open","title":"A title of some length","author":"ann"})");
  }
  forge.set_api_response("GET", "/api/v1/n/r/issues", {200, issues + "]}"});
  const std::string kNameRule =
      "Error: Server name cannot begin or end with a blank or hold a line break.\n";
  const std::string kUrlRule = "Error: Forge URL cannot hold a query or fragment ('?' or '#').\n";
  struct Case {
    std::string shell;  // runs quorvel as "$0" "$@"
    std::vector<std::string> args;
    std::string configured_url;  // "" for no configuration
    std::string input;
    int status;
    std::string out_tail;  // the end of standard output
    std::string err;
    std::vector<std::pair<std::string, std::string>> env = {};
  } cases[] = {
      // clang-format off
      // Standard output that cannot be written, from the parser's pages and from actions.
      {std::string(kRun) + " > /dev/full", {"describe", "--json"}, "", "", 1, "",
       "quorvel: cannot write output: No space left on device\n"},
      {std::string(kRun) + " > /dev/full", {"--help=plain"}, "", "", 1, "",
       "quorvel: cannot write output: No space left on device\n"},
      {std::string(kRun) + " >&-", {"--version"}, "", "", 1, "",
       "quorvel: cannot write output: Bad file descriptor\n"},
      {std::string(kRun) + " > /dev/full", {"auth", "whoami"}, forge.url(), "", 1, "",
       "quorvel: cannot write output: No space left on device\n"},
      // A closed standard stream stays closed for what the program writes, its pager
      // included, though the program opens descriptors of its own (the event loop's, curl's,
      // the pager's pipe) that would take its number.
      {std::string(kRun) + " >&-", {"describe", "--help=pager"}, "", "", 1, "",
       "cat: write error: Bad file descriptor\nquorvel: the pager 'cat' exited with status 1\n",
       {{"PAGER", "cat"}}},
      {std::string(kRun) + " <&- >&-", {"auth", "whoami"}, forge.url(), "", 1, "",
       "quorvel: cannot write output: Bad file descriptor\n"},
      {std::string(kRun) + " > /dev/full", {"issues", "list", "--repo", "n/r"}, forge.url(), "",
       1, "", "quorvel: cannot write output: No space left on device\n"},
      {std::string(kRun) + " > /dev/full", {"issues", "list", "--repo", "n/r", "--json"},
       forge.url(), "", 1, "", "quorvel: cannot write output: No space left on device\n"},
      // A reader that has gone ends the program quietly by SIGPIPE (128 + 13), even when
      // SIGPIPE was ignored; the loop waits until `true` has gone.
      {std::string("{ trap '' PIPE; while printf x; do :; done 2>/dev/null; ") + kRun +
           "; echo \"status $?\" >&2; } | true",
       {"auth", "whoami"}, forge.url(), "", 0, "", "status 141\n"},
      // So does one that goes in the middle of a listing.
      {std::string("{ trap '' PIPE; ") + kRun +
           "; echo \"status $?\" >&2; } | head -c 1 >/dev/null",
       {"issues", "list", "--repo", "n/r"}, forge.url(), "", 0, "", "status 141\n"},
      // Server names that the configuration reader would not give back unchanged.
      {kRun, {"auth", "setup", "--server", ""}, "", "", 1, "Error: Server name is required.\n", ""},
      {kRun, {"auth", "setup", "-s", "a "}, "", "", 1, kNameRule, ""},
      {kRun, {"auth", "setup", "-s", " a"}, "", "", 1, kNameRule, ""},
      {kRun, {"auth", "setup", "-s", "a\nb"}, "", "", 1, kNameRule, ""},
      {kRun, {"auth", "setup"}, "", "a\t\n", 1, kNameRule, ""},
      // Base URLs whose query or fragment would swallow the API path.
      {kRun, {"auth", "setup", "-s", "x"}, "", "http://h#x\n", 1, kUrlRule, ""},
      {kRun, {"auth", "setup", "-s", "x"}, "", "http://h/?a=b\n", 1, kUrlRule, ""},
      {kRun, {"auth", "whoami"}, forge.url() + "#x", "", 1, "",
       "Error: The forge URL " + forge.url() +
           "#x cannot hold a query or fragment ('?' or '#'). Run 'quorvel auth setup' to change "
           "it.\n"},
      {kRun, {"changes", "--repo", "n/r"}, forge.url() + "?x=1", "", 1, "",
       "Error: The forge URL " + forge.url() +
           "?x=1 cannot hold a query or fragment ('?' or '#'). Run 'quorvel auth setup' to "
           "change it.\n"},
      // A configuration directory that cannot be created (even by root).
      {kRun, {"auth", "setup", "-s", "x"}, "", "http://h\nK\nS\n\n", 1, "(optional): ",
       "Error: Cannot save the configuration: cannot create directory /dev/null/x: Not a "
       "directory\n",
       {{"XDG_CONFIG_HOME", "/dev/null/x"}}},
      // clang-format on
  };
  for (const Case& c : cases) {
    ClientEnv env;
    if (!c.configured_url.empty()) env.configure(c.configured_url);
    std::string before = testing::read_file(env.config_path());
    forge.clear_requests();
    auto r = env.run_in_shell(c.shell, c.args, c.input, c.env);
    std::string line = c.shell;
    for (const auto& a : c.args) line += " " + a;
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << line;
    EXPECT_TRUE(r.out.ends_with(c.out_tail)) << line << "\n" << r.out;
    EXPECT_EQ(testing::read_file(env.config_path()), before) << line;
    if (c.err.starts_with("Error: The forge URL")) {
      EXPECT_TRUE(forge.requests().empty()) << line;  // refused before the network
    }
  }
}

}  // namespace
}  // namespace quorvel::clitest
