// What the runner sets up before its first job: its credentials taken out of its
// environment, and a work directory of its own (private, locked, cleared of leftovers).
#pragma once

#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quorvel::startup {

// The variable's value (nullopt when unset). Every entry of that name then leaves the
// environment and its bytes are overwritten, so that neither a child nor a reader of
// /proc/<runner>/environ can come by it.
std::optional<std::string> take_env_secret(const char* name);

// The work directory, held for the runner's lifetime through an exclusive lock on the file
// "runner.lock" inside it; the lock goes with the process.
class WorkDir {
 public:
  WorkDir(WorkDir&& other) noexcept;
  WorkDir& operator=(WorkDir&&) = delete;
  ~WorkDir();

  // Removes what jobs of this runner leave in the directory under their names: job-N.env,
  // job-N/ and job-N.artifacts/. Returns the names removed.
  std::vector<std::string> remove_job_leftovers() const;

 private:
  friend tl::expected<WorkDir, std::string> claim_work_dir(const std::string&,
                                                           std::optional<std::string>*);
  WorkDir(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::string path_;
  int lock_fd_ = -1;
};

// Creates the directory with mode 0700 when it is missing (its parent is not created) and
// locks it. `*warning` receives a text when the directory existed already and other users
// may enter it. Errors: the directory cannot be created or is not a directory, or another
// runner holds it.
tl::expected<WorkDir, std::string> claim_work_dir(const std::string& path,
                                                  std::optional<std::string>* warning);

}  // namespace quorvel::startup
