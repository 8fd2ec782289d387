// `describe` and `push`: the two commands that work without a server, a configuration file
// or a jj working copy.
#pragma once

#include <string>

#include "common/protocol.h"

namespace quorvel::commands {

// The fixed description of the client's forge commands for tools.
const protocol::tool_manifest& cli_manifest();

// The text listing `describe` prints without --json.
std::string describe_text();

// The manifest as `describe --json` prints it: pretty JSON and a newline.
std::string describe_json();

// The two lines `push` prints.
std::string push_hint_text();

}  // namespace quorvel::commands
