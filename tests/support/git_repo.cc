/*
 * Builds test repositories by committing in a work tree and pushing to a bare repository. Every
 * step runs the git command line with a fixed identity and settings, so the user's configuration
 * has no effect. Each call adds exactly one commit, even with no files, and then refreshes the
 * files that dumb-HTTP clients read.
 */
#include "tests/support/git_repo.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "tests/support/subprocess.h"

namespace quorvel::testing {
namespace {

// Runs a git command for repository set-up, without the user's identity or settings; git's
// standard output on success.
std::string git(const std::vector<std::string>& args) {
  RunOptions o;
  o.argv = {"git",
            "-c",
            "user.name=Forge",
            "-c",
            "user.email=forge@example.invalid",
            "-c",
            "init.defaultBranch=main",
            "-c",
            "commit.gpgsign=false"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  RunResult r = run(o);
  // run reports 127 with no output when the program could not be started, so that case is reported
  // as git being missing.
  if (r.status == 127 && r.err.empty()) {
    throw std::runtime_error("git not found: install git (apt-get install git)");
  }
  if (r.status != 0) throw std::runtime_error("git failed: " + r.err);
  return r.out;
}

}  // namespace

std::string commit_to_bare_repo(const std::string& bare, const std::string& work,
                                const std::map<std::string, std::string>& files) {
  namespace fs = std::filesystem;
  if (!fs::exists(bare)) {
    fs::create_directories(bare);
    git({"init", "-q", "--bare", bare});
  }
  if (!fs::exists(work)) {
    fs::create_directories(work);
    git({"init", "-q", work});
  }
  for (const auto& [name, content] : files) {
    std::string path = work + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, content);
    // The length check means a file named just ".sh" is not made executable.
    if (name.size() > 3 && name.ends_with(".sh")) ::chmod(path.c_str(), 0755);
  }
  git({"-C", work, "add", "-A"});
  git({"-C", work, "commit", "-q", "--allow-empty", "-m", "forge commit"});
  git({"-C", work, "push", "-q", bare, "HEAD:refs/heads/main"});
  // Dumb HTTP clients read info/refs and objects/info/packs, which this writes.
  git({"-C", bare, "update-server-info"});
  std::string head = git({"-C", work, "rev-parse", "HEAD"});
  // rev-parse ends its output with a line feed; keeping the text up to it gives the bare commit
  // id.
  return head.substr(0, head.find('\n'));
}

}  // namespace quorvel::testing
