// The client's configuration file config.toml: where it lives, how it reads (a small subset of
// TOML, two layouts) and how it is written back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "platform/result.h"

namespace quorvel::config {

// The connection settings of one command: the chosen server and the file's global namespace.
struct Config {
  std::string url;
  std::string access_key_id;
  std::string secret_key;
  std::string namespace_;
  bool operator==(const Config&) const = default;
};

// One configured server, named by its "[server.NAME]" header.
struct ServerEntry {
  std::string name;
  std::string url;
  std::string access_key_id;
  std::string secret_key;
  bool operator==(const ServerEntry&) const = default;
};

// The whole loaded file; `servers` is never empty.
struct ConfigFile {
  std::vector<ServerEntry> servers;
  std::string default_server;
  std::string namespace_;
  bool operator==(const ConfigFile&) const = default;
};

// One line of the server listing.
struct ServerListing {
  std::string name;
  std::string url;
  bool is_default = false;
  bool operator==(const ServerListing&) const = default;
};

// The "key = value" lines of one section, in file order, values without their quotes.
using Pairs = std::vector<std::pair<std::string, std::string>>;
// One "[NAME]" section; lines before the first header form a section with an empty name.
struct Section {
  std::string name;
  Pairs pairs;
  bool operator==(const Section&) const = default;
};
// The sections of a file, in file order.
using ParsedFile = std::vector<Section>;

// $XDG_CONFIG_HOME/quorvel, else $HOME/.config/quorvel, else ./.config/quorvel.
std::string config_dir();
// config.toml inside config_dir().
std::string config_path();
// Parses a whole file's text into sections; fails on a header line that is "[" alone.
Result<ParsedFile> parse_toml_string(std::string_view text);

// The host (with its port, if named) of a URL: the text after "//" up to the next "/".
std::string extract_host(std::string_view url);
// The host without ":port".
std::string host_without_port(std::string_view host);
// The connection settings of one server with the given global namespace. Like load_for_host,
// it serves programs that pick a server themselves; the commands use load().
Config to_config(const std::string& namespace_, const ServerEntry& server);

// The whole configuration file, or none when not configured (missing, unreadable, malformed).
std::optional<ConfigFile> load_all();
// The settings of the default server, or none when not configured.
std::optional<Config> load();
// The settings of the server whose URL names `host` (exactly, else ignoring ports), or none.
// No command needs it: it is kept for callers that know the forge by a host alone, as a
// quorvel:// remote names it.
std::optional<Config> load_for_host(std::string_view host);
// Every configured server in file order, marking the default one(s).
std::vector<ServerListing> list_servers();

// Whether `name` reads back unchanged from the "[server.NAME]" header it is saved under: not
// empty, no blank (as text::trim counts them) at either end, no line feed.
bool valid_server_name(std::string_view name);
// Whether `url` can be a forge base URL: API paths are appended to it, so it holds no query
// or fragment ("?" or "#"), which would swallow them.
bool valid_base_url(std::string_view url);

// Creates a directory and its missing ancestors with mode 0700 (as the writer does for the
// configuration directory).
Result<void> mkdir_p(const std::string& dir);
// Writes config.toml in the single-server ("[default]" only) layout. No command writes it
// (auth setup uses save_server); kept for callers that set up a client with one server.
Result<void> save(const Config& config);
// Adds or replaces server `name` (url and keys from `config`) and writes the file in the
// multi-server layout; an empty `namespace_` keeps the stored namespace.
Result<void> save_server(bool set_default, const std::string& name, const std::string& namespace_,
                         const Config& config);
// The file text that save_server writes for a configuration; public so that it can be read
// back and compared with what it was made from.
std::string render(const ConfigFile& file);
// Keeps a copy of a config.toml that exists but reads as not configured (mode 0600) so that
// rewriting it loses nothing: as config.toml.bak, or config.toml.bak.1, .2, ... when the
// earlier names hold other backups. Returns the path of the copy (an earlier one when it
// holds the same text), or none when the file needs none.
Result<std::optional<std::string>> backup_unreadable();

}  // namespace quorvel::config
