// Removal of a job directory inside the runner itself, never through a symlink.
#pragma once

#include <string>
#include <tl/expected.hpp>

namespace quorvel::executor {

// Removes `path` with everything below it. Symlinks are removed, never followed, and a
// directory swapped for another one while we work is noticed, not descended into. A missing
// `path` is not an error. The error text names what could not be removed and why.
tl::expected<void, std::string> remove_tree(const std::string& path);

}  // namespace quorvel::executor
