// Artifact archives for tests, written in memory without touching the disk.
#pragma once

#include <string>

namespace quorvel::testing {

// A gzip-compressed tar archive of `count` empty files "<dir>/0" to "<dir>/<count - 1>" in
// that order: seconds of work to unpack, little to send.
std::string empty_files_archive(const std::string& dir, int count);

}  // namespace quorvel::testing
