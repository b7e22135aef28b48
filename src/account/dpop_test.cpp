/*
 * Checks the DPoP proofs that `dpop_proof` and `dpop_proof_at` build: the htu a URL becomes, the
 * exact bytes of the header and claims, the uniqueness of each proof, and that a signing failure
 * is passed on as it is. Proofs are taken apart with `segment_text`, which base64url-decodes one
 * dot-separated segment. The last test hands real proofs and one altered proof to a node script
 * running jose, which verifies them independently. `random_token` and `decode_jwt_claims` get
 * their own tests, since proofs and their readers rest on them.
 */
#include "account/dpop.h"

#include <gtest/gtest.h>

#include <regex>

#include "account/account_testutil.h"
#include "account/device_key_testutil.h"
#include "base/codec.h"

namespace bv::account {
namespace {

using testing::memory_device_key;

// Every test URL must parse; `value()` makes a bad one fail the test at once.
net::Url url(std::string_view text) { return net::Url::parse(text).value(); }

// Segment 0 is the header, 1 the claims, 2 the signature; the loop moves past `index` dots. For
// the last segment `find` returns npos, and `substr` clamps the length to the rest of the string.
std::string segment_text(const std::string& proof, int index) {
  std::size_t begin = 0;
  for (int i = 0; i < index; ++i) begin = proof.find('.', begin) + 1;
  const auto bytes = base64url_decode(proof.substr(begin, proof.find('.', begin) - begin)).value();
  return {bytes.begin(), bytes.end()};
}

// The htu keeps scheme, host and path as the URL parser normalises them: query and fragment go,
// default ports go, the host is lowercased, the IPv6 address is compressed and the space is
// percent-encoded.
TEST(ProofHtu, DropsQueryAndFragmentAndKeepsWhatTheUrlParserKeeps) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://id.example/realms/r/token?code=1&x=2#frag", "https://id.example/realms/r/token"},
      {"https://id.example/path?", "https://id.example/path"},
      {"https://id.example/path#", "https://id.example/path"},
      {"https://id.example", "https://id.example/"},
      {"https://id.example:443/a", "https://id.example/a"},
      {"http://localhost:80/a", "http://localhost/a"},
      {"https://id.example:8443/a?b", "https://id.example:8443/a"},
      {"http://127.0.0.1:3000/api/mods/latest", "http://127.0.0.1:3000/api/mods/latest"},
      {"https://[0:0::1]:8443/x#y", "https://[::1]:8443/x"},
      {"https://ID.Example/A%20b c?x", "https://id.example/A%20b%20c"},
      {"https://b\xC3\xBC"
       "cher.example/p?q",
       "https://xn--bcher-kva.example/p"},
  };
  for (const auto& [input, htu] : cases) EXPECT_EQ(proof_htu(url(input)), htu) << input;
}

TEST(DpopProof, HeaderAndClaimsAreCompactSortedAndExact) {
  auto key = memory_device_key();
  // The 64-byte public key holds x in its first 32 bytes and y in the rest, as the jwk's members
  // expect.
  const std::string x = base64url_encode(std::span(key->public_key().data(), 32));
  const std::string y = base64url_encode(std::span(key->public_key().data() + 32, 32));

  auto plain = dpop_proof(*key, "GET", url("https://api.example/v1/mods?page=2#top"), std::nullopt,
                          std::nullopt);
  ASSERT_TRUE(plain) << plain.error().text;
  // Members are sorted by name with no whitespace, so the bytes are exact and not just equal as
  // JSON.
  EXPECT_EQ(segment_text(*plain, 0),
            "{\"alg\":\"ES256\",\"jwk\":{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + x +
                "\",\"y\":\"" + y + "\"},\"typ\":\"dpop+jwt\"}");
  // Without a token or a nonce there is no ath and no nonce claim. iat is ten digits with no
  // leading zero, and jti is 22 characters: 16 random bytes, unpadded.
  EXPECT_TRUE(std::regex_match(
      segment_text(*plain, 1),
      std::regex(
          R"(\{"htm":"GET","htu":"https://api\.example/v1/mods","iat":[1-9][0-9]{9},"jti":"[A-Za-z0-9_-]{22}"\})")))
      << segment_text(*plain, 1);

  // ath is base64url(SHA-256("abc")); the nonce's quotation mark and backslash are escaped.
  auto full = dpop_proof(*key, "POST", url("https://id.example/token"), "abc", "n\"\\/é");
  ASSERT_TRUE(full) << full.error().text;
  const std::string claims = segment_text(*full, 1);
  EXPECT_TRUE(claims.starts_with(
      "{\"ath\":\"ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0\",\"htm\":\"POST\","
      "\"htu\":\"https://id.example/token\",\"iat\":"))
      << claims;
  // The nonce sorts last; only its quotation mark and backslash are escaped, while '/' and é are
  // written as they are.
  EXPECT_TRUE(claims.ends_with(",\"nonce\":\"n\\\"\\\\/é\"}")) << claims;
  EXPECT_EQ(std::count(full->begin(), full->end(), '.'), 2);
  // ES256 signs to 64 bytes (r then s), and unpadded base64url of 64 bytes is ceil(64*4/3) = 86
  // characters.
  EXPECT_EQ(full->substr(full->rfind('.') + 1).size(), 86u);
}

TEST(DpopProof, TwoProofsInOneSecondDifferAndTimeBefore1970IsZero) {
  auto key = memory_device_key();
  const auto now = std::chrono::system_clock::now();
  auto a = dpop_proof_at(*key, "GET", url("https://a.example/"), std::nullopt, std::nullopt, now);
  auto b = dpop_proof_at(*key, "GET", url("https://a.example/"), std::nullopt, std::nullopt, now);
  ASSERT_TRUE(a && b);
  // Both proofs share the time, so only the random jti makes the claims, and with them the
  // signatures, differ.
  EXPECT_NE(segment_text(*a, 1), segment_text(*b, 1));
  EXPECT_NE(a->substr(a->rfind('.')), b->substr(b->rfind('.')));

  // A time one day before 1970 gives iat 0 rather than a negative number.
  auto early = dpop_proof_at(*key, "GET", url("https://a.example/"), std::nullopt, std::nullopt,
                             std::chrono::system_clock::time_point(std::chrono::seconds(-86400)));
  ASSERT_TRUE(early);
  EXPECT_NE(segment_text(*early, 1).find(",\"iat\":0,"), std::string::npos);
}

TEST(DpopProof, SigningFailureIsTheDeviceKeysText) {
  // A key whose signing always fails, with an all-zero public key.
  struct Refusing final : DeviceKey {
    PublicKey key{};
    std::string_view label() const override { return "refusing"; }
    const PublicKey& public_key() const override { return key; }
    Result<Signature> sign(std::span<const std::uint8_t>) override {
      return fail("Could not sign with the device key: the TPM is in lockout", ErrorCode::other);
    }
  } refusing;
  auto proof = dpop_proof(refusing, "GET", url("https://a.example/"), std::nullopt, std::nullopt);
  ASSERT_FALSE(proof);
  // The device key's text comes back unchanged, with no prefix added.
  EXPECT_EQ(proof.error().text, "Could not sign with the device key: the TPM is in lockout");
}

TEST(RandomToken, SizesAndAlphabet) {
  // 16 bytes give 22 characters and 32 bytes give 43: ceil(n*4/3), unpadded.
  EXPECT_TRUE(std::regex_match(random_token(16).value(), std::regex("[A-Za-z0-9_-]{22}")));
  EXPECT_TRUE(std::regex_match(random_token(32).value(), std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_NE(random_token(32).value(), random_token(32).value());
}

TEST(DecodeJwtClaims, StrictSegmentReading) {
  EXPECT_EQ(decode_jwt_claims("a.e30"), json::Value::object());
  EXPECT_EQ(decode_jwt_claims("a.e30.c"), json::Value::object());
  EXPECT_EQ(decode_jwt_claims("." + base64url_encode("[1]") + "."), json::parse("[1]").value());
  // Each of these is refused: no dot, '=' padding, an empty claims segment, '+' from the non-URL
  // alphabet, and leftover bits that are not zero.
  for (std::string_view bad : {"no-dot-at-all", "a.e30=.c", "a.e30=", "a..c", "a.e3+.c",
                               "a.e31.c" /* non-zero unused bits */}) {
    EXPECT_EQ(decode_jwt_claims(bad), std::nullopt) << bad;
  }
  // Valid base64url that holds incomplete JSON is still refused.
  EXPECT_EQ(decode_jwt_claims("a." + base64url_encode("{\"a\":1") + ".c"), std::nullopt);
}

// The proofs and the thumbprint as another implementation reads them: the npm jose package
// verifies each signature against the key in the proof's own header.
TEST(DpopProof, AnIndependentJoseVerifiesProofsAndAgreesOnTheThumbprint) {
  auto key = memory_device_key();
  std::vector<std::string> argv = {"node", BV_SOURCE_DIR "/tests/peers/jose-check.mjs"};
  for (int i = 0; i < 3; ++i) {
    auto proof = dpop_proof(*key, "POST", url("https://id.example/t?x#y"), "tok", "nonce-1");
    ASSERT_TRUE(proof);
    argv.push_back(*proof);
  }
  std::string tampered = argv.back();
  // Flips one bit inside the claims segment, so the signature no longer matches and the script's
  // fourth line must say not ok.
  tampered[tampered.find('.') + 5] ^= 1;
  argv.push_back(tampered);

  const auto run = testing::run_program(argv);
  ASSERT_EQ(run.status, 0) << run.out;
  std::vector<json::Value> lines;
  std::size_t at = 0;
  while (at < run.out.size()) {
    const auto end = run.out.find('\n', at);
    lines.push_back(json::parse(run.out.substr(at, end - at)).value());
    at = end + 1;
  }
  // One JSON line for each proof: three genuine proofs and the altered one.
  ASSERT_EQ(lines.size(), 4u) << run.out;
  for (int i = 0; i < 3; ++i) {
    const json::Value& line = lines[static_cast<std::size_t>(i)];
    ASSERT_TRUE(line.find("ok")->as_bool()) << run.out;
    EXPECT_EQ(line.find("thumbprint")->as_string(), jwk_thumbprint(*key));
    EXPECT_EQ(line.find("header")->find("typ")->as_string(), "dpop+jwt");
    EXPECT_EQ(line.find("claims")->find("htu")->as_string(), "https://id.example/t");
  }
  EXPECT_FALSE(lines[3].find("ok")->as_bool());
}

}  // namespace
}  // namespace bv::account
