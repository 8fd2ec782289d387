// Unpacking of artifact archives into a job's checkout, in-process, so that nothing an
// archive or the repository holds can make a write land outside the checkout.
#pragma once

#include <atomic>
#include <string>

#include "platform/result.h"

namespace quorvel::artifacts {

// Unpacks the gzip-compressed tar archive at `archive` into the directory `dest`. Entries are
// written below `dest` only: absolute names, ".." and paths through a symbolic link that
// already exists (from the repository or an earlier entry or archive) are refused, as are
// device nodes; no owner and no setuid, setgid or sticky bit is restored. Entries that can be
// written are, even when others are refused; the error text names the first refusal. A write
// that fails or falls short (a full disk, a file size limit) ends the unpacking with the
// file's name and the system's reason, and the file it cut short is removed. Once
// `cancelled` (when given) is set, the unpacking ends within an entry or a block of data,
// with an error.
Result<void> unpack(const std::string& archive, const std::string& dest,
                    const std::atomic<bool>* cancelled = nullptr);

}  // namespace quorvel::artifacts
