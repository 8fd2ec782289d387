// The auth commands driven through the real binary: setup through piped answers, servers,
// whoami; and the jj detection helpers through a fake jj on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

#include "cli/commands.h"
#include "tests/cli/client_env.h"
#include "tests/cli/on_terminal.h"

namespace quorvel::clitest {
namespace {

using testing::read_file;
using testing::write_file;

const char* kTitle = "Quorvel auth setup\n==================\n";
const std::vector<std::string> kSetup = {"auth", "setup", "-s", "x"};

std::string closing(const ClientEnv& env, const std::string& name, const std::string& url,
                    const std::string& host) {
  return "Config saved to " + env.config_path() + "\nServer '" + name + "' configured for " + url +
         "\nUse 'quorvel://" + host + "/...' URLs for git transport.\n";
}

// The first server configured needs no default question: it is written straight into the [default]
// table, as the saved file below shows.
TEST(AuthSetup, FirstServerBecomesDefaultWithoutAsking) {
  ClientEnv env;
  // Removes the xdg directory that ClientEnv's constructor made, so setup must create the
  // configuration directory itself; the 0700 check below tests the mode it chose.
  testing::sh("rm -rf '" + env.home() + "/xdg'");
  // Answers in prompt order: name, URL, key, secret, then an empty namespace. Piped input is not
  // echoed, so the prompts run together on one line of r.out.
  auto r = env.run({"auth", "setup"}, "work\nhttps://forge.example:8443\nAK1\nSK1\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kTitle) +
                       "Server name: Forge URL: Access Key ID: Secret Key: "
                       "Default namespace (optional): " +
                       closing(env, "work", "https://forge.example:8443", "forge.example:8443"));
  EXPECT_EQ(r.err, "");
  // With no namespace answered, the [default] table holds only server, and a blank line separates
  // it from the server's table.
  EXPECT_EQ(read_file(env.config_path()),
            "[default]\nserver = \"work\"\n\n[server.work]\nurl = \"https://forge.example:8443\"\n"
            "access_key_id = \"AK1\"\nsecret_key = \"SK1\"\n");
  // The file is 0600 and its directory 0700, since the secret key is stored there as plain text.
  struct stat st;
  ASSERT_EQ(stat(env.config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(env.config_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AuthSetup, ExistingServerOffersItsUrlAndAsksAboutDefault) {
  ClientEnv env;
  write_file(env.config_path(),
             "[default]\nserver = \"a\"\nnamespace = \"ns\"\n[server.a]\nurl = \"http://a\"\n"
             "[server.b]\nurl = \"http://b:1\"\n");
  // Each answer to the default question, with the server that must end up as default. Only "y" and
  // "Yes" switch it to b; "YES", a leading blank, a trailing carriage return and an empty answer
  // all keep a.
  struct Case {
    const char* answer;
    const char* default_server;
  } cases[] = {{"y", "b"}, {"Yes", "b"}, {"y\r", "a"}, {"YES", "a"}, {" y", "a"}, {"", "a"}};
  for (const Case& c : cases) {
    // Rewritten before every case, because an earlier case may have made b the default.
    write_file(env.config_path(),
               "[default]\nserver = \"a\"\nnamespace = \"ns\"\n[server.a]\nurl = \"http://a\"\n"
               "[server.b]\nurl = \"http://b:1\"\n");
    auto r =
        env.run({"auth", "setup", "--server", "b"}, std::string("\nK\nS\n\n") + c.answer + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kTitle) +
                         "Configured servers:\n  a (default)  http://a\n  b  http://b:1\n\n"
                         "Forge URL [http://b:1]: Access Key ID: Secret Key: "
                         "Default namespace (optional): Set 'b' as default server? (y/N): " +
                         closing(env, "b", "http://b:1", "b:1"))
        << c.answer;
    std::string text = read_file(env.config_path());
    // rfind with position 0 checks a prefix: the file must start with a [default] table naming the
    // expected server and still holding namespace "ns".
    EXPECT_EQ(text.rfind(std::string("[default]\nserver = \"") + c.default_server +
                             "\"\nnamespace = \"ns\"\n",
                         0),
              0u)
        << c.answer << text;
  }
}

TEST(AuthSetup, EmptyRequiredAnswersExit1AndSaveNothing) {
  // Each case leaves one required answer empty, earlier answers given either at the prompt or by
  // -s or --server=; the error must be the last thing on stdout.
  struct Case {
    std::vector<std::string> args;
    const char* input;
    const char* message;
  } cases[] = {
      {{}, "\n", "Error: Server name is required.\n"},
      {{}, "x\n\n", "Error: Forge URL is required.\n"},
      {{"-s", "x"}, "u\n\n", "Error: Access Key ID is required.\n"},
      {{"--server=x"}, "u\nk\n\n", "Error: Secret Key is required.\n"},
  };
  for (const Case& c : cases) {
    ClientEnv env;
    std::vector<std::string> args = {"auth", "setup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = env.run(args, c.input);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - std::string(c.message).size()), c.message);
    EXPECT_EQ(r.err, "");
    // Compared with the empty string: the failed run wrote no configuration.
    EXPECT_EQ(read_file(env.config_path()), "") << "nothing saved";
  }
}

TEST(AuthSetup, BlankUrlIsAccepted) {
  ClientEnv env;
  // A URL of two blanks is not rejected as empty the way a blank name or key is; it is kept as
  // typed, blanks and all.
  auto r = env.run({"auth", "setup", "--server", "x"}, "  \nK\nS\nns\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Server 'x' configured for   \n"), std::string::npos) << r.out;
}

TEST(AuthSetup, SecretIsNotEchoedOnATerminal) {
  // The same check under two OnTerminal modes; each run gets a fresh ClientEnv.
  for (auto mode : {OnTerminal::Mode::direct, OnTerminal::Mode::not_controlling}) {
    ClientEnv env;
    OnTerminal t(env, kSetup, mode);
    ASSERT_TRUE(t.wait_for("Forge URL: ")) << t.out;
    t.type("http://u\n");
    ASSERT_TRUE(t.wait_for("Access Key ID: ")) << t.out;
    t.type("KEY\n");
    ASSERT_TRUE(t.wait_for("Secret Key: ")) << t.out;
    t.type("SECRET\n");
    ASSERT_TRUE(t.wait_for("Default namespace (optional): ")) << t.out;
    t.type("\n");
    EXPECT_EQ(t.finish(), 0) << t.out;
    // Only the line feed typed after the secret shows; the other answers echo as usual.
    EXPECT_NE(t.out.find("Access Key ID: KEY\r\nSecret Key: \r\nDefault namespace"),
              std::string::npos)
        << t.out;
    // The typed secret appears nowhere in what the terminal showed, yet it reaches the file.
    EXPECT_EQ(t.out.find("SECRET"), std::string::npos) << t.out;
    EXPECT_TRUE(t.echo_on());
    EXPECT_NE(read_file(env.config_path()).find("secret_key = \"SECRET\""), std::string::npos);
  }
}

TEST(AuthSetup, SignalAtTheSecretPromptRestoresEchoThenEndsTheProgram) {
  // Two signals are sent by typing the terminal's interrupt (^C) and quit (^\) keys, and two by
  // kill(); all four arrive while echo is off.
  struct Case {
    int sig;
    const char* typed;  // the key that sends it, or nothing for kill()
  } cases[] = {{SIGINT, "\x03"}, {SIGQUIT, "\x1c"}, {SIGTERM, ""}, {SIGHUP, ""}};
  for (const Case& c : cases) {
    ClientEnv env;
    OnTerminal t(env, kSetup);
    ASSERT_TRUE(t.wait_for("Forge URL: ")) << t.out;
    t.type("http://u\nKEY\n");
    ASSERT_TRUE(t.wait_for("Secret Key: ")) << t.out;
    // Echo is off at this point, so the signal arrives while the program has changed the
    // terminal's settings.
    EXPECT_FALSE(t.echo_on());
    if (*c.typed != '\0') {
      t.type(c.typed);
    } else {
      kill(t.program(), c.sig);
    }
    // finish() gives -1 when the program dies of a signal; wait_status must show the very signal
    // sent, so the program restores echo and still ends by it rather than exiting with a status.
    EXPECT_EQ(t.finish(), -1) << strsignal(c.sig) << t.out;
    EXPECT_TRUE(WIFSIGNALED(t.wait_status) && WTERMSIG(t.wait_status) == c.sig)
        << strsignal(c.sig) << " " << t.wait_status;
    EXPECT_TRUE(t.echo_on()) << strsignal(c.sig);
    EXPECT_EQ(read_file(env.config_path()), "");
  }
}

// Runs auth setup as a shell's foreground job up to the secret prompt, with echo off, and sends
// it `sig` there.
void stop_at_secret_prompt(OnTerminal& t, int sig) {
  // ASSERT in a void helper only returns from the helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(t.wait_for("Forge URL: ")) << t.out;
  t.type("http://u\nKEY\n");
  ASSERT_TRUE(t.wait_for("Secret Key: ")) << t.out;
  // Waits until echo is off, so the signal is only sent once the prompt has changed the terminal.
  ASSERT_TRUE(t.echo_becomes(false));
  kill(t.program(), sig);
}

// Stopped at the secret prompt (^Z, or a read or write from the background), the program gives
// the terminal its settings back before it stops, so the shell echoes again; continued in the
// foreground, it turns echo off again before the secret is typed.
TEST(AuthSetup, StoppedAtTheSecretPromptTheShellGetsEchoBack) {
  // SIGTSTP is what ^Z sends; SIGTTIN and SIGTTOU are what a background read or write from the
  // terminal gets.
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    ClientEnv env;
    OnTerminal t(env, kSetup, OnTerminal::Mode::job_control);
    ASSERT_NO_FATAL_FAILURE(stop_at_secret_prompt(t, sig));
    // next_event yields the program's next wait status: a stop or a continue.
    int event = t.next_event();
    ASSERT_TRUE(WIFSTOPPED(event) && WSTOPSIG(event) == sig) << strsignal(sig) << " " << event;
    EXPECT_TRUE(t.echo_on()) << strsignal(sig);
    t.order('b');  // the shell's prompt, with echo
    t.order('f');  // fg
    kill(t.program(), SIGCONT);
    event = t.next_event();
    ASSERT_TRUE(WIFCONTINUED(event)) << strsignal(sig) << " " << event;
    // After the continue in the foreground, echo must go off again before the secret is typed, or
    // it would show.
    ASSERT_TRUE(t.echo_becomes(false)) << strsignal(sig);
    t.type("SECRET\n");
    ASSERT_TRUE(t.wait_for("Default namespace (optional): ")) << t.out;
    t.type("\n");
    EXPECT_EQ(t.finish(), 0) << strsignal(sig) << t.out;
    EXPECT_EQ(t.out.find("SECRET"), std::string::npos) << strsignal(sig) << t.out;
    EXPECT_NE(read_file(env.config_path()).find("secret_key = \"SECRET\""), std::string::npos);
  }
}

// Continued in the background (`bg`), the program leaves the shell's terminal alone and stops
// again at its read; continued in the foreground, it hides the answer again. SIGSTOP, which no
// program sees, is followed the same way: the continue turns echo off again.
TEST(AuthSetup, ContinuedInTheBackgroundTheSecretPromptLeavesTheTerminalAlone) {
  for (int sig : {SIGTSTP, SIGSTOP}) {
    ClientEnv env;
    OnTerminal t(env, kSetup, OnTerminal::Mode::job_control);
    ASSERT_NO_FATAL_FAILURE(stop_at_secret_prompt(t, sig));
    int event = t.next_event();
    ASSERT_TRUE(WIFSTOPPED(event) && WSTOPSIG(event) == sig) << event;
    t.order('b');
    if (sig == SIGSTOP) t.set_echo(true);  // what bash does for a stopped job
    kill(t.program(), SIGCONT);            // bg
    event = t.next_event();
    // Then its read of the answer, from the background. (Its continue goes unreported when
    // the stop follows before the shell asks.)
    if (WIFCONTINUED(event)) event = t.next_event();
    // Continued in the background, the program's read stops it with SIGTTIN, and echo is still on:
    // the continue did not touch the shell's terminal.
    ASSERT_TRUE(WIFSTOPPED(event) && WSTOPSIG(event) == SIGTTIN) << event;
    EXPECT_TRUE(t.echo_on()) << strsignal(sig);
    t.order('f');
    kill(t.program(), SIGCONT);
    event = t.next_event();
    ASSERT_TRUE(WIFCONTINUED(event)) << event;
    ASSERT_TRUE(t.echo_becomes(false)) << strsignal(sig);
    // The secret and the empty namespace answer typed in one write.
    t.type("SECRET\n\n");
    EXPECT_EQ(t.finish(), 0) << t.out;
    EXPECT_EQ(t.out.find("SECRET"), std::string::npos) << t.out;
    EXPECT_NE(read_file(env.config_path()).find("secret_key = \"SECRET\""), std::string::npos);
  }
}

// All four answers arrive before the secret prompt switches echo off; the saved file proves none
// of the pending input was lost by that switch.
TEST(AuthSetup, AnswersTypedAheadOnATerminalAreKept) {
  ClientEnv env;
  OnTerminal t(env, kSetup);
  ASSERT_TRUE(t.wait_for("Forge URL: ")) << t.out;
  t.type("http://u\nKEY\nSECRET\nns\n");  // pasted at once, before the later prompts
  EXPECT_EQ(t.finish(), 0) << t.out;
  EXPECT_EQ(read_file(env.config_path()),
            "[default]\nserver = \"x\"\nnamespace = \"ns\"\n\n[server.x]\nurl = \"http://u\"\n"
            "access_key_id = \"KEY\"\nsecret_key = \"SECRET\"\n");
}

// Input ends after the key, before any secret: the run ends with 125, the status for an uncaught
// failure, and writes nothing.
TEST(AuthSetup, EndOfInputIsAnInternalErrorAndSavesNothing) {
  ClientEnv env;
  auto r = env.run({"auth", "setup", "-s", "x"}, "http://u\nK\n");
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(read_file(env.config_path()), "");
}

TEST(AuthSetup, UnreadableConfigurationIsKeptAsBackup) {
  ClientEnv env;
  // The trailing "[" makes the file unparseable.
  const std::string old = "[server.keep]\nurl = \"http://k\"\n[\n";
  write_file(env.config_path(), old);
  auto r = env.run({"auth", "setup", "-s", "n"}, "http://n\nK\nS\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // No list of configured servers is shown, so the unreadable file counts as having none.
  EXPECT_EQ(r.out.find("Configured servers:"), std::string::npos);  // reads as empty
  EXPECT_EQ(r.err, "Kept the unreadable configuration file as " + env.config_path() + ".bak\n");
  EXPECT_EQ(read_file(env.config_path() + ".bak"), old);
  struct stat st;
  ASSERT_EQ(stat((env.config_path() + ".bak").c_str(), &st), 0);
  // The backup keeps mode 0600, as it may hold secret keys.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(env.config_path()).find("[server.n]"), std::string::npos);
  // Broken a second time: the first backup stays, the line names the new one.
  const std::string second = "[server.n]\nurl = \"http://n2\"\n[\n";
  write_file(env.config_path(), second);
  r = env.run({"auth", "setup", "-s", "n"}, "http://n\nK\nS\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Kept the unreadable configuration file as " + env.config_path() + ".bak.1\n");
  EXPECT_EQ(read_file(env.config_path() + ".bak"), old);
  EXPECT_EQ(read_file(env.config_path() + ".bak.1"), second);
}

// Without a configuration the command still succeeds, with a hint. Then a repeated [server.a]
// table is listed twice, in file order, and both copies are marked default since the name matches.
TEST(AuthServers, ListsPaddedNamesAndMarksDefaults) {
  ClientEnv env;
  auto r = env.run({"auth", "servers"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No servers configured. Run 'quorvel auth setup' first.\n");
  write_file(
      env.config_path(),
      "[default]\nserver = \"a\"\n[server.a]\nurl = \"http://a\"\n"
      "[server.a-very-long-server-name]\nurl = \"http://l\"\n[server.a]\nurl = \"http://a2\"\n"
      "[server.caf\xC3\xA9]\nurl = \"http://c\"\n");
  r = env.run({"auth", "servers"});
  EXPECT_EQ(r.status, 0);
  // The width counts bytes: the two-byte letter leaves room for 11 blanks, not 12.
  EXPECT_EQ(r.out,
            "a                 http://a  (default)\n"
            "a-very-long-server-name  http://l\n"
            "a                 http://a2  (default)\n"
            "caf\xC3\xA9             http://c\n");
}

// Plain output is the message field alone; --json prints the whole body, pretty with two-space
// indentation.
TEST(AuthWhoami, MessageOrPrettyJson) {
  testing::FakeForge forge;
  ClientEnv env;
  env.configure(forge.url());
  forge.set_api_response("GET", "/api/v1/user", {.body = R"({"message":"you are tester","x":1})"});
  EXPECT_EQ(env.run({"auth", "whoami"}).out, "you are tester\n");
  EXPECT_EQ(env.run({"auth", "whoami", "--json"}).out,
            "{\n  \"message\": \"you are tester\",\n  \"x\": 1\n}\n");
}

// The jj helpers, in process: PATH points at a fake jj.
class JjDetection : public ::testing::Test {
 protected:
  // The helpers run in this process, so the test's own PATH is changed, with the fake jj's
  // directory first, and put back in TearDown.
  void SetUp() override {
    saved_path_ = std::getenv("PATH");
    setenv("PATH", (bin_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }
  void jj(testing::FakeJjOptions o) { testing::install_fake_jj(bin_.path(), o); }
  testing::TempDir bin_;
  std::string saved_path_;
};

TEST(RemoteLines, ParseRemoteLine) {
  struct Case {
    const char* line;
    std::optional<std::string> repo;
  } cases[] = {
      {"origin quorvel://host/ns/repo", "ns/repo"},
      {"origin quorvel://host:2222/ns/repo", "ns/repo"},
      {"  origin quorvel://ns/repo \r", "ns/repo"},
      {"o quorvel://host/a/b/c", "b/c"},
      {"o quorvel://host/ns/repo/", "repo/"},
      {"o quorvel://host", std::nullopt},
      {"o quorvel://", std::nullopt},
      {"o QUORVEL://host/ns/repo", std::nullopt},
      {"o https://host/ns/repo", std::nullopt},
      {"o  quorvel://host/ns/repo", std::nullopt},
      {"o\tquorvel://host/ns/repo", std::nullopt},
      {"quorvel://host/ns/repo", std::nullopt},
      {"o quorvel://host/ns/repo extra", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(commands::parse_remote_line(c.line), c.repo) << c.line;
}

TEST_F(JjDetection, RepoFromFirstForgeRemote) {
  // The first remote whose line parses wins: the https remote and the hostless "bad" one are
  // skipped, and "first" is taken over "second".
  jj({.change_output = std::nullopt,
      .remotes_output = "github https://github.com/x/y\nbad quorvel://h\n"
                        "first quorvel://h/ns/one\nsecond quorvel://h/ns/two"});
  EXPECT_EQ(commands::detect_repo(), "ns/one");
  EXPECT_EQ(commands::resolve_repo(std::nullopt), "ns/one");
  // A given --repo is used unchecked, without running jj.
  std::string before = testing::fake_jj_calls(bin_.path());
  EXPECT_EQ(commands::resolve_repo(std::string("")), "");
  EXPECT_EQ(commands::resolve_repo(std::string("norepo")), "norepo");
  EXPECT_EQ(testing::fake_jj_calls(bin_.path()), before);
  // A failing jj still has its printed lines used; no jj at all gives none.
  jj({.change_output = std::nullopt, .remotes_output = "o quorvel://h/n/r\n", .exit_code = 3});
  EXPECT_EQ(commands::detect_repo(), "n/r");
  // With default options no repository is found, and with no jj on PATH at all the result is the
  // same.
  jj({});
  EXPECT_EQ(commands::detect_repo(), std::nullopt);
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(commands::detect_repo(), std::nullopt);
}

// The first line is trimmed of blanks and a carriage return. A blank first line gives no id even
// when later lines have text, and so does a failing jj.
TEST_F(JjDetection, ChangeIdIsTheTrimmedFirstLine) {
  struct Case {
    std::optional<std::string> output;
    std::optional<std::string> id;
  } cases[] = {
      {"kxyz123", "kxyz123"},  {" kxyz123 \r\nmore\n", "kxyz123"},
      {"   \n", std::nullopt}, {"\nlater", std::nullopt},
      {"", std::nullopt},      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    jj({.change_output = c.output, .remotes_output = std::nullopt});
    EXPECT_EQ(commands::detect_change_id(), c.id) << c.output.value_or("<fails>");
  }
  // The first 36 characters of the call record are the exact arguments of the change-id query
  // ("log --no-graph -T change_id -r @" is 32), its line feed, and the start of the next recorded
  // call.
  EXPECT_EQ(testing::fake_jj_calls(bin_.path()).substr(0, 36),
            "log --no-graph -T change_id -r @\nlog");
}

}  // namespace
}  // namespace quorvel::clitest
