// OpenSSL 3 reaches SHA-256 through its EVP layer by fetching the algorithm from a provider.
// The first fetch in a process loads the configuration, activates the default provider and
// fills the library's algorithm name map: about five million instructions, a quarter of a
// whole `quorvel auth whoami`, for one digest. The SHA256_* functions run the same
// implementation directly, without that set-up; OpenSSL 3 marks them deprecated but keeps
// them through its whole 3.x line. HMAC (RFC 2104) is two nested digests over the padded key.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace quorvel::crypto {
namespace {

constexpr std::size_t kBlock = SHA256_CBLOCK;
constexpr std::size_t kDigest = SHA256_DIGEST_LENGTH;

// SHA-256 of `first` followed by `second`, into `out`. (OpenSSL 3's one-shot SHA256() goes
// through the EVP fetch, so it is not used.)
void digest(std::string_view first, std::string_view second, unsigned char* out) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, first.data(), first.size());
  SHA256_Update(&ctx, second.data(), second.size());
  SHA256_Final(out, &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

std::string_view text(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

std::string sha256(std::string_view data) {
  std::string out(kDigest, '\0');
  digest(data, {}, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view message) {
  // A key longer than a block is replaced by its digest; a shorter one is padded with zeros.
  unsigned char block_key[kBlock] = {};
  if (key.size() > kBlock) {
    digest(key, {}, block_key);
  } else if (!key.empty()) {
    std::memcpy(block_key, key.data(), key.size());
  }
  unsigned char pad[kBlock];
  unsigned char inner[kDigest];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block_key[i] ^ 0x36;
  digest(text(pad, kBlock), message, inner);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block_key[i] ^ 0x5c;
  std::string out(kDigest, '\0');
  digest(text(pad, kBlock), text(inner, kDigest), reinterpret_cast<unsigned char*>(out.data()));
  // The padded key and the inner digest are as good as the key itself.
  OPENSSL_cleanse(block_key, sizeof block_key);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0x0f];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvel::crypto
