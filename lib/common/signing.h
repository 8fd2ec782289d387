// Request signatures: the client signs every forge API request with an HMAC-SHA-256 over a
// canonical form of the request; the forge verifies it with the same secret key. All texts
// are byte strings; lower-casing touches A-Z only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/calendar.h"
#include "platform/result.h"

namespace quorvel::signing {

// Opens the Authorization value and the string to sign.
inline constexpr std::string_view algorithm = "QUORVEL1-HMAC-SHA256";

// Request headers as (name, value) pairs in the order sent or received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The parts of an Authorization value.
struct parsed_authorization {
  std::string access_key_id;                // Credential value before its first "/"
  std::string scope;                        // Credential value behind its first "/"
  std::vector<std::string> signed_headers;  // SignedHeaders split at ";", as written
  std::string signature;                    // Signature value, as written
};

// SHA-256 of `text` as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view text);

// HMAC-SHA-256 of `message` under `key`: 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);

// The signing key (32 raw bytes) for a secret key, a date ("YYYYMMDD") and a service.
std::string derive_signing_key(std::string_view secret_key, std::string_view date,
                               std::string_view service);

// The canonical request text. `headers` must hold exactly the signed headers; they are
// rendered sorted (stably) by lower-cased name with trimmed values.
std::string canonical_request(std::string_view method, std::string_view path,
                              std::string_view query, const HeaderList& headers,
                              const std::vector<std::string>& signed_names,
                              std::string_view payload_hash);

// The string to sign for a timestamp, a credential scope and the canonical request's hash.
std::string string_to_sign(std::string_view timestamp, std::string_view credential_scope,
                           std::string_view canonical_request_hash);

// The signature of `string_to_sign` under `signing_key`: 64 lowercase hexadecimal characters.
std::string sign(std::string_view signing_key, std::string_view string_to_sign);

// The Authorization header value for the given key id, scope, signed names and signature.
std::string authorization_header(std::string_view access_key_id, std::string_view credential_scope,
                                 const std::vector<std::string>& signed_names,
                                 std::string_view signature);

// Takes an Authorization value apart; the error says what is wrong with it.
Result<parsed_authorization> parse_authorization(std::string_view value);

// `now` in UTC as "YYYYMMDDTHHMMSSZ" (16 characters, fraction of a second dropped); this is
// the X-Quorvel-Date header value.
std::string format_timestamp(calendar::Instant now);

// The UTC date of `now` as "YYYYMMDD".
std::string format_date(calendar::Instant now);

// The instant of a 16-character timestamp, in whole seconds, for any valid date and time of
// the years 0 to 9999 (second 60 is the first second of the next minute); nullopt when the
// text is not such a timestamp. Positions 8 and 15 (T and Z) are not examined.
std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text);

// Stands in for the body's hash when the body is left out of the signature.
inline constexpr std::string_view unsigned_payload = "UNSIGNED-PAYLOAD";

// The Authorization value for a request signed at `now`; only the host header of `headers`
// is read, and "host" plus "x-quorvel-date" are signed. The caller must send
// X-Quorvel-Date: format_timestamp(now) with the same `now`. When `use_unsigned_payload` is
// true the body is left out of the signature.
std::string sign_request(std::string_view access_key_id, std::string_view secret_key,
                         std::string_view service, std::string_view method, std::string_view path,
                         std::string_view query, const HeaderList& headers, std::string_view body,
                         bool use_unsigned_payload, calendar::Instant now);

// As above, with the body covered by the signature.
std::string sign_request(std::string_view access_key_id, std::string_view secret_key,
                         std::string_view service, std::string_view method, std::string_view path,
                         std::string_view query, const HeaderList& headers, std::string_view body,
                         calendar::Instant now);

// Whether a received request was signed with `secret_key`, its timestamp within 900 seconds
// of `now`; the error text names the first check that failed. The access key id of the
// Authorization value is not looked at: the caller picks the secret from it beforehand.
Result<void> verify_request(std::string_view secret_key, std::string_view method,
                            std::string_view path, std::string_view query,
                            const HeaderList& headers, std::string_view body,
                            std::string_view authorization, calendar::Instant now);

}  // namespace quorvel::signing
