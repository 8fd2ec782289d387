// The auth actions: setup (interactive, writes config.toml), whoami, servers.
#include "cli/auth.h"

#include <fmt/format.h>

#include <cstdio>

#include "cli/api_client.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/render.h"
#include "platform/async/task.h"

namespace quorvel::commands {
namespace {

// Writes the bytes as given, with no format interpretation and no added newline.
void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Validation messages of setup go to standard output, like its questions.
[[noreturn]] void refuse(const char* message) { fail_exit(fmt::format("{}\n", message), stdout); }

// A configuration that cannot be written is reported in one line, the file left as it was.
[[noreturn]] void cannot_save(const std::string& reason) {
  fail_exit(fmt::format("Error: Cannot save the configuration: {}\n", reason));
}

void print_configured_server(const config::ServerListing& s) {
  // The default marker sits between the name and the URL, e.g. "  main (default)  URL".
  out(fmt::format("  {}{}  {}\n", s.name, s.is_default ? " (default)" : "", s.url));
}

// The name is padded to 16 bytes (fmt's own widths count characters, not bytes).
void print_server_line(const config::ServerListing& s) {
  out(render::format("%-16s  %s%s\n", {s.name, s.url, s.is_default ? "  (default)" : ""}));
}

}  // namespace

void auth_setup(const std::optional<std::string>& server) {
  out("Quorvel auth setup\n==================\n");
  // The listing is read before any question: it is shown here and later decides whether the
  // default-server question is asked at all.
  std::vector<config::ServerListing> listing = config::list_servers();
  if (!listing.empty()) {
    out("Configured servers:\n");
    for (const auto& s : listing) print_configured_server(s);
    out("\n");
  }
  std::string name;
  if (server) {
    name = *server;
  } else {
    name = prompt("Server name: ");
  }
  // A name given with --server is checked the same way as a typed one.
  if (name.empty()) refuse("Error: Server name is required.");
  if (!config::valid_server_name(name)) {
    refuse("Error: Server name cannot begin or end with a blank or hold a line break.");
  }
  std::string existing_url;
  // When the named server is already configured, its URL becomes the answer offered in brackets.
  if (auto file = config::load_all()) {
    for (const auto& s : file->servers) {
      if (s.name == name) {
        existing_url = s.url;
        break;
      }
    }
  }
  std::string url = prompt(
      fmt::format("Forge URL{}: ", existing_url.empty() ? "" : fmt::format(" [{}]", existing_url)));
  // An empty answer takes the existing URL; with no existing URL it stays empty and setup is
  // refused.
  if (url.empty()) url = existing_url;
  if (url.empty()) refuse("Error: Forge URL is required.");
  if (!config::valid_base_url(url)) {
    refuse("Error: Forge URL cannot hold a query or fragment ('?' or '#').");
  }
  std::string key_id = prompt("Access Key ID: ");
  if (key_id.empty()) refuse("Error: Access Key ID is required.");
  std::string secret = prompt_secret("Secret Key: ");
  if (secret.empty()) refuse("Error: Secret Key is required.");
  std::string namespace_ = prompt_opt("Default namespace (optional): ").value_or("");
  // With no servers configured yet, the new one becomes the default without asking; otherwise only
  // "y", "Y", "yes" or "Yes" makes it so, and an empty answer means no.
  bool set_default = true;
  if (!listing.empty()) {
    auto answer = prompt_opt(fmt::format("Set '{}' as default server? (y/N): ", name));
    set_default = answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
  }

  // A file that exists but reads as not configured would be lost by the rewrite: keep it.
  auto backup = config::backup_unreadable();
  // A backup error stops setup before anything is written; standard output is flushed before the
  // note on standard error, so the questions already printed appear first.
  if (!backup) cannot_save(backup.error());
  if (*backup) {
    std::fflush(stdout);
    std::fprintf(stderr, "Kept the unreadable configuration file as %s\n", (*backup)->c_str());
  }
  auto saved =
      config::save_server(set_default, name, namespace_, config::Config{url, key_id, secret, ""});
  if (!saved) cannot_save(saved.error());

  out(fmt::format("Config saved to {}\n", config::config_path()));
  out(fmt::format("Server '{}' configured for {}\n", name, url));
  out(fmt::format("Use 'quorvel://{}/...' URLs for git transport.\n", config::extract_host(url)));
}

void auth_whoami(bool json) {
  config::Config config = require_config();
  // Config and flag reach the coroutine as parameters, not captures, because a lambda's captures
  // are not part of its coroutine frame and would be gone once the temporary lambda is.
  async::run([](config::Config c, bool j) -> async::Task<void> {
    Result<json::Value, HttpError> result = co_await api_client::get(std::move(c), "/api/v1/user");
    handle_result(j, result);
  }(std::move(config), json));
}

void auth_servers() {
  std::vector<config::ServerListing> listing = config::list_servers();
  // With no servers this prints a hint on standard output and returns normally rather than ending
  // with an error.
  if (listing.empty()) {
    out("No servers configured. Run 'quorvel auth setup' first.\n");
    return;
  }
  for (const auto& s : listing) print_server_line(s);
}

}  // namespace quorvel::commands
