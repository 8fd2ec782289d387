// One HTTP/1.1 request over libcurl, driven by the libev loop. The caller hands over the
// exact request target and headers; the layer adds only its user agent and body framing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/task.h"

namespace quorvel::http {

struct Request {
  std::string method;
  // scheme://host[:port] followed by the request target, already encoded: it is sent as it
  // stands, byte for byte. The scheme is "http" or "https".
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
};

struct Response {
  long status = 0;
  std::string body;
};

// The user agent sent with every request.
inline constexpr const char* user_agent = "quorvel/0.1.0-dev";

// Sends one request and reads the whole answer. No redirects are followed and no time limit
// is set. HTTPS verifies the peer and the host name against the system's default CA
// locations (SSL_CERT_FILE and SSL_CERT_DIR apply). A transport failure (resolution,
// connection, TLS, reading, or a request that libcurl refuses to set up, which is then not
// sent) throws std::runtime_error saying what failed and where.
async::Task<Response> perform(Request request);

// The host of `url` as perform() connects to it, with ":port" when the URL names a port: an IP
// address comes back in libcurl's own form ("[::0]" as "[::]", "127.1" as "127.0.0.1", and
// "0x7f%41", which decodes to "0x7fA", as "0.0.7.250"), an international name in its ASCII
// form ("bücher.example" as "xn--bcher-kva.example"); a URL written with the host that this
// returns reads back as the same host. None when libcurl refuses the URL, it has no host, its
// international name is not one IDNA allows, or the host holds what a URL cannot carry as it
// stands (a decoded "%0%41" is "%0A"). The URL ends at its first zero byte, as it does for
// perform(), which takes only ASCII host names: hand it the host that this returns.
std::optional<std::string> host_of(const std::string& url);

}  // namespace quorvel::http
