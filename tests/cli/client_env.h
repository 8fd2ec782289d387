// The environment of an end-to-end run of the `quorvel` binary: a private HOME with its
// configuration directory, a PATH that starts with a directory for a fake jj, and helpers to
// write config.toml for a fake forge.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_forge.h"
#include "tests/support/fake_jj.h"
#include "tests/support/subprocess.h"

namespace quorvel::clitest {

class ClientEnv;

// `quorvel args...` in a ClientEnv (plus the variables `extra`) as execve takes it, made before
// a fork: the forked child of a test process with threads may only make async-signal-safe
// calls.
class QuorvelExec {
 public:
  QuorvelExec(const ClientEnv& env, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& extra = {});
  QuorvelExec(const QuorvelExec&) = delete;
  QuorvelExec& operator=(const QuorvelExec&) = delete;

  const char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }
  // Replaces the calling process with quorvel; ends it with 127 when that fails.
  [[noreturn]] void exec() const {
    execve(argv_[0], const_cast<char* const*>(argv_.data()), envp_.data());
    _exit(127);
  }

 private:
  std::vector<std::string> args_, vars_;
  std::vector<const char*> argv_;
  std::vector<char*> envp_;
};

class ClientEnv {
 public:
  ClientEnv() { testing::sh("mkdir -p '" + bin() + "' '" + config_dir() + "'"); }

  std::string home() const { return home_.path(); }
  std::string bin() const { return home_.path() + "/bin"; }
  std::string config_dir() const { return home_.path() + "/xdg/quorvel"; }
  std::string config_path() const { return config_dir() + "/config.toml"; }

  // A single-server configuration with the fake forge's access key.
  void configure(const std::string& url,
                 const std::string& secret = testing::FakeForge::kApiSecret) {
    testing::write_file(config_path(), "[default]\nserver = \"t\"\n\n[server.t]\nurl = \"" + url +
                                           "\"\naccess_key_id = \"" +
                                           testing::FakeForge::kApiKeyId + "\"\nsecret_key = \"" +
                                           secret + "\"\n");
  }

  void install_jj(const testing::FakeJjOptions& options) {
    testing::install_fake_jj(bin(), options);
  }

  // Runs `quorvel args...` with only this environment (plus `extra` variables).
  testing::RunResult run(std::vector<std::string> args, std::string stdin_data = "",
                         std::vector<std::pair<std::string, std::string>> extra = {}) const {
    args.insert(args.begin(), QUORVEL_BIN);
    return run_argv(std::move(args), std::move(stdin_data), std::move(extra));
  }

  // Runs `sh -c script` in this environment, where "$0" "$@" is `quorvel args...`.
  testing::RunResult run_in_shell(
      const std::string& script, std::vector<std::string> args, std::string stdin_data = "",
      std::vector<std::pair<std::string, std::string>> extra = {}) const {
    args.insert(args.begin(), {"/bin/sh", "-c", script, QUORVEL_BIN});
    return run_argv(std::move(args), std::move(stdin_data), std::move(extra));
  }

 private:
  testing::RunResult run_argv(std::vector<std::string> args, std::string stdin_data,
                              std::vector<std::pair<std::string, std::string>> extra) const {
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home()}, {"XDG_CONFIG_HOME", home() + "/xdg"}, {"PATH", bin() + ":/usr/bin:/bin"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return testing::run({.argv = std::move(args),
                         .env_set = std::move(env),
                         .clear_env = true,
                         .stdin_data = std::move(stdin_data),
                         .cwd = home()});
  }

  testing::TempDir home_;
};

inline QuorvelExec::QuorvelExec(const ClientEnv& env, const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& extra)
    : args_(args),
      vars_(
          {"HOME=" + env.home(), "XDG_CONFIG_HOME=" + env.home() + "/xdg", "PATH=/usr/bin:/bin"}) {
  for (const auto& [name, value] : extra) vars_.push_back(name + "=" + value);
  for (std::string& v : vars_) envp_.push_back(v.data());
  envp_.push_back(nullptr);
  argv_.push_back(QUORVEL_BIN);
  for (const std::string& a : args_) argv_.push_back(a.c_str());
  argv_.push_back(nullptr);
}

}  // namespace quorvel::clitest
