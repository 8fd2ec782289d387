#include "common/signing.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/text.h"

namespace quorvel::signing {
namespace {

namespace chr = std::chrono;
using text::ascii_lower;
using text::split;
using text::trim;

// Put in front of the secret key before the first HMAC of the key derivation; the forge
// derives with the same tag.
constexpr std::string_view key_derivation_tag = "QUORVEL1";
// Closes every credential scope and is the last message of the key derivation.
constexpr std::string_view scope_terminator = "quorvel1_request";
// The algorithm identifier and one space.
constexpr std::string_view authorization_prefix = "QUORVEL1-HMAC-SHA256 ";
// Allowed distance between the request's timestamp and the verifier's clock.
constexpr chr::seconds max_skew{900};

// Lower-cased, sorted and joined with ";", duplicates kept.
std::string join_signed_names(const std::vector<std::string>& names) {
  std::vector<std::string> lowered;
  lowered.reserve(names.size());
  for (const auto& n : names) lowered.push_back(ascii_lower(n));
  std::sort(lowered.begin(), lowered.end());
  return text::join(lowered, ";");
}

// The value of the first header named exactly `name`, if any.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

// The value of the first header named `lower`, else of the first named `capitalised`, else "".
std::string_view header_value(const HeaderList& headers, std::string_view lower,
                              std::string_view capitalised) {
  if (const auto* v = find_header(headers, lower)) return *v;
  if (const auto* v = find_header(headers, capitalised)) return *v;
  return {};
}

// The text behind `name` in the first piece that begins with it and is longer than it.
std::optional<std::string_view> find_part(const std::vector<std::string_view>& pieces,
                                          std::string_view name) {
  for (auto piece : pieces) {
    if (piece.size() > name.size() && piece.substr(0, name.size()) == name) {
      return piece.substr(name.size());
    }
  }
  return std::nullopt;
}

// A group of ASCII decimal digits only: no sign, blank or other notation.
std::optional<int> read_digits(std::string_view s) {
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Whether the timestamp lies more than 900 seconds from now, counting the fraction of a
// second of now. Kept in whole seconds plus a fraction so that the bound is exact and a
// timestamp far in the past or future cannot overflow the clock's finer unit.
bool too_far(chr::sys_seconds stamp, calendar::Instant now) {
  const auto now_seconds = chr::floor<chr::seconds>(now);
  const bool has_fraction = now != calendar::Instant{now_seconds};
  const auto diff = now_seconds - stamp;  // the whole part of now - stamp; fraction >= 0
  return diff > max_skew || (diff == max_skew && has_fraction) || diff < -max_skew;
}

std::string credential_scope(std::string_view date, std::string_view service) {
  return fmt::format("{}/{}/{}", date, service, scope_terminator);
}

}  // namespace

std::string sha256_hex(std::string_view text) { return crypto::sha256_hex(text); }

std::string hmac_sha256(std::string_view key, std::string_view message) {
  return crypto::hmac_sha256(key, message);
}

std::string derive_signing_key(std::string_view secret_key, std::string_view date,
                               std::string_view service) {
  std::string first_key(key_derivation_tag);
  first_key += secret_key;
  const std::string date_key = crypto::hmac_sha256(first_key, date);
  const std::string service_key = crypto::hmac_sha256(date_key, service);
  return crypto::hmac_sha256(service_key, scope_terminator);
}

std::string canonical_request(std::string_view method, std::string_view path,
                              std::string_view query, const HeaderList& headers,
                              const std::vector<std::string>& signed_names,
                              std::string_view payload_hash) {
  std::vector<std::string> names;
  names.reserve(headers.size());
  for (const auto& h : headers) names.push_back(ascii_lower(h.first));
  std::vector<size_t> order(headers.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // std::string compares as unsigned bytes; stability keeps equal names in input order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return names[a] < names[b]; });

  std::string out;
  out.reserve(method.size() + path.size() + query.size() + payload_hash.size() + 64 +
              headers.size() * 32);
  out.append(method).append("\n").append(path).append("\n").append(query).append("\n");
  for (size_t i : order) {
    out.append(names[i]).append(":").append(trim(headers[i].second)).append("\n");
  }
  out.append("\n").append(join_signed_names(signed_names)).append("\n").append(payload_hash);
  return out;
}

std::string string_to_sign(std::string_view timestamp, std::string_view credential_scope,
                           std::string_view canonical_request_hash) {
  return fmt::format("{}\n{}\n{}\n{}", algorithm, timestamp, credential_scope,
                     canonical_request_hash);
}

std::string sign(std::string_view signing_key, std::string_view string_to_sign) {
  return crypto::hex(crypto::hmac_sha256(signing_key, string_to_sign));
}

std::string authorization_header(std::string_view access_key_id, std::string_view credential_scope,
                                 const std::vector<std::string>& signed_names,
                                 std::string_view signature) {
  return fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", algorithm,
                     access_key_id, credential_scope, join_signed_names(signed_names), signature);
}

Result<parsed_authorization> parse_authorization(std::string_view value) {
  if (value.size() <= authorization_prefix.size() ||
      value.substr(0, authorization_prefix.size()) != authorization_prefix) {
    return fail("invalid algorithm prefix");
  }
  std::vector<std::string_view> pieces = split(value.substr(authorization_prefix.size()), ',');
  for (auto& p : pieces) p = trim(p);
  const auto credential = find_part(pieces, "Credential=");
  const auto signed_headers = find_part(pieces, "SignedHeaders=");
  const auto signature = find_part(pieces, "Signature=");
  if (!credential || !signed_headers || !signature) {
    return fail("missing required fields");
  }
  const auto slash = credential->find('/');
  if (slash == std::string_view::npos) {
    return fail("invalid credential format");
  }
  parsed_authorization parsed;
  parsed.access_key_id = std::string(credential->substr(0, slash));
  parsed.scope = std::string(credential->substr(slash + 1));
  for (auto name : split(*signed_headers, ';')) parsed.signed_headers.emplace_back(name);
  parsed.signature = std::string(*signature);
  return parsed;
}

std::string format_timestamp(calendar::Instant now) {
  const calendar::Civil c = calendar::to_civil(now);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string format_date(calendar::Instant now) {
  const calendar::Civil c = calendar::to_civil(now);
  return fmt::format("{:04d}{:02d}{:02d}", c.year, c.month, c.day);
}

std::optional<chr::sys_seconds> parse_timestamp(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  const auto year = read_digits(text.substr(0, 4));
  const auto month = read_digits(text.substr(4, 2));
  const auto day = read_digits(text.substr(6, 2));
  const auto hour = read_digits(text.substr(9, 2));
  const auto minute = read_digits(text.substr(11, 2));
  const auto second = read_digits(text.substr(13, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // A leap second reads as the first second of the next minute.
  const bool leap = *second == 60;
  const auto base =
      calendar::seconds_from_civil({*year, *month, *day, *hour, *minute, leap ? 59 : *second});
  if (!base) return std::nullopt;
  if (!leap) return base;
  const auto rolled = *base + chr::seconds{1};
  // The second after 9999-12-31T23:59:59 lies outside the timestamps' range.
  if (chr::year_month_day{chr::floor<chr::days>(rolled)}.year() > chr::year{9999}) {
    return std::nullopt;
  }
  return rolled;
}

std::string sign_request(std::string_view access_key_id, std::string_view secret_key,
                         std::string_view service, std::string_view method, std::string_view path,
                         std::string_view query, const HeaderList& headers, std::string_view body,
                         bool use_unsigned_payload, calendar::Instant now) {
  const std::string timestamp = format_timestamp(now);
  const std::string date = format_date(now);
  const std::string scope = credential_scope(date, service);
  const std::string payload_hash =
      use_unsigned_payload ? std::string(unsigned_payload) : crypto::sha256_hex(body);
  const HeaderList signed_headers = {{"host", std::string(header_value(headers, "host", "Host"))},
                                     {"x-quorvel-date", timestamp}};
  const std::vector<std::string> signed_names = {"host", "x-quorvel-date"};
  const std::string canonical =
      canonical_request(method, path, query, signed_headers, signed_names, payload_hash);
  const std::string to_sign = string_to_sign(timestamp, scope, crypto::sha256_hex(canonical));
  const std::string signature = sign(derive_signing_key(secret_key, date, service), to_sign);
  return authorization_header(access_key_id, scope, signed_names, signature);
}

std::string sign_request(std::string_view access_key_id, std::string_view secret_key,
                         std::string_view service, std::string_view method, std::string_view path,
                         std::string_view query, const HeaderList& headers, std::string_view body,
                         calendar::Instant now) {
  return sign_request(access_key_id, secret_key, service, method, path, query, headers, body, false,
                      now);
}

Result<void> verify_request(std::string_view secret_key, std::string_view method,
                            std::string_view path, std::string_view query,
                            const HeaderList& headers, std::string_view body,
                            std::string_view authorization, calendar::Instant now) {
  auto parsed = parse_authorization(authorization);
  if (!parsed) return fail("parse error: " + parsed.error());

  const std::string_view timestamp = header_value(headers, "x-quorvel-date", "X-Quorvel-Date");
  if (timestamp.empty()) return fail("missing X-Quorvel-Date header");
  const auto stamp = parse_timestamp(timestamp);
  if (!stamp) return fail("invalid timestamp format");
  if (too_far(*stamp, now)) {
    return fail("request timestamp too far from server time");
  }

  const auto scope = split(parsed->scope, '/');
  if (scope.size() != 3 || scope[2] != scope_terminator) {
    return fail("invalid scope format");
  }

  // A received name is compared lower-cased with the signed names as written, so a signed
  // name in capitals selects nothing.
  HeaderList selected;
  for (const auto& h : headers) {
    const std::string lowered = ascii_lower(h.first);
    if (std::find(parsed->signed_headers.begin(), parsed->signed_headers.end(), lowered) !=
        parsed->signed_headers.end()) {
      selected.push_back(h);
    }
  }

  const std::string signing_key = derive_signing_key(secret_key, scope[0], scope[1]);
  const auto check_with_payload_hash = [&](std::string_view payload_hash) {
    const std::string canonical =
        canonical_request(method, path, query, selected, parsed->signed_headers, payload_hash);
    const std::string expected =
        sign(signing_key, string_to_sign(timestamp, parsed->scope, crypto::sha256_hex(canonical)));
    return crypto::constant_time_equal(expected, parsed->signature);
  };
  if (check_with_payload_hash(unsigned_payload) ||
      check_with_payload_hash(crypto::sha256_hex(body))) {
    return {};
  }
  return fail("signature mismatch");
}

}  // namespace quorvel::signing
