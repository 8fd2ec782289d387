// What the client refuses or reports rather than failing silently: output that cannot be
// written, server names that would not read back, base URLs that would swallow the API path,
// a configuration that cannot be saved; and output that can be written only slowly, which
// arrives whole. Runs the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/file.h"
#include "tests/cli/client_env.h"

namespace quorvel::clitest {
namespace {

constexpr const char* kRun = "\"$0\" \"$@\"";

// An issue listing of `count` issues, long enough to be written in many pieces.
std::string issue_listing(int count) {
  std::string issues = R"({"issues":[)";
  for (int i = 1; i <= count; ++i) {
    issues.append(i == 1 ? "" : ",").append(R"({"id":)").append(std::to_string(i));
    issues.append(R"(,"state":"open","title":"A title of some length","author":"ann"})");
  }
  return issues + "]}";
}

TEST(Refusals, ReportedWithStatus1AndNothingSaved) {
  testing::FakeForge forge;
  // A listing of many pieces, so that writes fail in its middle.
  forge.set_api_response("GET", "/api/v1/n/r/issues", {200, issue_listing(5000)});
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

// What `quorvel args...` in `env` wrote on the stream `fd` (1 or 2), a pipe in non-blocking
// mode (as a parent may leave it) that is read only once it is full or the program has ended,
// and on the other stream, a file; and its exit status (-1 when it did not exit).
struct LateRead {
  int status = -1;
  std::string piped, other;
};
LateRead run_read_late(const ClientEnv& env, const std::vector<std::string>& args, int fd) {
  QuorvelExec quorvel(env, args);
  const std::string other_path = env.home() + "/other";
  int other = open(other_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int pipe_fds[2];
  if (other < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  file::Fd reading(pipe_fds[0]);
  fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);  // the smallest pipe fills soonest
  fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], fd);
    dup2(other, 3 - fd);
    quorvel.exec();
  }
  close(pipe_fds[1]);
  close(other);
  LateRead r;
  if (pid < 0) return r;
  const int capacity = fcntl(reading.get(), F_GETPIPE_SZ);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int queued = 0; ioctl(reading.get(), FIONREAD, &queued) == 0 && queued < capacity;) {
    siginfo_t info{};
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    if (std::chrono::steady_clock::now() > deadline) break;
    usleep(1000);
  }
  char buf[65536];
  for (ssize_t n; (n = read(reading.get(), buf, sizeof buf)) != 0;) {
    if (n > 0) r.piped.append(buf, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.other = testing::read_file(other_path);
  return r;
}

// A parent may hand the client a standard output or error in non-blocking mode and read it
// late: the client waits for the reader, and every byte arrives.
TEST(SlowOutput, ANonBlockingStreamGetsEveryByte) {
  testing::FakeForge forge;
  forge.set_api_response("GET", "/api/v1/n/r/issues", {200, issue_listing(2000)});
  const std::string message(100000, 'm');
  forge.set_api_response("GET", "/api/v1/n/r/issues/7",
                         {404, R"({"message":")" + message + R"("})"});
  ClientEnv env;
  env.configure(forge.url());
  const std::string listing = env.run({"issues", "list", "--repo", "n/r"}).out;
  ASSERT_GT(listing.size(), 10000u);
  struct Case {
    std::vector<std::string> args;
    int fd;  // the non-blocking stream
    int status;
    std::string out, err;
  } cases[] = {
      {{"issues", "list", "--repo", "n/r"}, 1, 0, listing, ""},
      {{"issues", "show", "--repo", "n/r", "7"}, 2, 1, "", "Error 404: " + message + "\n"},
  };
  for (const Case& c : cases) {
    LateRead r = run_read_late(env, c.args, c.fd);
    const std::string& out = c.fd == 1 ? r.piped : r.other;
    const std::string& err = c.fd == 1 ? r.other : r.piped;
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << err.substr(0, 200);
    // Compared whole, not printed: they are long.
    EXPECT_TRUE(out == c.out) << c.args[1] << ": " << out.size() << " bytes out";
    EXPECT_TRUE(err == c.err) << c.args[1] << ": " << err.size() << " bytes on stderr";
  }
}

}  // namespace
}  // namespace quorvel::clitest
