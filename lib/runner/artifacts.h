// The artifact stage of a job: the archives that earlier jobs left on the forge, downloaded
// beside the job directory and unpacked into its checkout, between the clone and the first
// command.
#pragma once

#include <string>
#include <vector>

#include "common/protocol.h"
#include "platform/async/task.h"

namespace quorvel::artifacts {

// Downloads each (name, url) artifact from forge_url + url into a store beside `job_dir`
// (job_dir + ".artifacts", made afresh, never into the checkout), then unpacks it into
// `job_dir`, which must hold the checkout already (git clones only into an empty directory).
// A name that could leave the store, that a system call would cut short or that holds control
// characters is refused. Each failure is logged with the artifact's name and the job goes on;
// a store name held already (a link an earlier job planted, say) fails every artifact with the
// reason. The store goes when the stage ends; a stopping runner ends the stage before the next
// artifact, and gives up a download or an unpacking under way.
async::Task<void> fetch_into_checkout(std::string forge_url,
                                      std::vector<protocol::string_pair> artifacts,
                                      std::string job_dir);

}  // namespace quorvel::artifacts
