// The request flow every forge command of the client follows: configuration, repository, the "@"
// of --change, then one scheduler run around one request and the printing of its answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cli/actions.h"
#include "cli/config.h"
#include "cli/render.h"
#include "platform/json.h"

namespace quorvel::commands::forge_request {

// One request: method, path (with its query, if any) and body text.
struct Call {
  std::string method;
  std::string path;
  std::string body;
};

// Writes the text of a successful answer to standard output through `out`; empty when the
// command has no printer of its own and shows the answer through handle_result.
using Printer = std::function<void(const json::Value&, render::Out& out)>;

// The default server and the repository of a repository-scoped command.
struct Scope {
  config::Config config;
  std::string repo;
};
// Finds the default server, then the repository (--repo, else jj's remotes); ends the program
// with status 1 when either is missing (an unconfigured client never runs jj).
Scope repo_scope(const OptionalString& repo);

// A --change value as the forge should see it: exactly "@" becomes the current jj change, or
// the program ends with status 1 ("Cannot detect change ID"); anything else is unchanged.
std::string resolve_change(const std::string& change);

// Sends `call` in one scheduler run and prints the answer: an error answer, or any answer
// under --json or without a printer, goes to handle_result; otherwise the printer's text.
void send(const config::Config& config, bool json, Call call, Printer printer = nullptr);

// GET of "/api/v1/NS/REPO" + `rest` in the command's repository (repo_scope), its answer
// printed as send() prints it: the shape of every command that only shows something.
void show(bool json, const OptionalString& repo, std::string_view rest, Printer printer = nullptr);

// The compact JSON text of `members`, in their order: the body of a request.
std::string body(json::Object members);

}  // namespace quorvel::commands::forge_request
