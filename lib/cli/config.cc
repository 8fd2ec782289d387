// Reading config.toml: directory rules, the line parser and the two layouts.
#include "cli/config.h"

#include <cstdlib>

#include "platform/file.h"
#include "platform/text.h"

namespace quorvel::config {
namespace {

using file::join_path;
using text::trim;

// The text without one pair of enclosing double quotes.
std::string strip_quotes(std::string_view text) {
  // Removes the quotes only when both ends hold one, and does not undo escapes. For example
  // `"abc"` gives `abc`, while a lone `"` (size 1) or `"abc` stays as it is.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

// The first value of `key` among the pairs of one section.
std::optional<std::string> get_kv(const Pairs& pairs, std::string_view key) {
  // Only the first pair with the key counts, so a repeated key later in the same section is
  // ignored.
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Returns the first section with that name, or null. The pointer points into `file`, so it is only
// valid while `file` lives.
const Section* find_section(const ParsedFile& file, std::string_view name) {
  for (const Section& s : file) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::string value_or_empty(const Pairs& pairs, std::string_view key) {
  return get_kv(pairs, key).value_or("");
}

std::optional<Config> find_by(const ConfigFile& file, std::string_view host,
                              std::string (*key)(std::string_view)) {
  std::string wanted = key(host);
  for (const ServerEntry& s : file.servers) {
    if (key(extract_host(s.url)) == wanted) return to_config(file.namespace_, s);
  }
  return std::nullopt;
}

// Reads and parses a file; fails when it cannot be opened or read.
Result<ParsedFile> parse_toml_file(const std::string& path) {
  auto text = file::read_file(path);
  if (!text) return fail(std::move(text.error()));
  return parse_toml_string(*text);
}

}  // namespace

bool valid_server_name(std::string_view name) {
  return !name.empty() && trim(name) == name && name.find('\n') == std::string_view::npos;
}

bool valid_base_url(std::string_view url) {
  return url.find_first_of("?#") == std::string_view::npos;
}

// An empty XDG_CONFIG_HOME counts as unset. HOME is only checked for being present.
std::string config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return join_path(xdg, "quorvel");
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    return join_path(join_path(home, ".config"), "quorvel");
  }
  return join_path(".", ".config/quorvel");
}

std::string config_path() { return join_path(config_dir(), "config.toml"); }

Result<ParsedFile> parse_toml_string(std::string_view text) {
  ParsedFile done;
  std::string name;
  Pairs pairs;
  auto flush = [&] {
    // A section is kept when it has a name or has pairs, so a named section with no lines still
    // appears. Clearing makes the moved-from vector usable for the next section.
    if (!name.empty() || !pairs.empty()) done.push_back({name, std::move(pairs)});
    pairs.clear();
  };
  size_t start = 0;
  // Using `<=` reads a last line that has no line feed. When the text ends in a line feed, there
  // is one extra pass over an empty line, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.size() < 2) return fail(std::string("section header without a name"));
      flush();
      // Drops the first and last characters of the line and trims the rest, so "[ server.a ]"
      // gives "server.a".
      name = std::string(trim(line.substr(1, line.size() - 2)));
    } else if (size_t eq = line.find('='); eq != std::string_view::npos) {
      pairs.emplace_back(std::string(trim(line.substr(0, eq))),
                         strip_quotes(trim(line.substr(eq + 1))));
    }
  }
  flush();
  return done;
}

std::string extract_host(std::string_view url) {
  size_t slash = url.find('/');
  if (slash != std::string_view::npos && slash + 1 < url.size() && url[slash + 1] == '/') {
    url = url.substr(slash + 2);
  }
  return std::string(url.substr(0, url.find('/')));
}

std::string host_without_port(std::string_view host) {
  return std::string(host.substr(0, host.find(':')));
}

Config to_config(const std::string& namespace_, const ServerEntry& server) {
  return Config{server.url, server.access_key_id, server.secret_key, namespace_};
}

std::optional<ConfigFile> load_all() {
  std::string path = config_path();
  // A directory in place of the file opens but fails to read; both read as not configured.
  auto parsed = parse_toml_file(path);
  if (!parsed) return std::nullopt;
  const Section* def = find_section(*parsed, "default");
  ConfigFile file;
  // The single-server layout is chosen when [default] has a url key, even an empty one. It fails
  // as not configured when both the url and the access key are empty.
  if (def != nullptr && get_kv(def->pairs, "url")) {
    ServerEntry s{"default", value_or_empty(def->pairs, "url"),
                  value_or_empty(def->pairs, "access_key_id"),
                  value_or_empty(def->pairs, "secret_key")};
    if (s.url.empty() && s.access_key_id.empty()) return std::nullopt;
    file.servers.push_back(std::move(s));
    file.default_server = "default";
    file.namespace_ = value_or_empty(def->pairs, "namespace");
    return file;
  }
  if (def != nullptr) {
    file.default_server = value_or_empty(def->pairs, "server");
    file.namespace_ = value_or_empty(def->pairs, "namespace");
  }
  constexpr std::string_view kPrefix = "server.";
  for (const Section& s : *parsed) {
    // The name must be longer than the prefix, so a bare "[server.]" section is skipped.
    if (s.name.size() > kPrefix.size() && s.name.compare(0, kPrefix.size(), kPrefix) == 0) {
      file.servers.push_back({s.name.substr(kPrefix.size()), value_or_empty(s.pairs, "url"),
                              value_or_empty(s.pairs, "access_key_id"),
                              value_or_empty(s.pairs, "secret_key")});
    }
  }
  if (file.servers.empty()) return std::nullopt;
  // When [default] names no server, the first server in file order becomes the default.
  if (file.default_server.empty()) file.default_server = file.servers.front().name;
  return file;
}

std::optional<Config> load() {
  auto file = load_all();
  if (!file) return std::nullopt;
  for (const ServerEntry& s : file->servers) {
    if (s.name == file->default_server) return to_config(file->namespace_, s);
  }
  // A default_server that matches no entry falls back to the first server. load_all never returns
  // an empty list of servers.
  return to_config(file->namespace_, file->servers.front());
}

std::optional<Config> load_for_host(std::string_view host) {
  auto file = load_all();
  if (!file) return std::nullopt;
  auto exact = [](std::string_view h) { return std::string(h); };
  // The unary `+` turns the capture-free lambda into the function pointer that find_by takes. An
  // exact match wins over one that ignores ports.
  if (auto c = find_by(*file, host, +exact)) return c;
  return find_by(
      *file, host, +[](std::string_view h) { return host_without_port(h); });
}

std::vector<ServerListing> list_servers() {
  std::vector<ServerListing> out;
  auto file = load_all();
  if (!file) return out;
  for (const ServerEntry& s : file->servers) {
    // Several entries sharing the default's name are all marked as the default.
    out.push_back({s.name, s.url, s.name == file->default_server});
  }
  return out;
}

}  // namespace quorvel::config
