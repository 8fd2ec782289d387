// Removal of a tree by the runner itself (a job directory, its artifacts, what an earlier run
// left), never through a symlink.
#pragma once

#include <atomic>
#include <string>

#include "platform/result.h"

namespace quorvel::runner {

// Removes `path` with everything below it. Symlinks are removed, never followed, and a
// directory swapped for another one while we work is noticed, not descended into. A missing
// `path` is not an error. Directories of the runner's own user that it may not read, write or
// enter are given those rights first. The error text names what could not be removed and why.
// Once `cancelled` (when given) is set, the removal ends within an entry with the error
// "removal stopped", leaving the rest in place.
Result<void> remove_tree(const std::string& path, const std::atomic<bool>* cancelled = nullptr);

}  // namespace quorvel::runner
