// What the end-to-end tests of the forge commands share: a fake forge, a home directory with
// a configuration pointing at it, and a way to run the real `quorvel` binary there.
#pragma once

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "tests/support/fake_forge.h"
#include "tests/support/fake_jj.h"
#include "tests/support/subprocess.h"

namespace quorvel::clitest {

using testing::RecordedRequest;
using testing::RunResult;
using testing::TempDir;

// The namespace of the configuration file, so tests can tell it from one given on the line.
inline constexpr const char* kConfigNamespace = "cfgns";

class ForgeEnv {
 public:
  // `namespace_` goes into the configuration file; "" leaves the file without one.
  explicit ForgeEnv(std::string namespace_ = kConfigNamespace) {
    std::string ns_line = namespace_.empty() ? "" : "namespace = \"" + namespace_ + "\"\n";
    std::string dir = home_.path() + "/xdg/quorvel";
    testing::sh("mkdir -p '" + dir + "'");
    testing::write_file(dir + "/config.toml",
                        "[default]\nurl = \"" + forge_.url() + "\"\naccess_key_id = \"" +
                            testing::FakeForge::kApiKeyId + "\"\nsecret_key = \"" +
                            testing::FakeForge::kApiSecret + "\"\n" + ns_line);
  }

  // Every request the commands sent was signed with the configured key.
  ~ForgeEnv() { EXPECT_EQ(forge_.api_rejections(), std::vector<std::string>{}); }

  testing::FakeForge& forge() { return forge_; }
  const std::string& home() const { return home_.path(); }

  // Sets the forge's answer to `method` requests of `path` (as sent, without query).
  // The request layer may send an "@" of a path escaped; the answer serves both forms.
  void answer(const std::string& method, const std::string& path, int status, std::string body) {
    forge_.set_api_response(method, path, {.status = status, .body = body});
    std::string escaped;
    for (char c : path) escaped += c == '@' ? std::string("%40") : std::string(1, c);
    forge_.set_api_response(method, escaped, {.status = status, .body = std::move(body)});
  }

  // Puts a fake jj first on the commands' PATH (without one, no jj is in reach).
  void install_jj(const testing::FakeJjOptions& options) {
    testing::sh("mkdir -p '" + jj_dir() + "'");
    path_ = testing::install_fake_jj(jj_dir(), options);
  }
  // The calls the fake jj received, one line each.
  std::string jj_calls() const { return testing::fake_jj_calls(jj_dir()); }

  // Runs `quorvel args...` with only this environment's home, configuration and PATH.
  RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), QUORVEL_BIN);
    return testing::run({.argv = std::move(args),
                         .env_set = {{"HOME", home_.path()},
                                     {"XDG_CONFIG_HOME", home_.path() + "/xdg"},
                                     {"PATH", path_}},
                         .clear_env = true,
                         .cwd = home_.path()});
  }

  std::vector<RecordedRequest> requests() const { return forge_.requests(); }

 private:
  std::string jj_dir() const { return home_.path() + "/jj"; }

  TempDir home_;
  testing::FakeForge forge_;
  std::string path_ = "/usr/bin:/bin";
};

// A path or query with its %XX escapes decoded: how the client escapes what it sends is the
// request layer's business, the text it asked for is what these tests check.
inline std::string decoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The console form of a JSON answer: pretty-printed and a newline.
inline std::string pretty(const std::string& answer) {
  auto v = json::parse(answer);
  return v ? json::write_pretty(*v) + "\n" : "<not JSON: " + answer + ">";
}

}  // namespace quorvel::clitest
