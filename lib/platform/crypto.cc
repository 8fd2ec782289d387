#include "platform/crypto.h"

#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace quorvel::crypto {
namespace {

// Fetching an algorithm or setting up a context costs a lookup under a lock in OpenSSL 3,
// and a request signature runs five HMACs and two digests. So each thread keeps one digest
// context and one HMAC context bound to SHA-256 and re-initialises them per call (OpenSSL
// contexts must not be shared between threads; thread_local keeps the functions free to call
// from anywhere).
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;

const EVP_MD* sha256_md() {
  static const std::unique_ptr<EVP_MD, Deleter<EVP_MD, EVP_MD_free>> md(
      EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) throw std::runtime_error("OpenSSL offers no SHA-256");
  return md.get();
}

EVP_MD_CTX* digest_ctx() {
  thread_local const MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::runtime_error("OpenSSL failure in EVP_MD_CTX_new");
  return ctx.get();
}

MacCtx new_hmac_ctx() {
  const std::unique_ptr<EVP_MAC, Deleter<EVP_MAC, EVP_MAC_free>> mac(
      EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) throw std::runtime_error("OpenSSL offers no HMAC");
  MacCtx ctx(EVP_MAC_CTX_new(mac.get()));  // holds its own reference to the algorithm
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_END};
  if (!ctx || EVP_MAC_CTX_set_params(ctx.get(), params) != 1) {
    throw std::runtime_error("OpenSSL failure setting up HMAC-SHA-256");
  }
  return ctx;
}

EVP_MAC_CTX* hmac_ctx() {
  thread_local const MacCtx ctx = new_hmac_ctx();
  return ctx.get();
}

// The digest and MAC calls fail only when OpenSSL itself is broken (out of memory, missing
// provider); that is no result a caller could act on, so it is raised.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("OpenSSL failure in ") + what);
}

}  // namespace

std::string sha256(std::string_view data) {
  EVP_MD_CTX* ctx = digest_ctx();
  std::string out(32, '\0');
  unsigned int len = 0;
  check(EVP_DigestInit_ex(ctx, sha256_md(), nullptr), "EVP_DigestInit_ex");
  check(EVP_DigestUpdate(ctx, data.data(), data.size()), "EVP_DigestUpdate");
  check(EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len),
        "EVP_DigestFinal_ex");
  return out;
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view message) {
  EVP_MAC_CTX* ctx = hmac_ctx();
  // OpenSSL takes a null key pointer as "keep the previous key"; an empty key is a valid HMAC
  // key of its own, so point at a harmless byte instead.
  static const unsigned char empty = 0;
  const auto* key_bytes = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  check(EVP_MAC_init(ctx, key_bytes, key.size(), nullptr), "EVP_MAC_init");
  check(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        "EVP_MAC_update");
  std::string out(32, '\0');
  size_t len = 0;
  check(EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, out.size()),
        "EVP_MAC_final");
  out.resize(len);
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
