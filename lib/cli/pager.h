// Help shown through the user's pager, which owns the terminal while it runs.
#pragma once

#include <optional>
#include <string>

#include "platform/async/process.h"

namespace quorvel::commands {

// How the pager ended.
struct PagerEnd {
  async::ExitStatus status;
  bool took_page;  // read some of it
};

// The pager to show help with: $MANPAGER, else $PAGER, else less. A value that is empty or
// made only of blanks counts as unset.
std::string pager_command();

// Shows `text` through `pager` (a command for sh); none when it could not be started. The keys
// that interrupt (^C, ^\) are the pager's while it runs. A signal that would end the program
// meanwhile (SIGTERM, SIGHUP and the like) stops the writing; the program then waits for the
// pager to end, puts the terminal's settings back and ends by that signal.
std::optional<PagerEnd> run_pager(const std::string& pager, const std::string& text);

}  // namespace quorvel::commands
