// What the runner sets up before its first job: its credentials taken out of its environment,
// and a work directory of its own (private, locked, cleared of leftovers).
#pragma once

#include <atomic>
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

  // What became of one leftover: its name, and whether it is gone (else why not).
  struct Leftover {
    std::string name;
    Result<void> removed;
  };

  // Removes what jobs of this runner leave in the directory under their names: job-N.env,
  // and job-N and job-N.artifacts when they are directories or symbolic links (a link is
  // removed itself, never followed). Returns each one found, with the outcome. The files come
  // first; once `cancelled` is set, the trees left fail with "removal stopped" and stay for the
  // next start. Blocks for as long as the trees take: run it off the loop (async::off_loop),
  // which sets `cancelled` when the awaiting task is given up.
  std::vector<Leftover> remove_job_leftovers(const std::atomic<bool>& cancelled) const;
  // The directory's path, free of symbolic links.
  const std::string& path() const { return path_; }

 private:
  friend Result<WorkDir> claim_work_dir(const std::string&, std::optional<std::string>*);
  WorkDir(std::string path, file::Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  file::Fd lock_;
};

// Creates the directory with mode 0700 when it is missing (its parent is not created) and
// locks it; its path() is `path` with the links and ".." of its parent resolved. `*warning`
// receives a text when the directory existed already and other users may read or enter it.
// Errors: the directory cannot be created, lies in a directory that a user other than root
// and the runner's own could change (one of theirs, or one others may write to without the
// sticky bit, anywhere up to the root), is not a directory, is a symbolic link, belongs to
// another user than the runner's effective one, or its group or others may write to it (sticky
// or not: either could then change what the jobs find there), or another runner holds it.
Result<WorkDir> claim_work_dir(const std::string& path, std::optional<std::string>* warning);

}  // namespace quorvel::startup
