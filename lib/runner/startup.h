// What the runner sets up before its first job: its credentials taken out of its
// environment, and a work directory of its own (private, locked, cleared of leftovers).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/result.h"

namespace quorvel::startup {

// The variable's value (nullopt when unset). Every entry of that name then leaves the
// environment and its bytes are overwritten, so that neither a child nor a reader of
// /proc/<runner>/environ can come by it.
std::optional<std::string> take_env_secret(const char* name);

// The work directory, held for the runner's lifetime through an exclusive lock on the file
// "runner.lock" inside it; the lock goes with the process.
class WorkDir {
 public:
  WorkDir(WorkDir&& other) noexcept = default;
  WorkDir& operator=(WorkDir&&) = delete;

  // Removes what jobs of this runner leave in the directory under their names: job-N.env,
  // job-N/ and job-N.artifacts/. Returns the names removed.
  std::vector<std::string> remove_job_leftovers() const;

 private:
  friend Result<WorkDir> claim_work_dir(const std::string&, std::optional<std::string>*);
  WorkDir(std::string path, file::Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  file::Fd lock_;
};

// Creates the directory with mode 0700 when it is missing (its parent is not created) and
// locks it. `*warning` receives a text when the directory existed already and other users
// may enter it. Errors: the directory cannot be created or is not a directory, or another
// runner holds it.
Result<WorkDir> claim_work_dir(const std::string& path, std::optional<std::string>* warning);

}  // namespace quorvel::startup
