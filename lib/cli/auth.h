// The actions of the `auth` group: configure a server, ask the forge who we are, list servers.
#pragma once

#include <optional>
#include <string>

namespace quorvel::commands {

// auth setup [--server NAME]: asks for a server's URL and keys and saves them in config.toml.
void auth_setup(const std::optional<std::string>& server);

// auth whoami [--json]: prints whom the configured access key belongs to.
void auth_whoami(bool json);

// auth servers: lists the configured servers, marking the default one.
void auth_servers();

}  // namespace quorvel::commands
