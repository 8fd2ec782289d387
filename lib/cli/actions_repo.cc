// repo list and repo create: namespace-scoped, so they never look at --repo or jj.
#include <fmt/core.h>

#include "cli/actions.h"
#include "cli/commands.h"
#include "cli/forge_request.h"
#include "cli/printers.h"

namespace quorvel::commands {
namespace {

// The namespace given on the command line (even empty), else the configured one, else the
// command ends with `missing` on standard error.
std::string namespace_or(const OptionalString& given, const config::Config& config,
                         const char* missing) {
  if (given) return *given;
  if (!config.namespace_.empty()) return config.namespace_;
  fail_exit(missing);
}

}  // namespace

void repo_list(bool json, const OptionalString& namespace_) {
  config::Config config = require_config();
  std::string ns = namespace_or(namespace_, config,
                                "Error: Namespace required. Use 'quorvel repo list NAMESPACE'\n");
  forge_request::send(config, json, {"GET", fmt::format("/api/v1/{}", ns), ""},
                      printers::repo_list);
}

void repo_create(bool json, const OptionalString& namespace_, const std::string& name,
                 const OptionalString& description, const OptionalString& visibility) {
  config::Config config = require_config();
  std::string ns = namespace_or(namespace_, config, "Error: --namespace required\n");
  std::string body = forge_request::body({{"name", name},
                                          {"description", description.value_or("")},
                                          {"visibility", visibility.value_or("public")}});
  forge_request::send(config, json, {"POST", fmt::format("/api/v1/{}/repos", ns), std::move(body)});
}

}  // namespace quorvel::commands
