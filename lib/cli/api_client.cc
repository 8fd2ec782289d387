// Signed forge API requests: the URL taken apart, signed, sent, and the answer classified.
#include "cli/api_client.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "cli/signer.h"
#include "platform/http.h"
#include "platform/text.h"

namespace quorvel::api_client {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool hex(char c) { return text::hex_digit(c) >= 0; }

void escape(std::string& out, unsigned char c) { out += fmt::format("%{:02X}", c); }

// Path: unreserved characters and "/" stay, an existing %XX escape stays as written, every
// other byte becomes %XX.
std::string encode_path(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (unreserved(c) || c == '/') {
      out += static_cast<char>(c);
    } else if (c == '%' && i + 2 < path.size() && hex(path[i + 1]) && hex(path[i + 2])) {
      out.append(path.substr(i, 3));
      i += 2;
    } else {
      escape(out, c);
    }
  }
  return out;
}

std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
      out += static_cast<char>(text::hex_digit(s[i + 1]) * 16 + text::hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string encode_component(std::string_view s) {
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      escape(out, c);
    }
  }
  return out;
}

// The query decoded into its key/value pairs and encoded again: a pair without "=" stays a
// bare key, "=" and "&" stay separators, every other byte outside the unreserved set is %XX.
std::string reencode_query(std::string_view query) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    size_t eq = pair.find('=');
    out += encode_component(decode(pair.substr(0, eq)));
    if (eq != std::string_view::npos) {
      out += '=';
      out += encode_component(decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

// Whether libcurl connects to `host` as written, so that the Host value signed names the host
// the request goes to: a name of letters, digits, "-", ".", "_", "~" and bytes above 0x7f (an
// international name), or an IPv6 address in brackets. Anything else (a percent escape, which
// libcurl decodes; a control byte, which ends the URL or header early) is refused.
bool plain_host(std::string_view host) {
  if (host.starts_with('[')) {
    std::string_view address = host.substr(1, host.size() - 2);
    return address.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  for (char ch : host) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!unreserved(c) && c < 0x80) return false;
  }
  return true;
}

}  // namespace

Result<Target> parse_target(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) {
    return fail(fmt::format("URL without a scheme: {}", url));
  }
  Target t;
  t.scheme = text::ascii_lower(url.substr(0, colon));
  if (t.scheme != "http" && t.scheme != "https") {
    return fail(fmt::format("unsupported URL scheme '{}': {}", t.scheme, url));
  }
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");  // where a URI's authority ends
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  if (target.starts_with('#')) {
    // A fragment is never sent, so the API path after it would be lost.
    return fail(fmt::format("fragment after the host in URL: {}", url));
  }
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // user information is never sent
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return fail(fmt::format("malformed host in URL: {}", url));
    }
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return fail(fmt::format("malformed host in URL: {}", url));
    }
    if (!after.empty()) port = after.substr(1);
  } else if (size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // Digits only (no sign), at most five of them: the port as written, within 0-65535.
  std::optional<std::int64_t> port_number;
  if (!port.empty()) {
    if (port.front() != '+' && port.front() != '-' && port.size() <= 5) {
      port_number = text::to_int(port, 0, 65535);
    }
    if (!port_number) return fail(fmt::format("invalid port in URL: {}", url));
  }
  if (!plain_host(host)) return fail(fmt::format("malformed host in URL: {}", url));
  std::string host_text = host.empty() ? "localhost" : std::string(host);
  std::string written = port_number ? fmt::format("{}:{}", host_text, *port_number) : host_text;
  // The Host value signed and sent is the host libcurl connects to, in libcurl's form.
  auto read = http::host_of(fmt::format("{}://{}/", t.scheme, written));
  if (!read) return fail(fmt::format("malformed host in URL: {}", url));
  t.host_value = std::move(*read);
  t.connect = fmt::format("{}://{}", t.scheme, t.host_value);
  size_t q = target.find('?');
  t.path = encode_path(target.substr(0, q));
  if (t.path.empty())
    t.path.push_back('/');  // what goes on the wire for an empty path, so sign that
  if (q != std::string_view::npos) t.query = reencode_query(target.substr(q + 1));
  return t;
}

Result<json::Value, HttpError> parse_response(long status, std::string body) {
  if (status >= 200 && status <= 299) {
    // The tree takes the body: a big answer is then held once, not as text and tree.
    auto parsed = json::parse_taking(body);
    if (parsed) return std::move(*parsed);
    return json::Value(body);
  }
  auto parsed = json::parse(body);
  std::string message = std::move(body);
  if (parsed && parsed->is_object()) {
    const json::Value* m = parsed->find("message");
    if (m != nullptr && m->is_string()) message = m->as_string();
  }
  return tl::unexpected(HttpError{static_cast<int>(status), std::move(message)});
}

async::Task<Result<json::Value, HttpError>> request(config::Config config, std::string method,
                                                    std::string path, std::string body) {
  std::string url = config.url + path;
  auto target = parse_target(url);
  if (!target) throw std::runtime_error(target.error());
  signing::HeaderList headers = signer::sign(config, "api", method, target->path, target->query,
                                             {{"Host", target->host_value}}, body);
  http::Request req;
  req.method = method;
  req.url = target->connect + target->path;
  if (!target->query.empty()) req.url += "?" + target->query;
  req.headers.emplace_back("Host", target->host_value);
  for (auto& h : headers) req.headers.push_back(std::move(h));
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  http::Response res = co_await http::perform(std::move(req));
  co_return parse_response(res.status, std::move(res.body));
}

async::Task<Result<json::Value, HttpError>> get(config::Config config, std::string path) {
  return request(std::move(config), "GET", std::move(path), "");
}

}  // namespace quorvel::api_client
