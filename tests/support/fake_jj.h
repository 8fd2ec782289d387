// A fake `jj` program for tests (jj itself cannot be installed): a shell script that answers
// `jj log ... -r @` and `jj git remote list` with fixed texts and records every call.
#pragma once

#include <optional>
#include <string>

namespace quorvel::testing {

struct FakeJjOptions {
  std::optional<std::string> change_output;   // stdout of `jj log`; nullopt: fails
  std::optional<std::string> remotes_output;  // stdout of `jj git remote list`; nullopt: fails
  int exit_code = 0;                          // exit status of an answering call
};

// Writes the script as `dir`/jj (plus its answer files) and returns a PATH value with `dir`
// first, followed by the current PATH. A failing call prints an error on stderr, exits 1.
std::string install_fake_jj(const std::string& dir, const FakeJjOptions& options);

// The calls the fake jj in `dir` has received, one line of arguments per call.
std::string fake_jj_calls(const std::string& dir);

}  // namespace quorvel::testing
