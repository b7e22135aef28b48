/*
 * Tests how answers from the token endpoint become results. parse_token_response is checked
 * against a table of bodies for strict reading. request_tokens is run against the fixture's
 * identity server in two ways: once through a real code exchange and refresh, and once for each
 * scripted reply, comparing the UpdaterError and the diagnostic line written to stderr. The
 * server's switches and log belong to the fixture and are shared, so the tests set, reset or clear
 * them around the calls they measure.
 */
#include "account/token_request.h"

#include <gtest/gtest.h>

#include "account/testing/account_fixture.h"

namespace bv::account {
namespace {

TEST(TokenResponse, StrictReading) {
  struct Case {
    std::string body;
    bool valid;
  };
  // Both "DPoP" and "dpop" are accepted, null optional members and unknown members are ignored,
  // and expires_in may reach the largest 64-bit unsigned value. Refused bodies lack a required
  // member or give access_token as a number. Others repeat a member or give an expires_in that is
  // not a plain non-negative integer that fits: -1, 1.5, 1e3, "60" and one past the maximum all
  // fail.
  const Case cases[] = {
      {R"({"access_token":"a","token_type":"DPoP"})", true},
      {R"({"access_token":"a","token_type":"dpop","expires_in":null,"refresh_token":null,"id_token":null})",
       true},
      {R"({"access_token":"a","token_type":"dpop","expires_in":18446744073709551615,"scope":"x y","extra":[1]})",
       true},
      {R"({"token_type":"dpop"})", false},
      {R"({"access_token":"a"})", false},
      {R"({"access_token":"a","access_token":"b","token_type":"dpop"})", false},
      {R"({"access_token":"a","token_type":"dpop","expires_in":-1})", false},
      {R"({"access_token":"a","token_type":"dpop","expires_in":1.5})", false},
      {R"({"access_token":"a","token_type":"dpop","expires_in":1e3})", false},
      {R"({"access_token":"a","token_type":"dpop","expires_in":"60"})", false},
      {R"({"access_token":"a","token_type":"dpop","expires_in":18446744073709551616})", false},
      {R"({"access_token":7,"token_type":"dpop"})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    // Only acceptance is compared here; the body goes into the message so a failing case names
    // itself.
    EXPECT_EQ(parse_token_response(c.body).has_value(), c.valid) << c.body;
  }
  // Members given in reverse order still land in their fields, and token_type keeps the spelling
  // it was sent with.
  auto full = parse_token_response(
      R"({"id_token":"i","refresh_token":"r","expires_in":300,"token_type":"DPoP","access_token":"a"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->access_token, "a");
  EXPECT_EQ(full->token_type, "DPoP");
  EXPECT_EQ(full->expires_in, 300u);
  EXPECT_EQ(full->refresh_token, "r");
  EXPECT_EQ(full->id_token, "i");
}

}  // namespace
}  // namespace bv::account

namespace bv::account {
namespace {

using testing::IdentityServer;

using TokenRequest = testing::IdentityServerTest;

TEST_F(TokenRequest, CodeExchangeAndRefreshAgainstTheRealServerAlsoWhenItDemandsNonces) {
  // The first account signs in while the server does not yet demand nonces, so this part checks
  // the plain code exchange.
  auto account = testing::test_account(*server_);
  auto tokens = testing::sign_in_tokens(*account, *server_, Environment::production, "ana");
  ASSERT_TRUE(tokens) << tokens.error().text();
  EXPECT_FALSE(tokens->access_token.empty());
  ASSERT_TRUE(tokens->refresh_token);
  EXPECT_TRUE(tokens->id_token);
  EXPECT_EQ(tokens->expires_in, 60u);

  // From here on the server refuses proofs that lack its nonce.
  server_->set_switches(R"({"requireNonce":true})");
  // Another account has no nonce yet: its first proof is refused, the retry carries the nonce.
  auto fresh = testing::test_account(*server_);
  auto signed_in = testing::sign_in_tokens(*fresh, *server_, Environment::staging, "bo");
  // Cleared after the sign-in, so the log holds only the refresh's requests.
  server_->clear_log();
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  // A refresh grant sent straight through request_tokens, using the refresh token from the
  // sign-in.
  auto refreshed = request_tokens(*fresh, Environment::staging,
                                  {{"grant_type", "refresh_token"},
                                   {"refresh_token", *signed_in->refresh_token},
                                   {"client_id", "brivano-vesk-desktop"}});
  // Switched back before the ASSERTs below, since a failed ASSERT returns from the test and would
  // skip this line.
  server_->set_switches(R"({"requireNonce":false})");
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  auto log = server_->log_of("/token");
  ASSERT_EQ(log.size(), 1u);  // the code exchange taught the account the nonce
  // The one request carried the nonce, and no Authorization header went with it.
  EXPECT_TRUE(log[0].dpop_nonce);
  EXPECT_EQ(log[0].authorization, std::nullopt);
}

// Only a refused proof is a passing refusal; every other 400 or 401, an empty or unreadable
// answer included, is a refused grant.
TEST_F(TokenRequest, AnswersAndTheirResults) {
  struct Case {
    std::string name;
    std::string reply;                  // one scripted answer
    std::optional<UpdaterError> error;  // nullopt: success
    std::string logged = "";            // the diagnostic line, when one is written
  };
  // A refused grant, including an empty or unreadable 400/401 answer, must equal sign_in_needed.
  // The defaulted operator== also compares the proof flag.
  const UpdaterError refused = UpdaterError::sign_in_needed();
  auto other = [](std::string_view text) { return UpdaterError::other(std::string(text)); };
  // The quotes are escaped because this body is itself a string inside the scripted reply's JSON.
  const std::string ok = R"({\"access_token\":\"a\",\"token_type\":\"DPoP\"})";
  // In place of the body's "@": 300 KiB, over kMaxTokenResponseBytes.
  const std::string huge = R"("grow":{"at":"@","text":"x","times":307200}})";
  // A 400 or 401 logs one line with the body, or nothing after the colon when the body is over the
  // cap or undecodable. It is a proof refusal only when error is the string invalid_dpop_proof or
  // a DPoP challenge names a code. Any other status becomes Other with its HTTP number. A 200
  // whose body fails strict reading, is over the cap or is undecodable gives
  // kInvalidTokenResponseText, and a Bearer type gives kTokenNotBoundText.
  const Case cases[] = {
      {"ok", R"({"status":200,"body":")" + ok + R"("})", std::nullopt},
      {"refused-grant", R"({"status":400,"body":"{\"error\":\"invalid_grant\"}"})", refused,
       "The sign-in server refused a token request: {\"error\":\"invalid_grant\"}\n"},
      {"refused-empty", R"({"status":401})", refused,
       "The sign-in server refused a token request: \n"},
      {"refused-lines", R"({"status":400,"bodyBase64":"ZXJyb3IKYv9j"})", refused,
       "The sign-in server refused a token request: error\\nb\xEF\xBF\xBD"
       "c\n"},
      {"refused-client", R"({"status":401,"body":"{\"error\":\"invalid_client\"}"})", refused,
       "The sign-in server refused a token request: {\"error\":\"invalid_client\"}\n"},
      {"refused-error-not-text", R"({"status":400,"body":"{\"error\":[\"invalid_dpop_proof\"]}"})",
       refused,
       "The sign-in server refused a token request: {\"error\":[\"invalid_dpop_proof\"]}\n"},
      {"refused-proof", R"({"status":400,"body":"{\"error\":\"invalid_dpop_proof\"}"})",
       UpdaterError::proof_refused("invalid_dpop_proof"),
       "The sign-in server refused a token request: {\"error\":\"invalid_dpop_proof\"}\n"},
      {"refused-nonce-challenge",
       R"({"status":401,"headers":[["WWW-Authenticate","DPoP error=\"use_dpop_nonce\""]]})",
       UpdaterError::proof_refused("use_dpop_nonce"),
       "The sign-in server refused a token request: \n"},
      // Bodies over the cap cannot be read; the status and the challenge header still decide.
      {"refused-over-the-cap",
       R"({"status":400,"body":"{\"error\":\"invalid_grant\",\"x\":\"@\"}",)" + huge, refused,
       "The sign-in server refused a token request: \n"},
      {"refused-proof-over-the-cap",
       R"({"status":401,"headers":[["WWW-Authenticate","DPoP error=\"invalid_dpop_proof\""]],"body":"@",)" +
           huge,
       UpdaterError::proof_refused("invalid_dpop_proof"),
       "The sign-in server refused a token request: \n"},
      {"ok-over-the-cap",
       R"({"status":200,"body":"{\"access_token\":\"a\",\"token_type\":\"DPoP\",\"x\":\"@\"}",)" +
           huge,
       other(kInvalidTokenResponseText)},
      // So are bodies that are not in the encoding they name.
      {"refused-undecodable",
       R"({"status":400,"headers":[["Content-Encoding","gzip"]],"body":"{\"error\":\"invalid_grant\"}"})",
       refused, "The sign-in server refused a token request: \n"},
      {"refused-proof-undecodable",
       R"({"status":401,"headers":[["Content-Encoding","gzip"],["WWW-Authenticate","DPoP error=\"use_dpop_nonce\""]],"body":"no gzip"})",
       UpdaterError::proof_refused("use_dpop_nonce"),
       "The sign-in server refused a token request: \n"},
      {"ok-undecodable",
       R"({"status":200,"headers":[["Content-Encoding","gzip"]],"body":")" + ok + R"("})",
       other(kInvalidTokenResponseText)},
      {"bearer", R"({"status":200,"body":"{\"access_token\":\"a\",\"token_type\":\"Bearer\"}"})",
       other(kTokenNotBoundText)},
      {"redirect", R"({"status":302,"headers":[["Location","/elsewhere"]]})",
       other("The sign-in server returned HTTP 302.")},
      {"forbidden", R"({"status":403,"body":"no"})",
       other("The sign-in server returned HTTP 403.")},
      {"unavailable", R"({"status":503})", other("The sign-in server returned HTTP 503.")},
      {"not-json", R"({"status":200,"body":"<html>"})", other(kInvalidTokenResponseText)},
      {"repeated",
       R"({"status":200,"body":"{\"access_token\":\"a\",\"access_token\":\"b\",\"token_type\":\"dpop\"}"})",
       other(kInvalidTokenResponseText)},
      {"odd-expiry",
       R"({"status":200,"body":"{\"access_token\":\"a\",\"token_type\":\"dpop\",\"expires_in\":1.5}"})",
       other(kInvalidTokenResponseText)},
      {"array-form", R"({"status":200,"body":"[\"a\",\"dpop\",60,\"r\"]"})",
       other(kInvalidTokenResponseText)},
      {"empty-access", R"({"status":200,"body":"{\"access_token\":\"\",\"token_type\":\"dpop\"}"})",
       other(kInvalidTokenResponseText)},
      {"empty-refresh",
       R"({"status":200,"body":"{\"access_token\":\"a\",\"token_type\":\"dpop\",\"refresh_token\":\"\"}"})",
       other(kInvalidTokenResponseText)},
  };
  for (const Case& c : cases) {
    const std::string name = "token-" + c.name;
    // A one-element array: the scripted path gives this single answer to the token request.
    server_->script("/scripted/" + name + "/token", "[" + c.reply + "]");
    // Every environment maps to this case's own issuer, so the request reaches this case's
    // scripted path.
    auto account = testing::test_account(*server_, AccountOptions{.issuer = [&](Environment) {
      return server_->scripted_issuer(name);
    }});
    (void)account->device_key();  // its diagnostic line is not the one under test
    ::testing::internal::CaptureStderr();
    auto r = request_tokens(*account, Environment::production, {{"grant_type", "refresh_token"}});
    // Captured just around the request, so the device key's earlier line is left out and the text
    // can be compared whole.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Success cases only check that a result came back.
    if (!c.error) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().text();
    // The 200 and other-status cases leave logged empty, so they assert that no line was written.
    EXPECT_EQ(err, c.logged) << c.name;
  }
  // A proof refusal's display text puts its code in parentheses.
  EXPECT_EQ(UpdaterError::proof_refused("use_dpop_nonce").text(),
            "The sign-in server refused a token request (use_dpop_nonce).");
}

TEST_F(TokenRequest, DiscoveryFailureIsItsText) {
  // The discovery document, not the token path, gets the scripted 500, and kSignInUnavailableText
  // is the expected text.
  server_->script("/scripted/token-nodisc/.well-known/openid-configuration", R"([{"status":500}])");
  auto account = testing::test_account(*server_, AccountOptions{.issuer = [&](Environment) {
    return server_->scripted_issuer("token-nodisc");
  }});
  auto r = request_tokens(*account, Environment::staging, {{"grant_type", "refresh_token"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kSignInUnavailableText);
}

}  // namespace
}  // namespace bv::account
