/*
 * Computes SHA-256 with OpenSSL's EVP interface, either step by step through Sha256 or in one
 * call, with hex forms built on hex_encode. Any EVP failure is logged through diag and aborts the
 * process, so no function here returns an error.
 */
#include <openssl/evp.h>

#include <cstdlib>

#include "base/codec.h"
#include "base/diag.h"

namespace bv {

// EVP_DigestInit/Update/Final fail only when the process is out of memory or OpenSSL is broken;
// a hash that silently differs would be worse than stopping, so such a failure aborts.
namespace {
void check(int ok, const char* what) {
  if (ok != 1) {
    diag("SHA-256 failed in {}", what);
    std::abort();
  }
}
}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() {
    ctx = EVP_MD_CTX_new();
    check(ctx != nullptr, "EVP_MD_CTX_new");
    // The context is set up for SHA-256 at construction, so update can be called at once.
    check(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
// Moving hands over impl_, which leaves the moved-from object without a context.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  // Empty input leaves the digest unchanged, so the EVP call is skipped.
  if (data.empty()) return;
  check(EVP_DigestUpdate(impl_->ctx, data.data(), data.size()), "EVP_DigestUpdate");
}

std::array<std::uint8_t, Sha256::kDigestSize> Sha256::finish() {
  std::array<std::uint8_t, kDigestSize> out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(impl_->ctx, out.data(), &len), "EVP_DigestFinal_ex");
  // Setting the context up again after the final step lets the same object hash a new message. A
  // second finish with no update in between gives the hash of empty input.
  check(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
  return out;
}

std::string Sha256::finish_hex() { return hex_encode(finish()); }

std::array<std::uint8_t, Sha256::kDigestSize> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, Sha256::kDigestSize> out{};
  unsigned int len = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr),
        "EVP_Digest");
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(as_bytes(data))); }

}  // namespace bv
