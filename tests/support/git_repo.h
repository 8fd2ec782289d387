// Git repositories for tests that clone: a bare repository built up one commit at a time.
#pragma once

#include <map>
#include <string>

namespace quorvel::testing {

// Writes `files` (path -> content; a path ending in ".sh" is made executable) into the work
// tree `work`, commits them on top of what it already holds, and pushes the commit to branch
// main of the bare repository `bare`, ready to be cloned from its path or over git's dumb HTTP.
// Both directories are made on first use. Returns the commit id; throws with git's message (or
// what to install) on failure.
std::string commit_to_bare_repo(const std::string& bare, const std::string& work,
                                const std::map<std::string, std::string>& files);

}  // namespace quorvel::testing
