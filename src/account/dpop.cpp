/*
 * Builds the sign-in protocol's exact texts by hand: random base64url tokens, the JWK thumbprint
 * and DPoP proofs, plus the reading of a JWT's claims. jwk_text is the one source of the key's
 * JSON, so the thumbprint hashes exactly the text that every proof header carries. dpop_proof only
 * supplies the current time to dpop_proof_at, which writes the header and claims, encodes them and
 * appends the device key's signature.
 */
#include "account/dpop.h"

#include "base/codec.h"
#include "base/random.h"

namespace bv::account {

namespace {

// The public JWK written by hand: members in ascending order of their names and no white space,
// the exact text that both the thumbprint and the proof header need.
std::string jwk_text(const PublicKey& public_key) {
  // The public key's first 32 bytes are taken as x and the next 32 as y.
  const std::span<const std::uint8_t> x(public_key.data(), 32);
  const std::span<const std::uint8_t> y(public_key.data() + 32, 32);
  return "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + base64url_encode(x) + "\",\"y\":\"" +
         base64url_encode(y) + "\"}";
}

// A comma goes in only when `out` holds more than its opening "{", so the first member has none.
void append_member(std::string& out, std::string_view name, std::string_view value) {
  if (out.size() > 1) out += ',';
  json::write_string(out, name);
  out += ':';
  json::write_string(out, value);
}

}  // namespace

// Any failure of the random source is passed on unchanged; 16 bytes give 22 characters.
Result<std::string> random_token(std::size_t bytes) {
  auto random = random_bytes(bytes);
  if (!random) return std::unexpected(random.error());
  return base64url_encode(*random);
}

std::string jwk_thumbprint(const DeviceKey& key) {
  const auto digest = sha256(as_bytes(jwk_text(key.public_key())));
  return base64url_encode(digest);
}

std::string proof_htu(const net::Url& url) {
  // Works on a copy so that the caller's URL keeps its query and fragment.
  net::Url bare = url;
  bare.set_query(std::nullopt);
  bare.set_fragment(std::nullopt);
  return bare.href();
}

Result<std::string> dpop_proof(DeviceKey& key, std::string_view method, const net::Url& url,
                               std::optional<std::string_view> access_token,
                               std::optional<std::string_view> nonce) {
  return dpop_proof_at(key, method, url, access_token, nonce, std::chrono::system_clock::now());
}

Result<std::string> dpop_proof_at(DeviceKey& key, std::string_view method, const net::Url& url,
                                  std::optional<std::string_view> access_token,
                                  std::optional<std::string_view> nonce,
                                  std::chrono::system_clock::time_point now) {
  auto jti = random_token(16);
  if (!jti) return std::unexpected(jti.error());
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A time before 1970 gives a negative count, which is written as 0.
  const long long iat = since_epoch > 0 ? static_cast<long long>(since_epoch) : 0;

  const std::string header =
      "{\"alg\":\"ES256\",\"jwk\":" + jwk_text(key.public_key()) + ",\"typ\":\"dpop+jwt\"}";
  // Members are added in ascending name order (ath, htm, htu, iat, jti, nonce), so the claims keep
  // sorted names with no sorting step.
  std::string claims = "{";
  if (access_token) {
    append_member(claims, "ath", base64url_encode(sha256(as_bytes(*access_token))));
  }
  append_member(claims, "htm", method);
  append_member(claims, "htu", proof_htu(url));
  // iat is a number, not a string, so it is written directly; its leading comma is correct because
  // htm always comes first.
  claims += ",\"iat\":" + std::to_string(iat);
  append_member(claims, "jti", *jti);
  if (nonce) append_member(claims, "nonce", *nonce);
  claims += '}';

  // The signing input is the encoded header, a dot and the encoded claims; the encoded signature
  // follows a second dot.
  std::string proof = base64url_encode(header) + "." + base64url_encode(claims);
  auto signature = key.sign(as_bytes(proof));
  if (!signature) return std::unexpected(signature.error());
  proof += '.';
  proof += base64url_encode(*signature);
  return proof;
}

std::optional<json::Value> decode_jwt_claims(std::string_view jwt) {
  const auto first = jwt.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view segment = jwt.substr(first + 1);
  // With no second dot the claims run to the end: "a.b.c" gives "b", and "a.b" also gives "b".
  segment = segment.substr(0, segment.find('.'));
  auto bytes = base64url_decode(segment);
  if (!bytes) return std::nullopt;
  auto value =
      json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace bv::account
