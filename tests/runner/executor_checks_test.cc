// The executor's pure parts: name and image checks, value cleaning, scrubbing, the shell
// script, the podman argument vector and the container environment file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "runner/invocation.h"
#include "runner/job_env.h"
#include "runner/scrubber.h"
#include "tests/support/subprocess.h"

namespace quorvel::executor {
namespace {

using testing::read_file;
using testing::TempDir;

// Sets (or, with null, unsets) one variable of our environment for its lifetime.
class EnvOverride {
 public:
  // The old value is saved before the change, so the destructor can restore it.
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  // Restores the saved value, or unsets a variable that was unset before.
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Copying is disabled, so the restore happens exactly once.
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  // An optional tells "unset" apart from an empty value.
  std::optional<std::string> old_;
};

// A leading "-" is refused, because the name goes into podman's argument vector, where it would
// read as an option. Spaces, shell characters, a newline, empty names and non-ASCII bytes are
// refused too. A registry with a port, a path and a digest is accepted.
TEST(ExecutorChecks, ImageNames) {
  struct Case {
    std::string image;
    bool valid;
  };
  const Case cases[] = {
      {"base:3.19", true},     {"ns/img:1.0", true},
      {"Img_1.0", true},       {"registry.example.org:5000/ns/img@sha256:0ab9", true},
      {"a-b", true},           {"-it", false},
      {"--privileged", false}, {"a b", false},
      {"x;y", false},          {"img$(id)", false},
      {"img\n", false},        {"", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_image_name(c.image), c.valid) << c.image;
}

// A key starts with a letter or an underscore and then has only letters, digits and underscores,
// lower case allowed. The length-3 string checks that an embedded NUL is refused rather than
// ending the key.
TEST(ExecutorChecks, EnvKeys) {
  struct Case {
    std::string key;
    bool valid;
  };
  const Case cases[] = {
      {"A", true},         {"_", true},    {"_x9", true},  {"TOKEN_2", true},
      {"lower", true},     {"", false},    {"1X", false},  {"A-B", false},
      {"A B", false},      {"A=B", false}, {"A.B", false}, {std::string("A\0B", 3), false},
      {"\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_env_key(c.key), c.valid) << c.key;
}

// Every CR and LF is removed wherever it appears. Tabs, spaces and an inner NUL are kept.
TEST(ExecutorChecks, SanitizeEnvValue) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\r\nb", "ab"},
      {"\n\r\n\r", ""},
      {"x\ty z", "x\ty z"},
      {std::string("n\0ul\n", 5), std::string("n\0ul", 4)},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_env_value(c.in), c.out) << c.in;
}

// Each occurrence becomes "***", and the longest values go first. For "aa" over "aaaaa", the
// matches at 0 and 2 give "******a". In "later secret sees stars", "x" becomes "***", and then "*"
// turns each of those 3 stars into "***", giving 9. In the last row, "a**" is absent from "ab", so
// scrubbing "b" gives "a***", which is not searched again.
TEST(ExecutorChecks, ScrubSecrets) {
  struct Case {
    const char* what;
    Pairs secrets;
    std::string text, out;
  };
  const Case cases[] = {
      {"every occurrence", {{"T", "tok"}}, "tok tok-tok\n", "*** ***-***\n"},
      {"no secrets", {}, "tok\n", "tok\n"},
      {"empty value skipped", {{"E", ""}}, "a b\n", "a b\n"},
      {"case-sensitive", {{"T", "Tok"}}, "tok TOK Tok\n", "tok TOK ***\n"},
      {"non-overlapping, left to right", {{"T", "aa"}}, "aaaaa\n", "******a\n"},
      // Longest first, whatever the order: a shorter secret leaves no remainder of a longer.
      {"shorter value first", {{"S", "abc"}, {"L", "abcdef-LONG"}}, "abcdef-LONG\n", "***\n"},
      {"longer value first", {{"L", "abcdef"}, {"S", "abc"}}, "abcdef abc\n", "*** ***\n"},
      {"ends with a shorter", {{"S", "LONG"}, {"L", "abcdef-LONG"}}, "abcdef-LONG\n", "***\n"},
      // The forms a command can print.
      {"multi-line value printed whole",
       {{"K", "-----BEGIN KEY-----\r\nMIIEvQIBADAN\r\nab\r\n-----END KEY-----\r\n"}},
       "-----BEGIN KEY-----\nMIIEvQIBADAN\nab\n-----END KEY-----\n",
       "***\n***\nab\n***\n"},
      {"trailing LF", {{"T", "tok3n\n"}}, "x tok3n y\n", "x *** y\n"},
      {"trailing CR", {{"T", "tok3n\r"}}, "x tok3n y\n", "x *** y\n"},
      {"CR and LF stripped, as in the env file", {{"T", "ab\r\ncd"}}, "abcd\n", "***\n"},
      // As the line reader gives a line: a CR inside it kept, the one before its LF gone.
      {"a line with a CR inside, printed with printf '%s\\n'",
       {{"K", "ab\rcd\nxyz1"}},
       "ab\rcd\n",
       "***\n"},
      {"a value ending in CR, printed with echo", {{"T", "pa\rss\r"}}, "pa\rss\n", "***\n"},
      {"cut at NUL, as execve passes it",
       {{"T", std::string("tok3n\0rest", 10)}},
       "tok3n\n",
       "***\n"},
      {"later secret sees stars", {{"A", "x"}, {"B", "*"}}, "x\n", "*********\n"},
      {"name plays no part", {{"tok", "v"}}, "tok\n", "tok\n"},
      {"binary bytes",
       {{"B", std::string("\0\xff", 2)}},
       std::string("a\0\xff"
                   "b",
                   4),
       "a***b"},
      {"value spans the whole text", {{"W", "line\n"}}, "line\n", "***"},
      {"two-byte value at the very end", {{"T", "ab"}}, "xxab", "xx***"},
      {"value longer than the text",
       {{"L", "much longer than the text"}, {"S", "te"}},
       "text",
       "***xt"},
      {"stars of a longer one are not re-read", {{"A", "b"}, {"B", "a**"}}, "ab", "a***"},
  };
  // Each case builds a fresh Scrubber from its own secrets.
  for (const Case& c : cases) EXPECT_EQ(Scrubber(c.secrets).scrub(c.text), c.out) << c.what;
}

// Output read many lines at a time is scrubbed as if line by line, whether the secrets begin
// with few distinct bytes (a search for each) or with many (one pass over the text).
TEST(ExecutorChecks, ScrubLinesScrubsEachLineOnItsOwn) {
  const Pairs many = {{"A", "alpha"}, {"B", "bravo"},   {"C", "charlie"},    {"D", "delta"},
                      {"E", "echo"},  {"F", "foxtrot"}, {"K", "key1\nkey2"}, {"T", "tail\n"}};
  // The first three secrets of many, so both ways of searching are covered.
  const Pairs few(many.begin(), many.begin() + 3);
  const std::string texts[] = {
      "x alpha\nbravo y charlie\nno\n\ndelta\nlast echo foxtrot\n",
      "key1\nkey2\nkey1key2\ntail\ntail tail\n",
      "alph\na\nbrav",
      "alpha",
      "",
      "\n\n",
      "nothing here\nat all\n",
  };
  for (const Pairs* secrets : {&few, &many}) {
    Scrubber scrubber(*secrets);
    for (const std::string& text : texts) {
      std::string by_line;
      // Splits at each LF, keeping the LF with its line. The last piece may have none. Scrubbing
      // each piece and joining them gives the reference.
      for (std::size_t from = 0; from < text.size();) {
        std::size_t end = text.find('\n', from);
        end = end == std::string::npos ? text.size() : end + 1;
        by_line += scrubber.scrub(text.substr(from, end - from));
        from = end;
      }
      EXPECT_EQ(scrubber.scrub_lines(text), by_line) << secrets->size() << ": " << text;
    }
  }
}

// A stream whose texts end anywhere, inside a secret too, comes out as scrub_lines() gives the
// whole stream: a secret across a cut is caught, and a later secret still sees the stars of an
// earlier one.
TEST(ExecutorChecks, StreamScrubberCatchesSecretsAcrossEveryCut) {
  const Pairs secrets = {{"A", "x"}, {"B", "*x*"}, {"L", "s3cr3t-long"}, {"T", "tail\n"}};
  const std::string texts[] = {
      "ab s3cr3t-long cd s3cr3t-longs3cr3t-long\n",
      "s3cr3t-lon\ng s3cr3t-long tail\ntail\n",
      "x *x* xx\nno secret here\n",
      "s3cr3t-long",
  };
  Scrubber scrubber(secrets);
  for (const std::string& text : texts) {
    // The stream ends with a line end, as the line reader always gives one.
    const std::string whole = text.ends_with('\n') ? text : text + "\n";
    const std::string expected = scrubber.scrub_lines(whole);
    // Tries every first cut, with the second cut at every third byte from it, giving three chunks
    // per split.
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
      for (std::size_t second = cut; second <= whole.size(); second += 3) {
        // A fresh StreamScrubber per split, since it carries unfinished text from one scrub call
        // to the next.
        StreamScrubber stream(scrubber);
        std::string out = stream.scrub(whole.substr(0, cut));
        out += stream.scrub(whole.substr(cut, second - cut));
        out += stream.scrub(whole.substr(second));
        EXPECT_EQ(out, expected) << text << " cut at " << cut << " and " << second;
      }
    }
  }
}

// The directory is single-quoted, with each ' written as '\''. For example, "/tmp/it's" becomes
// 'tmp/it'\''s'. The command follows "&&" unquoted.
TEST(ExecutorChecks, HostScriptQuotesTheDirectory) {
  struct Case {
    std::string dir, command, script;
  };
  const Case cases[] = {
      {"/tmp/quorvel-runner/job-42", "make test", "cd '/tmp/quorvel-runner/job-42' && make test"},
      {"/tmp/it's", "ls", "cd '/tmp/it'\\''s' && ls"},
      {"/a b/$(x)`y`", "true", "cd '/a b/$(x)`y`' && true"},
      {"''", "true", "cd ''\\'''\\''' && true"},
      {"/d", "echo 'q' && exit 3", "cd '/d' && echo 'q' && exit 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(host_script(c.dir, c.command), c.script);
}

TEST(ExecutorChecks, QuotedDirectorySurvivesTheShell) {
  // What the shell makes of the quoting is what matters: every awkward byte comes back intact.
  for (std::string dir : {"/tmp/it's", "/x/'\"$HOME`id`\\ *", "'", "a\nb"}) {
    // Runs the quoted text through a real shell. printf %s adds no newline, so "a\nb" must come
    // back exactly.
    EXPECT_EQ(testing::sh("printf %s " + shell_quote(dir)).out, dir);
  }
}

TEST(ExecutorChecks, PodmanArgumentVector) {
  // The job directory is mounted at /work with nosuid,nodev, the env file is passed by path, and
  // the command is one argument to sh -c.
  std::vector<std::string> argv =
      podman_argv("ns/img:1.0", "/w/job-7", "/w/job-7.env", "quorvel-1-2", "cd sub && make");
  std::vector<std::string> expected = {"podman",
                                       "run",
                                       "--rm",
                                       "--name",
                                       "quorvel-1-2",
                                       "--security-opt",
                                       "no-new-privileges",
                                       "-v",
                                       "/w/job-7:/work:nosuid,nodev",
                                       "-w",
                                       "/work",
                                       "--env-file",
                                       "/w/job-7.env",
                                       "ns/img:1.0",
                                       "sh",
                                       "-c",
                                       "cd sub && make"};
  EXPECT_EQ(argv, expected);
  // Two calls in a row must give different names.
  EXPECT_NE(unique_container_name(), unique_container_name());
}

TEST(ExecutorChecks, EnvFileHoldsCleanedSecretsBesideTheJobDirectory) {
  TempDir work;
  std::string job_dir = work.path() + "/job-42";
  Pairs secrets = {{"TOKEN", "t0k"},      {"1X", "skipped"}, {"A-B", "skipped"},
                   {"MULTI", "a\r\nb\n"}, {"EMPTY", ""},     {"TOKEN", "again"}};
  // Invalid keys are dropped. Duplicates stay, in order. CR and LF are removed from values, and
  // empty values are kept.
  auto path = write_env_file(job_dir, secrets);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, work.path() + "/job-42.env");
  EXPECT_EQ(read_file(*path), "TOKEN=t0k\nMULTI=ab\nEMPTY=\nTOKEN=again\n");
  // lstat does not follow links, so S_ISREG also proves the path is not a symlink.
  struct stat st {};
  ASSERT_EQ(lstat(path->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A trailing slash on the directory names the same file.
  auto again = write_env_file(job_dir + "/", {{"X", "1"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(read_file(*path), "X=1\n");
}

TEST(ExecutorChecks, EnvFileNeverFollowsAPlantedSymlink) {
  TempDir work;
  std::string victim = work.path() + "/victim";
  testing::write_file(victim, "precious\n");
  // Plants a link at the exact path the env file will take.
  ASSERT_EQ(symlink(victim.c_str(), (work.path() + "/job-1.env").c_str()), 0);
  auto path = write_env_file(work.path() + "/job-1", {{"S", "secret"}});
  ASSERT_TRUE(path) << path.error();
  // The victim is unchanged, yet the path now holds the secret, so the write did not go through
  // the link.
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(read_file(*path), "S=secret\n");
}

TEST(ExecutorChecks, EnvFileErrorIsReturned) {
  // The parent directory does not exist, and the error must name the env file's path.
  auto path = write_env_file("/nonexistent-dir-for-quorvel/job-1", {{"S", "x"}});
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().find("/nonexistent-dir-for-quorvel/job-1.env"), std::string::npos);
}

TEST(ExecutorChecks, EnvFileRefusesALineLongerThanPodmanReads) {
  TempDir work;
  // podman reads lines of up to 65535 bytes before their line feed; the name and "=" count.
  const std::string fits(65535 - 5, 'v'), too_long(65535 - 4, 'w');
  auto path = write_env_file(work.path() + "/job-1", {{"FITS", fits}});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_file(*path), "FITS=" + fits + "\n");
  auto refused = write_env_file(work.path() + "/job-2", {{"OK", "1"}, {"HUGE", too_long}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "secret HUGE is too long for podman (65536 bytes with its name, at most 65535)");
  // No file is left behind, not even for the valid OK entry written before HUGE.
  EXPECT_NE(access((work.path() + "/job-2.env").c_str(), F_OK), 0);
}

TEST(ExecutorChecks, GitNeverPromptsAndGivesUpOnAStalledTransfer) {
  struct Case {
    const char* limit;  // the runner's own GIT_HTTP_LOW_SPEED_LIMIT, or null when unset
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {nullptr,
       {"GIT_TERMINAL_PROMPT=0", "GIT_HTTP_LOW_SPEED_LIMIT=1024", "GIT_HTTP_LOW_SPEED_TIME=60"}},
      {"5", {"GIT_TERMINAL_PROMPT=0", "GIT_HTTP_LOW_SPEED_LIMIT=5", "GIT_HTTP_LOW_SPEED_TIME=60"}},
  };
  // GIT_TERMINAL_PROMPT is forced to 0 even though the runner's own value is 1.
  // GIT_HTTP_LOW_SPEED_TIME is unset, so its 60 comes from the default.
  EnvOverride prompt("GIT_TERMINAL_PROMPT", "1");
  EnvOverride time("GIT_HTTP_LOW_SPEED_TIME", nullptr);
  for (const Case& c : cases) {
    // GIT_HTTP_LOW_SPEED_LIMIT is taken from the runner's environment when set, as with "5", and
    // is 1024 otherwise.
    EnvOverride limit("GIT_HTTP_LOW_SPEED_LIMIT", c.limit);
    std::vector<std::string> got;
    for (const std::string& entry : git_environment()) {
      if (entry.starts_with("GIT_TERMINAL_PROMPT=") || entry.starts_with("GIT_HTTP_LOW_SPEED_")) {
        got.push_back(entry);
      }
    }
    // Both lists are sorted, so the order of the entries does not matter. Only entries with these
    // prefixes are compared.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace quorvel::executor
