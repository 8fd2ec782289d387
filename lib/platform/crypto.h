// SHA-256, HMAC-SHA-256, lowercase hex and constant-time comparison over byte strings.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::crypto {

// The SHA-256 digest of `data`: 32 raw bytes.
std::string sha256(std::string_view data);

// The SHA-256 digest of `data` as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view data);

// The HMAC-SHA-256 of `message` under `key` (any length, empty included): 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);

// Each byte of `bytes` as two lowercase hexadecimal digits.
std::string hex(std::string_view bytes);

// Whether `a` and `b` hold the same bytes. Texts of different lengths are unequal at once;
// for equal lengths the time taken does not depend on the contents.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quorvel::crypto
