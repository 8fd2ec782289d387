// Signed requests to the forge API: one HTTP request per call, its answer classified as
// success (the parsed JSON) or failure (HTTP status and the forge's message).
#pragma once

#include <string>
#include <string_view>

#include "cli/config.h"
#include "platform/async/task.h"
#include "platform/json.h"
#include "platform/result.h"

namespace quorvel::api_client {

// A request URL taken apart: what goes on the wire, in the form that is also signed.
struct Target {
  std::string scheme;      // "http" or "https"
  std::string connect;     // scheme://host[:port] without user information
  std::string host_value;  // the Host header: host, plus ":port" when the URL names one
  std::string path;        // percent-encoded path
  std::string query;       // re-encoded query without "?"; "" when there is none
};

// Takes a base URL joined with an API path apart; fails on a scheme other than http/https
// or a malformed authority.
Result<Target> parse_target(std::string_view url);

// Classifies an answer: 2xx gives its JSON (or the body as a JSON string when it is not JSON);
// anything else gives the status and the body's first "message" string, else the whole body.
// The JSON of a 2xx answer keeps the body rather than copying its strings.
Result<json::Value, HttpError> parse_response(long status, std::string body);

// One signed request: `path` (which may carry "?query") is appended to config.url as it
// stands. Transport failures (resolution, connection, TLS, reading) are thrown as exceptions.
async::Task<Result<json::Value, HttpError>> request(config::Config config, std::string method,
                                                    std::string path, std::string body = "");
// request() with GET and an empty body.
async::Task<Result<json::Value, HttpError>> get(config::Config config, std::string path);

}  // namespace quorvel::api_client
