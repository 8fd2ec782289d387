// The keeper of a process group that Process::spawn starts for a child (new_process_group):
// the small program quorvel-group-keeper, which joins the group, holds its id while it lives
// (so that signalling the group never reaches another group that took the id over), and kills
// the group when we die. It is taken from the directory of our own executable, where the build
// and `cmake --install` put it beside every program that starts groups.
#pragma once

#include "platform/async/process.h"

namespace quorvel::async::group_keeper {

// The launcher of quorvel-group-keeper, for SpawnOptions::new_process_group. Its start() fails
// with ENOENT when the program is missing.
const GroupKeeper* launcher();

// Whether the keeper can be started: 0, or the errno why not (ENOENT when it is missing).
int check();

}  // namespace quorvel::async::group_keeper
