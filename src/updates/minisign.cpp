/*
 * Checks minisign signatures with OpenSSL's Ed25519 and BLAKE2b-512. parse_public_key splits the
 * key text into lines, drops a leading untrusted comment and slices the decoded bytes into key id
 * and key. verify first checks the four-line layout, then matches the key id, verifies Ed25519
 * over the digest or the raw data, and finally verifies the global signature over the signature
 * bytes followed by the trusted comment, which it returns. Layout and decoding faults give
 * invalid_input, while failed checks give refused.
 */
#include "updates/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/codec.h"

namespace bv::updates::minisign {
namespace {

// Checked before the text is split into lines, so an oversized text costs no further work and
// fails with invalid_input.
constexpr std::size_t kMaxSignatureBytes = 8 * 1024;
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// These deleters let unique_ptr free the OpenSSL objects on every return path of ed25519_verifies.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Callers tell the two outcomes apart by code: malformed for text that cannot be read, refused for
// a check that failed.
std::unexpected<Error> malformed(std::string text) {
  return fail(std::move(text), ErrorCode::invalid_input);
}
std::unexpected<Error> refused(std::string text) {
  return fail(std::move(text), ErrorCode::refused);
}

// Wraps the 32 raw key bytes in an EVP_PKEY and runs a one-shot EVP_DigestVerify. Ed25519 takes no
// separate digest, so the digest argument of the init call is null. A failed allocation or init
// also returns false, so the caller reports it as a mismatch.
bool ed25519_verifies(const PublicKey& key, std::span<const std::uint8_t> signature,
                      std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// A one-shot BLAKE2b-512 digest. A failed call or a length other than 64 is reported as
// unavailable rather than refused.
Result<std::array<std::uint8_t, 64>> blake2b512(std::string_view data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != digest.size()) {
    return fail("BLAKE2b-512 is not available", ErrorCode::unavailable);
  }
  return digest;
}

// The lines of `text` without their "\n" (a final line break is allowed, "\r" is not).
std::vector<std::string_view> lines_of(std::string_view text) {
  // Example: "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"} and "" gives no lines. A "\r"
  // stays part of its line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  // The key file form is exactly two lines whose first is the untrusted comment. A final newline
  // adds no third line.
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return malformed("the release signing key is not a minisign public key");
  auto bytes = base64_decode(lines[0]);
  // The 42 bytes are the algorithm letters "Ed", an 8-byte key id and the 32-byte key; the copies
  // below use offsets 2 and 10 accordingly.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return malformed("the release signing key is not a minisign public key");
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<std::string> verify(const PublicKey& key, std::string_view signature,
                           std::string_view data) {
  if (signature.size() > kMaxSignatureBytes) return malformed("the signature is too long");
  const std::vector<std::string_view> lines = lines_of(signature);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return malformed("the signature is not a minisign signature");
  }
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return malformed("the signature is not a minisign signature");
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return malformed("the signature's algorithm is not supported");
  // Compares bytes 2 to 9 of the signature with the key id, so a different signer is refused
  // before any Ed25519 work.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return refused("the signature was made with another key");
  }
  // Bytes 10 to 73 of the 74 are the Ed25519 signature.
  const std::span<const std::uint8_t> ed_sig(sig->data() + 10, 64);

  if (prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected(digest.error());
    if (!ed25519_verifies(key, ed_sig, *digest)) return refused("the signature does not match");
  } else if (!ed25519_verifies(key, ed_sig, as_bytes(data))) {
    return refused("the signature does not match");
  }

  // The global signature covers the 64 signature bytes followed by this text without its prefix.
  // An edited comment is therefore refused at the check below, even after the file's own signature
  // has passed.
  const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return malformed("the signature is not a minisign signature");
  }
  Bytes signed_comment(ed_sig.begin(), ed_sig.end());
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (!ed25519_verifies(key, *global, signed_comment)) {
    return refused("the trusted comment's signature does not match");
  }
  return std::string(trusted);
}

}  // namespace bv::updates::minisign
