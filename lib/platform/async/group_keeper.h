// The keeper of a process group that Process::spawn starts for a child (new_process_group):
// the small program quorvel-group-keeper, which joins the group, holds its id while it lives
// (so that signalling the group never reaches another group that took the id over), and kills
// the group when we die. It is taken from the directory of our own executable, where the build
// and `cmake --install` put it beside every program that starts groups.
#pragma once

#include <sys/types.h>

#include <string>

namespace quorvel::async::group_keeper {

// Whether the keeper can be started: 0, or the errno why not (ENOENT when it is missing).
int check();

// Starts a keeper in the existing process group `pgid`; its pid in `*keeper`. Returns 0, or
// the errno of the failure (ENOENT when the program is missing): no keeper runs then.
// `max_fd`: a bound on our descriptors, for closing them where close_range is missing.
int start(pid_t pgid, int max_fd, pid_t* keeper);

// What start() runs, for the text of its failure: "group keeper PATH".
const std::string& description();

}  // namespace quorvel::async::group_keeper
