// config.toml: directory rules, the line parser, both layouts, and the writer.
#include "cli/config.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/subprocess.h"

namespace quorvel::config {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Keeps the permission, setuid, setgid and sticky bits and returns -1 when stat fails, so a
// missing path never matches an expected mode such as 0600; stat follows symlinks, so a link
// reports its target's mode.
int mode_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Points the configuration directory at a fresh temporary directory.
class ConfigTest : public ::testing::Test {
 protected:
  // Both variables point inside the temporary directory, so config_dir() resolves to
  // tmp/xdg/quorvel and no test reads or writes the real user's configuration.
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", (tmp_.path() + "/xdg").c_str(), 1);
    setenv("HOME", tmp_.path().c_str(), 1);
  }
  void write_config(const std::string& text) {
    // The directory is made first so that write_file has somewhere to put config.toml; each later
    // call overwrites the same file, which the table-driven tests rely on.
    testing::sh("mkdir -p '" + tmp_.path() + "/xdg/quorvel'");
    write_file(path(), text);
  }
  // Matches config_path() under the environment set in SetUp: XDG_CONFIG_HOME is tmp/xdg, so the
  // file is tmp/xdg/quorvel/config.toml.
  std::string path() const { return tmp_.path() + "/xdg/quorvel/config.toml"; }
  TempDir tmp_;
};

// A trailing slash on either variable is dropped, an empty XDG_CONFIG_HOME counts as unset, an
// empty HOME gives the relative ".config/quorvel", and with both unset the result is
// "./.config/quorvel".
TEST(ConfigDir, FollowsXdgThenHomeThenWorkingDirectory) {
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    const char* dir;
  } cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/quorvel"},    {"/x/cfg/", "/home/u", "/x/cfg/quorvel"},
      {"", "/home/u", "/home/u/.config/quorvel"}, {nullptr, "/home/u/", "/home/u/.config/quorvel"},
      {nullptr, "", ".config/quorvel"},           {nullptr, nullptr, "./.config/quorvel"},
  };
  // Every case sets or unsets both variables, so no case inherits the environment left by the one
  // before it.
  for (const Case& c : cases) {
    if (c.xdg)
      setenv("XDG_CONFIG_HOME", c.xdg, 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    if (c.home)
      setenv("HOME", c.home, 1);
    else
      unsetenv("HOME");
    EXPECT_EQ(config_dir(), c.dir)
        << (c.xdg ? c.xdg : "unset") << " " << (c.home ? c.home : "unset");
    // config_path() is config_dir() plus "/config.toml" in every case, relative results included.
    EXPECT_EQ(config_path(), std::string(c.dir) + "/config.toml");
  }
}

// Pairs before any header go to the section named "". Outer quotes are stripped only when the
// value both starts and ends with one and is longer than one character, so a lone quote and a
// value followed by "# c" keep theirs. Sections are neither merged nor reordered, and an unnamed
// section with no pairs is dropped while a named one with no pairs is kept.
TEST(ConfigParser, LineRules) {
  struct Case {
    const char* name;
    const char* text;
    ParsedFile sections;
  } cases[] = {
      {"crlf and no final line feed", "[a]\r\nk = \"v\"\r\nx=1", {{"a", {{"k", "v"}, {"x", "1"}}}}},
      {"comments only at line start",
       "# c\n[a]\nk = v # not a comment\n",
       {{"a", {{"k", "v # not a comment"}}}}},
      {"quoted value with trailing comment keeps quotes",
       "k = \"v\" # c",
       {{"", {{"k", "\"v\" # c"}}}}},
      {"single quote char", "k = \"", {{"", {{"k", "\""}}}}},
      {"inner quotes kept", "k = \"a\"b\"", {{"", {{"k", "a\"b"}}}}},
      {"further = belong to the value, empty key allowed", " = a=b", {{"", {{"", "a=b"}}}}},
      {"header without closing bracket loses its last char",
       "[server.abc\nk=1",
       {{"server.ab", {{"k", "1"}}}}},
      {"empty brackets start an unnamed section",
       "[a]\nk=1\n[]\nj=2",
       {{"a", {{"k", "1"}}}, {"", {{"j", "2"}}}}},
      {"empty header with no pairs gives nothing", "[]\n[b]", {{"b", {}}}},
      {"repeated header gives two sections", "[a]\n[a]\nk=1", {{"a", {}}, {"a", {{"k", "1"}}}}},
      {"bom hides the first header", "\xEF\xBB\xBF[a]\nk=1", {{"", {{"k", "1"}}}}},
      {"lines without = are ignored", "[a]\njunk\n\n  \t\nk=1", {{"a", {{"k", "1"}}}}},
      {"vertical tab is not trimmed", "k = \v", {{"", {{"k", "\v"}}}}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_toml_string(c.text);
    // ASSERT stops at the first text that fails to parse, because dereferencing a failed result
    // below would be invalid.
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(*parsed, c.sections) << c.name;
  }
  // After trimming, the last line is a lone "[", which fails the whole parse, unlike the longer
  // unclosed header "[server.abc" above, which only loses its last character.
  EXPECT_FALSE(parse_toml_string("[a]\nk=1\n [ \n"));
}

TEST(ConfigHosts, ExtractHostAndPort) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://forge.example:8443/sub/path", "forge.example:8443"},
      {"http://user:pw@h:1/x", "user:pw@h:1"},
      {"forge.example", "forge.example"},
      {"forge.example/x", "forge.example"},
      {"https://h", "h"},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_host(c.url), c.host) << c.url;
  EXPECT_EQ(host_without_port("h:8443"), "h");
  EXPECT_EQ(host_without_port("h"), "h");
}

// In the legacy layout, [default] holds url and keys and becomes a single server named "default",
// and [server.*] sections are ignored. A [default] whose url and key are both empty gives nullopt
// even with [server.x] present. In the multi layout, server = names the default and each server's
// own namespace is ignored. Only the first [default] counts, so its server = line keeps the multi
// layout despite a later url.
TEST_F(ConfigTest, LoadsBothLayouts) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<ConfigFile> file;
  } cases[] = {
      {"legacy",
       "[default]\nurl = \"http://a\"\naccess_key_id = \"K\"\nsecret_key = \"S\"\n"
       "namespace = \"ns\"\n[server.x]\nurl = \"http://x\"\n",
       ConfigFile{{{"default", "http://a", "K", "S"}}, "default", "ns"}},
      {"legacy with empty url and key is not configured",
       "[default]\nurl = \"\"\n[server.x]\nurl = \"http://x\"\n", std::nullopt},
      {"multi with default named",
       "[default]\nserver = \"b\"\nnamespace = \"ns\"\n[server.a]\nurl = \"http://a\"\n"
       "namespace = \"ignored\"\n[server.b]\nurl = \"http://b\"\naccess_key_id = \"KB\"\n",
       ConfigFile{{{"a", "http://a", "", ""}, {"b", "http://b", "KB", ""}}, "b", "ns"}},
      {"multi without default section takes first server", "[server.a.b]\nurl = \"u\"\n",
       ConfigFile{{{"a.b", "u", "", ""}}, "a.b", ""}},
      {"first default section decides",
       "[default]\nserver = \"a\"\n[default]\nurl = \"http://x\"\n[server.a]\nurl = \"u\"\n",
       ConfigFile{{{"a", "u", "", ""}}, "a", ""}},
      {"server. alone is no server", "[server.]\nurl = \"u\"\n", std::nullopt},
      {"malformed header", "[server.a]\nurl = \"u\"\n[\n", std::nullopt},
  };
  for (const Case& c : cases) {
    write_config(c.text);
    // load_all rereads the file on each call, so each case sees only the text written just before
    // it.
    EXPECT_EQ(load_all(), c.file) << c.name;
  }
}

// A missing directory, and a directory standing where config.toml should be, both read as not
// configured rather than as an error.
TEST_F(ConfigTest, MissingFileOrDirectoryReadsAsNotConfigured) {
  EXPECT_FALSE(load_all());
  EXPECT_TRUE(list_servers().empty());
  testing::sh("mkdir -p '" + path() + "'");
  EXPECT_FALSE(load());
}

TEST_F(ConfigTest, DefaultServerSelectionAndListing) {
  // "nope" names no server, so load() falls back to the first server in file order, and none of
  // the three entries is marked default; the second [server.a] is listed as a separate entry, not
  // merged.
  write_config(
      "[default]\nserver = \"nope\"\nnamespace = \"ns\"\n"
      "[server.a]\nurl = \"http://a:1\"\naccess_key_id = \"KA\"\nsecret_key = \"SA\"\n"
      "[server.b]\nurl = \"https://b\"\n[server.a]\nurl = \"http://a2\"\n");
  // Config holds url, access_key_id, secret_key and namespace in that order; the namespace comes
  // from [default].
  EXPECT_EQ(load(), (Config{"http://a:1", "KA", "SA", "ns"}));
  auto listing = list_servers();
  ASSERT_EQ(listing.size(), 3u);
  for (const auto& s : listing) EXPECT_FALSE(s.is_default);

  // Both sections named "a" are flagged default, and load() takes the first of them, so the url is
  // u1.
  write_config("[default]\nserver = \"a\"\n[server.a]\nurl = \"u1\"\n[server.a]\nurl = \"u2\"\n");
  listing = list_servers();
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_TRUE(listing[0].is_default && listing[1].is_default);
  EXPECT_EQ(load()->url, "u1");
}

// An exact host:port match wins first. Failing that, ports are dropped on both sides and the first
// server in file order that matches is used. So "h" picks a over b, and "other:9" matches the
// portless "other".
TEST_F(ConfigTest, LoadForHostMatchesExactlyThenWithoutPort) {
  write_config(
      "[server.a]\nurl = \"http://h:1/x\"\n[server.b]\nurl = \"http://h:2\"\n"
      "[server.c]\nurl = \"http://other\"\n");
  EXPECT_EQ(load_for_host("h:2")->url, "http://h:2");
  EXPECT_EQ(load_for_host("h")->url, "http://h:1/x");
  EXPECT_EQ(load_for_host("other:9")->url, "http://other");
  EXPECT_FALSE(load_for_host("nowhere"));
}

TEST_F(ConfigTest, SaveServerWritesExactLinesWithPrivateModes) {
  // Neither the directory nor its parent exists yet.
  ASSERT_TRUE(save_server(false, "work", "", Config{"http://w", "K\"1", "S#2", "unused"}));
  EXPECT_EQ(mode_of(tmp_.path() + "/xdg"), 0700);
  EXPECT_EQ(mode_of(tmp_.path() + "/xdg/quorvel"), 0700);
  EXPECT_EQ(mode_of(path()), 0600);
  EXPECT_EQ(read_file(path()),
            "[default]\nserver = \"work\"\n\n[server.work]\nurl = \"http://w\"\n"
            "access_key_id = \"K\"1\"\nsecret_key = \"S#2\"\n");
  EXPECT_EQ(load()->access_key_id, "K\"1");

  // A new server is appended; the default stays unless asked; a namespace is set.
  ASSERT_TRUE(save_server(false, "home", "ns", Config{"http://h", "KH", "SH", ""}));
  EXPECT_EQ(
      load_all(),
      (ConfigFile{
          {{"work", "http://w", "K\"1", "S#2"}, {"home", "http://h", "KH", "SH"}}, "work", "ns"}));
  // Replacing keeps the position; an empty namespace keeps the stored one.
  ASSERT_TRUE(save_server(true, "work", "", Config{"http://w2", "K2", "S2", ""}));
  EXPECT_EQ(read_file(path()),
            "[default]\nserver = \"work\"\nnamespace = \"ns\"\n\n[server.work]\n"
            "url = \"http://w2\"\naccess_key_id = \"K2\"\nsecret_key = \"S2\"\n\n"
            "[server.home]\nurl = \"http://h\"\naccess_key_id = \"KH\"\nsecret_key = \"SH\"\n");
  // The flag true makes the saved server the default even when it already exists.
  ASSERT_TRUE(save_server(true, "home", "", Config{"http://h", "KH", "SH", ""}));
  EXPECT_EQ(load_all()->default_server, "home");
}

TEST_F(ConfigTest, SaveServerRewritesLegacyFileAndTightensMode) {
  // Saving converts the legacy layout: the old [default] credentials become [server.default],
  // which stays the default, the namespace moves to the new [default], the "# mine" comment is not
  // kept, and mode 0644 becomes 0600.
  write_config(
      "# mine\n[default]\nurl = \"http://old\"\naccess_key_id = \"K\"\n"
      "secret_key = \"S\"\nnamespace = \"ns\"\n");
  chmod(path().c_str(), 0644);
  ASSERT_TRUE(save_server(false, "new", "", Config{"http://n", "KN", "SN", ""}));
  EXPECT_EQ(mode_of(path()), 0600);
  EXPECT_EQ(read_file(path()),
            "[default]\nserver = \"default\"\nnamespace = \"ns\"\n\n[server.default]\n"
            "url = \"http://old\"\naccess_key_id = \"K\"\nsecret_key = \"S\"\n\n"
            "[server.new]\nurl = \"http://n\"\naccess_key_id = \"KN\"\nsecret_key = \"SN\"\n");
}

TEST_F(ConfigTest, SaveWritesLegacyLayout) {
  // save() keeps the single-section legacy layout and writes no namespace line when the namespace
  // is empty; the second save shows a non-empty one reads back through load().
  ASSERT_TRUE(save(Config{"http://a", "K", "S", ""}));
  EXPECT_EQ(read_file(path()),
            "[default]\nurl = \"http://a\"\naccess_key_id = \"K\"\nsecret_key = \"S\"\n");
  ASSERT_TRUE(save(Config{"http://a", "K", "S", "ns"}));
  EXPECT_EQ(load(), (Config{"http://a", "K", "S", "ns"}));
  EXPECT_EQ(mode_of(path()), 0600);
}

TEST_F(ConfigTest, FailedSaveReportsErrorAndLeavesNoTemporaries) {
  // A directory in place of config.toml cannot be replaced by the new file (even as root).
  std::string dir = tmp_.path() + "/xdg/quorvel";
  // The directory also holds a file, so it cannot be replaced. The save must fail with a message
  // naming config.toml and leave no temporary next to it.
  testing::sh("mkdir -p '" + path() + "' && touch '" + path() + "/keep'");
  auto saved = save_server(true, "b", "", Config{"u2", "", "", ""});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("config.toml"), std::string::npos) << saved.error();
  // ls -A also shows dot files, so a leftover hidden temporary would change this output.
  EXPECT_EQ(testing::sh("ls -A '" + dir + "'").out, "config.toml\n");
  EXPECT_EQ(testing::sh("ls -A '" + path() + "'").out, "keep\n");
}

// While it lives, this thread is held to file permissions even when it runs as root.
class WithoutPermissionOverrides {
 public:
  // Clears only the effective bits of the three capabilities in a copy of the current set, and
  // leaves the permitted set alone, so the destructor can raise them again. Version 3 keeps
  // capability bits in two 32-bit words: cap / 32 picks the word and cap % 32 the bit, so a
  // capability numbered 33 would clear bit 1 of held[1].
  WithoutPermissionOverrides() {
    syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct held[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      held[cap / 32].effective &= ~(1u << (cap % 32));
    }
    syscall(SYS_capset, &header_, held);
  }
  ~WithoutPermissionOverrides() { syscall(SYS_capset, &header_, saved_); }

 private:
  // A pid of 0 in the header makes capget and capset act on the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

TEST_F(ConfigTest, SaveThroughASymlinkReplacesItsTargetAndKeepsTheLink) {
  std::string dotfiles = tmp_.path() + "/dotfiles";
  testing::sh("mkdir -p '" + dotfiles + "/sub' '" + tmp_.path() + "/xdg/quorvel'");
  // A relative link to a relative link: each is read from its own directory.
  write_file(dotfiles + "/quorvel.toml", "[server.old]\nurl = \"http://o\"\n");
  // Each link is resolved from its own directory: config.toml's target leads to
  // tmp/dotfiles/sub/hop, and hop leads on to tmp/dotfiles/quorvel.toml.
  ASSERT_EQ(symlink("../quorvel.toml", (dotfiles + "/sub/hop").c_str()), 0);
  ASSERT_EQ(symlink("../../dotfiles/sub/hop", path().c_str()), 0);

  // The save replaces the final target and leaves config.toml as a link. Servers saved from a file
  // that had no keys get empty access_key_id and secret_key lines, and neither directory is left
  // with a temporary.
  ASSERT_TRUE(save_server(true, "new", "", Config{"http://n", "K", "S", ""}));
  struct stat st;
  ASSERT_EQ(lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(
      read_file(dotfiles + "/quorvel.toml"),
      "[default]\nserver = \"new\"\n\n[server.old]\nurl = \"http://o\"\naccess_key_id = \"\"\n"
      "secret_key = \"\"\n\n[server.new]\nurl = \"http://n\"\naccess_key_id = \"K\"\n"
      "secret_key = \"S\"\n");
  EXPECT_EQ(mode_of(dotfiles + "/quorvel.toml"), 0600);
  EXPECT_EQ(testing::sh("ls -A '" + dotfiles + "' '" + tmp_.path() + "/xdg/quorvel'").out,
            tmp_.path() + "/dotfiles:\nquorvel.toml\nsub\n\n" + tmp_.path() +
                "/xdg/quorvel:\nconfig.toml\n");

  // A target directory that cannot be written: one clear reason, and the file as it was.
  std::string before = read_file(dotfiles + "/quorvel.toml");
  // Removing write permission from the target's directory makes the new file impossible to create
  // beside the target; without dropping the overrides, root would still succeed.
  ASSERT_EQ(chmod(dotfiles.c_str(), 0500), 0);
  {
    WithoutPermissionOverrides as_a_user;
    auto saved = save_server(true, "other", "", Config{"http://x", "K", "S", ""});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "cannot create a file in " + dotfiles + ": Permission denied");
  }
  // Write permission is restored after the capabilities are back, so the rest of the test and the
  // temporary directory are left as before.
  chmod(dotfiles.c_str(), 0700);
  EXPECT_EQ(read_file(dotfiles + "/quorvel.toml"), before);
  EXPECT_EQ(testing::sh("ls -A '" + dotfiles + "'").out, "quorvel.toml\nsub\n");
}

TEST_F(ConfigTest, BackupKeepsUnreadableFileOnly) {
  // The outer result is the success of the operation, and the inner optional is empty when there
  // is nothing to back up: no file here, and a file that loads below.
  auto none = backup_unreadable();  // no file
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  write_config("[server.a]\nurl = \"u\"\n");
  none = backup_unreadable();  // configured
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  write_config("[server.a]\nurl = \"u\"\n[\n");
  // Only a file that fails to parse is copied, byte for byte, to config.toml.bak with mode 0600.
  auto backup = backup_unreadable();
  ASSERT_TRUE(backup && *backup);
  EXPECT_EQ(**backup, path() + ".bak");
  EXPECT_EQ(read_file(**backup), "[server.a]\nurl = \"u\"\n[\n");
  EXPECT_EQ(mode_of(**backup), 0600);
}

TEST_F(ConfigTest, LaterBackupsKeepTheEarlierOnes) {
  // Each step breaks config.toml with `text`; the backup lands in `kept`, and every earlier
  // backup still holds what it held.
  struct Step {
    const char* text;
    const char* kept;
  } steps[] = {
      {"[\nfirst\n", ".bak"},
      {"[\nsecond\n", ".bak.1"},
      {"[\nfirst\n", ".bak"},  // the same text again: the copy made before is enough
      {"[\nthird\n", ".bak.2"},
  };
  for (const Step& step : steps) {
    write_config(step.text);
    auto backup = backup_unreadable();
    ASSERT_TRUE(backup && *backup) << step.text;
    EXPECT_EQ(**backup, path() + step.kept) << step.text;
  }
  EXPECT_EQ(read_file(path() + ".bak"), "[\nfirst\n");
  EXPECT_EQ(read_file(path() + ".bak.1"), "[\nsecond\n");
  EXPECT_EQ(read_file(path() + ".bak.2"), "[\nthird\n");
  EXPECT_EQ(mode_of(path() + ".bak.2"), 0600);
  // Exactly four entries: the repeated text added no copy and no step left a temporary behind.
  EXPECT_EQ(testing::sh("ls -A '" + tmp_.path() + "/xdg/quorvel'").out,
            "config.toml\nconfig.toml.bak\nconfig.toml.bak.1\nconfig.toml.bak.2\n");
}

}  // namespace
}  // namespace quorvel::config
