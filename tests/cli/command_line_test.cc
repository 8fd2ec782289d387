// The command line of `quorvel`: malformed lines, help pages and --version on every node,
// and values reaching the actions unchanged. Runs the real binary.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "cli/help.h"
#include "cli/tree.h"
#include "tests/cli/client_env.h"
#include "tests/cli/on_terminal.h"

namespace quorvel::clitest {
namespace {

using commands::Arg;
using commands::Node;
using commands::NodePath;

// Every node of the tree with the words that name it.
std::vector<std::pair<NodePath, std::vector<std::string>>> all_nodes() {
  std::vector<std::pair<NodePath, std::vector<std::string>>> out;
  std::function<void(NodePath, std::vector<std::string>)> walk =
      [&](NodePath path, std::vector<std::string> words) {
        out.emplace_back(path, words);
        for (const Node& child : path.back()->children) {
          NodePath sub = path;
          sub.push_back(&child);
          std::vector<std::string> w = words;
          w.push_back(child.name);
          walk(sub, w);
        }
      };
  walk({&commands::main_cmd()}, {});
  return out;
}

TEST(CommandLine, TreeHasTheDocumentedShape) {
  const Node& root = commands::main_cmd();
  std::vector<std::string> top;
  for (const Node& n : root.children) top.push_back(n.name);
  EXPECT_EQ(top,
            (std::vector<std::string>{"push", "open", "review", "comment", "issues", "merge", "ci",
                                      "repo", "auth", "changes", "change", "diff", "describe"}));
  int commands = 0;
  for (const auto& [path, words] : all_nodes()) commands += path.back()->action ? 1 : 0;
  EXPECT_EQ(commands, 26);
}

TEST(CommandLine, MalformedLinesExit124WithUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* diagnostic;
  } cases[] = {
      {{}, "required COMMAND name is missing"},
      {{"issues"}, "required COMMAND name is missing, must be one of 'list', 'show'"},
      {{"bogus"}, "unknown command 'bogus'"},
      {{"auth", "login"}, "unknown command 'login'"},
      {{"changes", "--bogus"}, "unknown option '--bogus'"},
      {{"describe", "--repo", "a/b"}, "unknown option '--repo'"},
      {{"push", "--json"}, "unknown option '--json'"},
      {{"merge", "enqueue", "1", "-c", "x"}, "unknown option '-c'"},
      {{"change"}, "required argument CHANGE_ID is missing"},
      {{"review", "c"}, "required argument STATE is missing"},
      {{"review", "c", "approve", "extra"}, "too many arguments"},
      {{"push", "now"}, "too many arguments"},
      {{"changes", "--repo"}, "option '--repo' needs an argument"},
      {{"issues", "list", "-s"}, "needs an argument"},
      {{"changes", "--repo", "a", "--repo", "b"}, "cannot be repeated"},
      {{"changes", "--json", "--json"}, "cannot be repeated"},
      {{"changes", "--json=true"}, "option '--json' cannot take a value"},
      {{"changes", "--json=false"}, "option '--json' cannot take a value"},
      {{"issues", "create", "b", "--line", "12a"}, "expected an integer"},
      {{"issues", "create", "b", "-l", "x"}, "expected an integer"},
      {{"issues", "create", "b", "--line="}, "expected an integer"},
      {{"change", "--help=man"}, "option '--help': invalid value 'man'"},
      // A flag given a value, --help's empty value included.
      {{"describe", "--version=1"}, "option '--version' cannot take a value"},
      {{"describe", "--help="}, "option '--help': invalid value ''"},
      // An integer is an optional sign and decimal digits.
      {{"issues", "create", "b", "--line=+-3"}, "expected an integer"},
      {{"issues", "create", "b", "-l", "--3"}, "expected an integer"},
      {{"issues", "create", "b", "-l", "99999999999999999999"}, "expected an integer"},
      // A word that is one of the command's own options is never the value of the one before.
      {{"auth", "setup", "-s", "--help"}, "option '--server' needs an argument"},
      {{"changes", "--repo", "--json"}, "option '--repo' needs an argument"},
      {{"changes", "--repo", "--json=x"}, "option '--repo' needs an argument"},
      {{"issues", "list", "--state", "-c", "x"}, "option '--state' needs an argument"},
      {{"changes", "--repo", "--"}, "option '--repo' needs an argument"},
  };
  ClientEnv env;  // no configuration: nothing may get as far as an action
  for (const Case& c : cases) {
    auto r = env.run(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, 124) << line << r.err;
    EXPECT_NE(r.err.find(c.diagnostic), std::string::npos) << line << r.err;
    EXPECT_NE(r.err.find("\nUsage: quorvel"), std::string::npos) << line << r.err;
    EXPECT_EQ(r.out, "") << line;
  }
}

TEST(CommandLine, HelpOnEveryNode) {
  ClientEnv env;
  for (const auto& [path, words] : all_nodes()) {
    const Node& node = *path.back();
    std::vector<std::string> args = words;
    args.push_back("--help");
    auto r = env.run(args);
    std::string name = commands::command_name(path);
    ASSERT_EQ(r.status, 0) << name << r.err;
    const std::string& page = r.out;
    EXPECT_EQ(page, commands::help_plain(path)) << name;  // not a terminal: plain text
    for (const char* section : {"NAME\n", "SYNOPSIS\n", "DESCRIPTION\n", "COMMON OPTIONS\n",
                                "EXIT STATUS\n", "--help[=FMT]", "--version"}) {
      EXPECT_NE(page.find(section), std::string::npos) << name << " lacks " << section;
    }
    for (const char* status :
         {"\n       0\n", "\n       123\n", "\n       124\n", "\n       125\n"}) {
      EXPECT_NE(page.find(status), std::string::npos) << name;
    }
    EXPECT_NE(page.find(node.doc), std::string::npos) << name;
    EXPECT_EQ(page.find("COMMANDS\n") != std::string::npos, !node.children.empty()) << name;
    for (const Node& child : node.children) {
      EXPECT_NE(page.find("       " + child.name + " "), std::string::npos) << name;
    }
    bool has_positional = false, has_option = false;
    for (const Arg& a : node.args) {
      EXPECT_NE(page.find(a.doc), std::string::npos) << name << " " << a.name;
      if (a.kind == Arg::Kind::positional) {
        has_positional = true;
        EXPECT_NE(page.find("       " + a.metavar), std::string::npos) << name;
      } else {
        has_option = true;
        std::string long_form = "--" + a.name + (a.metavar.empty() ? "" : "=" + a.metavar);
        EXPECT_NE(page.find(long_form), std::string::npos) << name << " " << long_form;
        if (a.short_name != 0) {
          EXPECT_NE(page.find(std::string("-") + a.short_name + " " + a.metavar + ", "),
                    std::string::npos)
              << name;
        }
      }
    }
    EXPECT_EQ(page.find("ARGUMENTS\n") != std::string::npos, has_positional) << name;
    EXPECT_EQ(page.find("\nOPTIONS\n") != std::string::npos, has_option) << name;
  }
}

TEST(CommandLine, HelpFormats) {
  ClientEnv env;
  std::string plain = env.run({"issues", "list", "--help=plain"}).out;
  EXPECT_NE(plain.find("-s STATE, --state=STATE"), std::string::npos);
  auto groff = env.run({"issues", "list", "--help=groff"});
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.out.rfind(".TH \"QUORVEL\\-ISSUES\\-LIST\" 1", 0), 0u) << groff.out;
  EXPECT_NE(groff.out.find(".SH \"COMMON OPTIONS\""), std::string::npos);
  // Neither a missing positional nor an unknown option or command stands in the way of help.
  for (std::vector<std::string> args : {std::vector<std::string>{"review", "--help"},
                                        {"changes", "--bogus", "--help"},
                                        {"bogus", "--help"}}) {
    EXPECT_EQ(env.run(args).status, 0) << args[0] << " " << args[1];
  }
}

// The groff source is ASCII throughout: groff reads other bytes as Latin-1 unless a
// preprocessor is asked for, which garbles the dash of the title and the ellipsis of synopses.
TEST(CommandLine, GroffPagesAreAscii) {
  ClientEnv env;
  for (const auto& [path, words] : all_nodes()) {
    std::vector<std::string> args = words;
    args.push_back("--help=groff");
    auto r = env.run(args);
    std::string name = commands::command_name(path);
    ASSERT_EQ(r.status, 0) << name << r.err;
    for (unsigned char c : r.out) ASSERT_LT(c, 0x80) << name << "\n" << r.out;
    if (path.size() == 1) {
      EXPECT_NE(r.out.find("\nquorvel \\- Quorvel \\(em a personal code forge for jj\n"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("\nquorvel COMMAND ...\n"), std::string::npos) << r.out;
    } else if (path.back()->children.empty()) {
      EXPECT_NE(r.out.find(" [OPTION]..."), std::string::npos) << name << r.out;
    }
  }
}

// --help=pager with the pager's end: a pager that never read the page leaves it to be printed
// plainly; one that read it and then failed ends the command with status 1 and one line, the
// page not printed a second time.
TEST(HelpPager, WhatThePagerDidDecidesTheOutcome) {
  ClientEnv env;
  std::string plain = env.run({"issues", "list", "--help=plain"}).out;
  ASSERT_GT(plain.size(), 10u);
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string out;  // a prefix when it ends with "..."
    std::string err;  // "*": not checked
  } cases[] = {
      {{{"PAGER", "cat"}}, 0, plain, ""},
      {{{"MANPAGER", "sed s/^/M:/"}, {"PAGER", "cat"}}, 0, "M:NAME\n...", ""},
      {{{"MANPAGER", ""}, {"PAGER", "no-such-pager-here"}}, 0, plain, "*"},
      // Blanks only are no pager: the next choice is taken (less, which copies to a pipe, or
      // plain text without it).
      {{{"MANPAGER", " \t"}, {"PAGER", "sed s/^/P:/"}}, 0, "P:NAME\n...", ""},
      {{{"PAGER", " \t\n "}}, 0, plain, ""},
      {{{"PAGER", "false"}}, 0, plain, ""},  // failed without reading: plain text
      {{{"PAGER", "true"}}, 0, "", ""},      // ended well without reading: its choice
      {{{"PAGER", "head -c 10"}}, 0, plain.substr(0, 10), ""},  // quit early: as less's q
      {{{"PAGER", "cat >/dev/null; exit 3"}},
       1,
       "",
       "quorvel: the pager 'cat >/dev/null; exit 3' exited with status 3\n"},
      // Read part, then failed: the part it showed is all there is.
      {{{"PAGER", "dd bs=1 count=10 2>/dev/null; exit 4"}},
       1,
       plain.substr(0, 10),
       "quorvel: the pager 'dd bs=1 count=10 2>/dev/null; exit 4' exited with status 4\n"},
      {{{"PAGER", "cat; kill -KILL $$"}},
       1,
       plain,
       "quorvel: the pager 'cat; kill -KILL $$' was ended by signal 9 (Killed)\n"},
  };
  for (const Case& c : cases) {
    auto r = env.run({"issues", "list", "--help=pager"}, "", c.env);
    const std::string& pager = c.env.back().second;
    EXPECT_EQ(r.status, c.status) << pager << r.err;
    if (c.out.size() >= 3 && c.out.substr(c.out.size() - 3) == "...") {
      EXPECT_EQ(r.out.rfind(c.out.substr(0, c.out.size() - 3), 0), 0u) << pager << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << pager;
    }
    if (c.err != "*") {
      EXPECT_EQ(r.err, c.err) << pager;
    }
  }
  // A pager that took the page but could not write it out.
  auto r = env.run_in_shell("exec \"$0\" \"$@\" >/dev/full", {"describe", "--help=pager"}, "",
                            {{"PAGER", "cat"}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("\nquorvel: the pager 'cat' exited with status 1\n"), std::string::npos)
      << r.err;
}

// The client starts no process group: the pager stays in quorvel's group (where a ^C at the
// terminal reaches both), and is quorvel's only child (no group keeper beside it).
TEST(HelpPager, ThePagerStaysInTheClientsGroup) {
  ClientEnv env;
  auto r = env.run({"describe", "--help=pager"}, "",
                   {{"PAGER",
                     "cat >/dev/null; cut -d' ' -f5 /proc/$$/stat /proc/$PPID/stat; "
                     "echo $$; cat /proc/$PPID/task/*/children"}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream out(r.out);
  std::string pager_group, client_group, pager, children;
  std::getline(out, pager_group);
  std::getline(out, client_group);
  std::getline(out, pager);
  std::getline(out, children);
  EXPECT_EQ(pager_group, client_group) << r.out;
  EXPECT_EQ(children, pager + " ") << r.out;
}

// Signal dispositions as /proc shows them for this process.
uint64_t ignored_signals(const std::string& status) {
  size_t at = status.find("SigIgn:\t");
  return at == std::string::npos ? ~uint64_t{0}
                                 : std::stoull(status.substr(at + 8, 16), nullptr, 16);
}

// ^C and ^\ at the pager are the pager's: quorvel outlives them and waits for the pager, which
// itself gets them as usual (not ignored because quorvel ignores them).
TEST(HelpPager, InterruptsWhileThePagerRunsAreThePagers) {
  ClientEnv env;
  std::string plain = env.run({"describe", "--help=plain"}).out;
  auto r =
      env.run({"describe", "--help=pager"}, "",
              {{"PAGER", "kill -INT $PPID; kill -QUIT $PPID; cat; cat /proc/self/status >&2"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, plain);
  const uint64_t interrupts = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGQUIT - 1));
  EXPECT_EQ(ignored_signals(r.err) & interrupts,
            ignored_signals(testing::read_file("/proc/self/status")) & interrupts)
      << r.err;
}

// Whether the file at `path` comes to hold `text` within 10 s.
bool comes_to_hold(const std::string& path, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (testing::read_file(path) != text) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(1000);
  }
  return true;
}

// On a terminal, as a user pages help: ^\ and ^C reach the pager, which keeps them or dies of
// them, and quorvel waits for the pager itself whatever it does with them, then ends with the
// pager's outcome and the terminal as it was (echo on), whether the pager put it back or not.
TEST(HelpPager, KeysOnATerminalAreThePagers) {
  ClientEnv env;
  std::string plain = env.run({"describe", "--help=plain"}).out;
  // Takes the page, turns echo off as a pager does, notes the keys it traps (a key it does not
  // trap ends it) and, once told to, turns echo on again and ends with $CODE.
  const std::string pager = env.home() + "/pager";
  testing::write_file(pager,
                      "#!/bin/sh\n"
                      "cat > \"$HOME/page\"\n"
                      "for sig in $TRAPS; do trap \"echo $sig >> '$HOME/keys'\" $sig; done\n"
                      "stty -echo < /dev/tty\n"
                      "echo ready > \"$HOME/ready\"\n"
                      "while [ ! -e \"$HOME/end\" ]; do sleep 0.01; done\n"
                      "stty echo < /dev/tty\n"
                      "exit \"${CODE:-0}\"\n");
  testing::sh("chmod +x '" + pager + "'");
  struct Case {
    std::string pager;  // $PAGER
    std::string traps;  // the keys the pager keeps; the other one ends it
    int status;
    std::string report;  // quorvel's line about the pager, "" for none
  } cases[] = {
      {pager, "INT QUIT", 0, ""},
      // Not a plain command: sh runs it and waits for it, and the keys leave sh standing.
      {"CODE=3 " + pager, "INT QUIT", 1,
       "quorvel: the pager 'CODE=3 " + pager + "' exited with status 3"},
      {pager, "INT", 1, "quorvel: the pager '" + pager + "' was ended by signal 3 (Quit)"},
      {"CODE=0 " + pager, "INT", 1,
       "quorvel: the pager 'CODE=0 " + pager + "' exited with status 131"},
  };
  for (const Case& c : cases) {
    testing::sh("cd '" + env.home() + "' && rm -f page keys ready end");
    OnTerminal t(env, {"describe", "--help=pager"}, OnTerminal::Mode::direct,
                 {{"PAGER", c.pager}, {"TRAPS", c.traps}});
    ASSERT_TRUE(comes_to_hold(env.home() + "/ready", "ready\n")) << c.pager << t.out;
    ASSERT_TRUE(t.echo_becomes(false)) << c.pager;
    t.type("\x03");
    ASSERT_TRUE(comes_to_hold(env.home() + "/keys", "INT\n")) << c.pager;
    t.type("\x1c");
    if (c.traps == "INT QUIT") {
      ASSERT_TRUE(comes_to_hold(env.home() + "/keys", "INT\nQUIT\n")) << c.pager;
      usleep(100 * 1000);  // time enough for quorvel to end if a key had ended it
      EXPECT_TRUE(t.running()) << c.pager << t.out;
      EXPECT_FALSE(t.echo_on()) << c.pager;  // the pager still has the terminal
      testing::write_file(env.home() + "/end", "");
    }
    EXPECT_EQ(t.finish(), c.status) << c.pager << t.out;
    // What quorvel wrote, after what the shells may have said of the keys ("Quit").
    size_t ours = std::min(t.out.find("quorvel:"), t.out.size());
    EXPECT_EQ(t.out.substr(ours), c.report.empty() ? "" : c.report + "\r\n") << c.pager;
    EXPECT_TRUE(t.echo_on()) << c.pager;
    EXPECT_EQ(testing::read_file(env.home() + "/page"), plain) << c.pager;
  }
}

// A signal that would end quorvel while the pager shows help (a hang-up, a kill from another
// terminal) leaves no pager behind on the terminal: quorvel waits for the pager, puts the
// terminal's settings back (this pager leaves echo off) and ends by that signal.
TEST(HelpPager, AnEndingSignalWaitsForThePagerThenEndsTheClient) {
  ClientEnv env;
  std::string plain = env.run({"issues", "create", "--help=plain"}).out;
  const std::string pager = env.home() + "/pager";
  testing::write_file(pager,
                      "#!/bin/sh\n"
                      "cat > \"$HOME/page\"\n"
                      "stty -echo < /dev/tty\n"
                      "echo $$ > \"$HOME/pid\"\n"
                      "echo ready > \"$HOME/ready\"\n"
                      "while [ ! -e \"$HOME/end\" ]; do sleep 0.01; done\n");
  testing::sh("chmod +x '" + pager + "'");
  struct Case {
    int sig;
    std::string pager;  // $PAGER
  } cases[] = {
      {SIGTERM, pager},
      // Not a plain command: sh runs it and waits for it, and is what quorvel waits for.
      {SIGHUP, ": && " + pager},
      {SIGUSR1, pager},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    testing::sh("cd '" + env.home() + "' && rm -f page pid ready end");
    OnTerminal t(env, {"issues", "create", "--help=pager"}, OnTerminal::Mode::direct,
                 {{"PAGER", c.pager}});
    ASSERT_TRUE(comes_to_hold(env.home() + "/ready", "ready\n")) << t.out;
    pid_t pager_pid = std::stoi(testing::read_file(env.home() + "/pid"));
    ASSERT_TRUE(t.echo_becomes(false));
    ASSERT_EQ(kill(t.program(), c.sig), 0);
    usleep(100 * 1000);  // time enough for quorvel to end if the signal had ended it
    EXPECT_TRUE(t.running());
    EXPECT_EQ(kill(pager_pid, 0), 0);  // the pager still has the terminal
    testing::write_file(env.home() + "/end", "");
    EXPECT_EQ(t.finish(), -1) << t.out;
    EXPECT_TRUE(WIFSIGNALED(t.wait_status) && WTERMSIG(t.wait_status) == c.sig) << t.wait_status;
    EXPECT_EQ(t.out, "");
    EXPECT_NE(kill(pager_pid, 0), 0);  // gone, and collected by quorvel
    EXPECT_TRUE(t.echo_on());
    EXPECT_EQ(testing::read_file(env.home() + "/page"), plain);
  }
}

TEST(CommandLine, VersionOnEveryNode) {
  ClientEnv env;
  for (const auto& [path, words] : all_nodes()) {
    std::vector<std::string> args = words;
    args.push_back("--version");
    auto r = env.run(args);
    EXPECT_EQ(r.status, 0) << commands::command_name(path);
    EXPECT_EQ(r.out, "0.1.0-dev\n") << commands::command_name(path);
  }
}

TEST(CommandLine, ValuesReachActionsUnchanged) {
  testing::FakeForge forge;
  ClientEnv env;
  env.configure(forge.url());
  struct Case {
    std::vector<std::string> args;
    std::string method, path, query;
  } cases[] = {
      {{"issues", "show", "--repo", "", ""}, "GET", "/api/v1//issues/", ""},
      {{"issues", "show", "--repo=", "7"}, "GET", "/api/v1//issues/7", ""},
      {{"issues", "list", "--repo=a/b", "-s", "closed", "-c", ""},
       "GET",
       "/api/v1/a/b/issues",
       "state=closed&change_id="},
      {{"issues", "list", "-sclosed", "--repo", "a/b"},
       "GET",
       "/api/v1/a/b/issues",
       "state=closed"},
      {{"ci", "show", "--repo", "n/r", "--", "-7"}, "GET", "/api/v1/n/r/ci/-7", ""},
      {{"change", "--json", "--repo", "n/r", "c1"}, "GET", "/api/v1/n/r/change/c1", ""},
      // Words that are not options of the command stay values; after "--" every word does.
      {{"changes", "--repo", "--bogus"}, "GET", "/api/v1/--bogus/changes", ""},
      {{"ci", "show", "--repo", "-x", "-7"}, "GET", "/api/v1/-x/ci/-7", ""},
      {{"ci", "show", "--repo=--json", "--", "--json"}, "GET", "/api/v1/--json/ci/--json", ""},
  };
  for (const Case& c : cases) {
    forge.clear_requests();
    env.run(c.args);
    auto reqs = forge.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.path;
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].query, c.query);
  }
  // --line arrives as an integer.
  forge.clear_requests();
  env.run({"issues", "create", "--repo", "n/r", "-c", "ch", "-f", "a.c", "--line", "+42", "body"});
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("\"line\":42"), std::string::npos) << reqs[0].body;
  forge.clear_requests();
  env.run({"issues", "create", "--repo", "n/r", "-c", "ch", "-f", "a.c", "-l", "-3", "body"});
  reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("\"line\":-3"), std::string::npos) << reqs[0].body;
}

TEST(CommandLine, FailureEscapingAnActionIs125) {
  ClientEnv env;
  // End of input at the first prompt of auth setup.
  auto r = env.run({"auth", "setup"}, "");
  EXPECT_EQ(r.status, 125);
  EXPECT_NE(r.err.find("quorvel: internal error, uncaught exception:\n"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace quorvel::clitest
