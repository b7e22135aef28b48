/*
 * Tests the mod API client in three parts. First, how api_mod_url turns each value into an escaped
 * path segment. Second, how parse_retry_after reads a Retry-After value. Third, against the API
 * and identity servers that SignedInApiTest provides, how fetch_release and api_request turn
 * answers into results or UpdaterError values. The API server logs each request it gets (method,
 * path, query, body, authorization, proof, why it was rejected), and the tests read that log; a
 * path can be scripted with a list of answers that are used one per request. The client and the
 * tests share the session in account_, which is read or reset under session_mutex.
 */
#include "updates/mod_api.h"

#include <gtest/gtest.h>

#include <thread>

#include "account/access_token.h"
#include "updates/testing/signed_in_api_test.h"

namespace bv::updates {
namespace {

using account::Environment;
using Kind = UpdaterError::Kind;

// The trailing slash on the base makes no difference, and "/", "?", "#", spaces and "%" inside a
// value are percent-escaped. A value of "." or ".." leaves no segment at all, while "..." stays as
// it is, and "%2e%2E" gets its "%" escaped (%252e), so it is never read as dots.
TEST(ApiModUrl, EveryValueIsOneSegment) {
  struct Case {
    std::string base, mod_id;
    std::vector<std::string> extra;
    std::string url;
  };
  // Non-ASCII text is escaped byte by byte as UTF-8 ("é" → %C3%A9), control bytes are escaped too,
  // and the characters of the last case pass through unescaped.
  const Case cases[] = {
      {"https://api.example.com/",
       "abc",
       {"download"},
       "https://api.example.com/api/mods/abc/download"},
      {"https://api.example.com", "abc", {}, "https://api.example.com/api/mods/abc"},
      {"https://api.example.com/v1/", "abc", {"x"}, "https://api.example.com/v1/api/mods/abc/x"},
      {"https://api.example.com/v1", "abc", {}, "https://api.example.com/v1/api/mods/abc"},
      {"https://api.example.com/",
       "a/b",
       {"releases", "r?1#2", "manifest"},
       "https://api.example.com/api/mods/a%2Fb/releases/r%3F1%232/manifest"},
      {"https://api.example.com/", "..", {"download"}, "https://api.example.com/api/mods/download"},
      {"https://api.example.com/", ".", {".."}, "https://api.example.com/api/mods"},
      {"https://api.example.com/", "...", {}, "https://api.example.com/api/mods/..."},
      {"https://api.example.com/", "%2e%2E", {}, "https://api.example.com/api/mods/%252e%252E"},
      {"https://api.example.com/",
       " \"<>\\`{}%",
       {},
       "https://api.example.com/api/mods/%20%22%3C%3E%5C%60%7B%7D%25"},
      {"https://api.example.com/", "é\x7f\t", {}, "https://api.example.com/api/mods/%C3%A9%7F%09"},
      {"https://api.example.com/",
       "a'|!$&()*+,;=:@[]^~_-",
       {},
       "https://api.example.com/api/mods/a'|!$&()*+,;=:@[]^~_-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api_mod_url(net::Url::parse(c.base).value(), c.mod_id, c.extra).href(), c.url)
        << c.mod_id;
  }
}

// The cases allow spaces and tabs around the number, one leading "+" and any number of leading
// zeros, up to the full uint64 range ("0000018446744073709551615" is still UINT64_MAX). A value
// one past that, a "-", a fraction, a lone sign, an empty or blank value, an inner space, an HTTP
// date, a trailing letter, a byte above 0x7f or a newline all give nullopt.
TEST(RetryAfter, Grammar) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"120", 120},
      {"  120\t", 120},
      {"\t 120 ", 120},
      {"+120", 120},
      {"000120", 120},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"0000018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"12a", std::nullopt},
      {"12\x80", std::nullopt},
      {"12\n", std::nullopt},
  };
  for (const auto& [value, seconds] : cases) {
    EXPECT_EQ(parse_retry_after(value), seconds) << value;
  }
}

// Each case signs a user of its own in (see SignedInApiTest).
class ModApi : public testing::SignedInApiTest {
 protected:
  // Sends one authorized request as the signed-in account to a path on the API server's origin and
  // returns the raw answer body; the method defaults to GET.
  UpdaterResult<std::string> call(const std::string& path, std::string_view method = "GET") {
    return api_request_body(*account_, Environment::production, method,
                            net::Url::parse(api_->origin() + path).value());
  }
  // Counts the requests the identity server got on /token, that is, how many access tokens the
  // client obtained so far.
  std::size_t refreshes() { return identity_->log_of("/token").size(); }
  // Whether the stored sign-in is still there; a sign-in that the client ends is removed from the
  // store.
  bool saved() { return store_.blob("bv-test/brivano-vesk").has_value(); }
};

// fetch_release makes two requests: a GET of the manifest under the escaped mod and release ids,
// then a POST for the download ticket. Its last argument sets resume=true in the ticket's query.
TEST_F(ModApi, FetchReleaseAsTheSignedInDevice) {
  const auto manifest = testing::test_manifest("car/one", "r 1", "f1");
  api_->set_release("car/one", "r 1", lumaret::write_manifest(manifest),
                    "https://dl.example.com/a.zip");
  auto release = fetch_release(*account_, Environment::production, api_->base(), "car/one", "r 1",
                               std::nullopt, true);
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(release->manifest, manifest);
  EXPECT_EQ(release->download_url, "https://dl.example.com/a.zip");

  auto log = api_->log();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) EXPECT_EQ(r.rejected, std::nullopt) << *r.rejected;
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/api/mods/car%2Fone/releases/r%201/manifest");
  // The server splits the path before decoding it, so "car%2Fone" arrives as one segment,
  // "car/one".
  EXPECT_EQ(log[0].segments[2], "car/one");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].path, "/api/mods/car%2Fone/download");
  // The release id is form-encoded, so the space in "r 1" becomes "+".
  EXPECT_EQ(log[1].query, "releaseId=r+1&resume=true");
  EXPECT_EQ(log[1].body, "");
  EXPECT_EQ(refreshes(), 1u);  // the first access token, then reused for the ticket

  // The array form of the ticket; without resume only the release id is asked for; a file id
  // equal to the manifest's passes.
  api_->set_release("car/one", "r 1", lumaret::write_manifest(manifest), "https://dl/b", "f1",
                    true);
  api_->clear_log();
  // The asked file id "f1" is the same one test_manifest wrote into the manifest, so the check
  // passes.
  release = fetch_release(*account_, Environment::production, api_->base(), "car/one", "r 1", "f1",
                          false);
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(release->download_url, "https://dl/b");
  EXPECT_EQ(api_->log().at(1).query, "releaseId=r+1");
}

// A manifest whose mod or release id differs from the one asked for (compared case-sensitively, as
// "M" shows) fails after the manifest request alone. So does an asked file id that differs from
// the manifest's. A ticket naming another file than the manifest fails only after both requests.
TEST_F(ModApi, ReleaseChecks) {
  struct Case {
    std::string manifest_mod, manifest_release, ticket_file;
    std::optional<std::string> asked_file;
    std::optional<std::string> error;
    std::size_t requests;
  };
  const Case cases[] = {
      {"m", "r", "f", std::nullopt, std::nullopt, 2},
      {"M", "r", "f", std::nullopt, std::string(kWrongManifestText), 1},
      {"m", "r2", "f", std::nullopt, std::string(kWrongManifestText), 1},
      {"m", "r", "f", "g", std::string(kReleaseFileChangedText), 1},
      {"m", "r", "g", "f", std::string(kTicketMismatchText), 2},
  };
  // Each case scripts its own release and clears the log, so `requests` counts only that case's
  // requests.
  for (const Case& c : cases) {
    api_->set_release(
        "m", "r",
        lumaret::write_manifest(testing::test_manifest(c.manifest_mod, c.manifest_release, "f")),
        "https://dl/x", c.ticket_file);
    api_->clear_log();
    auto release = fetch_release(*account_, Environment::production, api_->base(), "m", "r",
                                 c.asked_file, false);
    if (c.error) {
      ASSERT_FALSE(release);
      EXPECT_EQ(release.error(), UpdaterError::other(*c.error));
    } else {
      EXPECT_TRUE(release);
    }
    EXPECT_EQ(api_->log().size(), c.requests) << c.manifest_mod << c.manifest_release;
  }
}

// A 403 gives account_refused with the body's "detail" when that is a string, even an empty one;
// any other body gives kAccountRefusedText. 404 gives mod_unavailable, and 429 gives rate_limited
// with the parsed Retry-After, or nullopt when that header is missing, unreadable or given twice.
// Other statuses, a 302 included, give the HTTP status text. A 2xx without a body that reads as
// one ticket (missing or mistyped fields, a duplicate key, trailing text) is kInvalidResponseText.
TEST_F(ModApi, AnswersAndTheirErrors) {
  struct Case {
    std::string responses;
    UpdaterError error;
  };
  const std::string other_detail = std::string(kAccountRefusedText);
  const Case cases[] = {
      {R"([{"status":403,"body":"{\"detail\":\"Banned for spam.\"}"}])",
       UpdaterError::account_refused("Banned for spam.")},
      {R"([{"status":403,"body":"{\"detail\":\"\"}"}])", UpdaterError::account_refused("")},
      {R"([{"status":403,"body":"{\"detail\":7}"}])", UpdaterError::account_refused(other_detail)},
      {R"([{"status":403,"body":"{\"detail\":[\"x\"]}"}])",
       UpdaterError::account_refused(other_detail)},
      {R"([{"status":403,"body":"<html>Forbidden</html>"}])",
       UpdaterError::account_refused(other_detail)},
      {R"([{"status":403}])", UpdaterError::account_refused(other_detail)},
      {R"([{"status":404}])", UpdaterError::mod_unavailable()},
      {R"([{"status":429,"headers":[["Retry-After"," +0120 "]]}])",
       UpdaterError::rate_limited(120)},
      {R"([{"status":429,"headers":[["Retry-After","0"]]}])", UpdaterError::rate_limited(0)},
      {R"([{"status":429,"headers":[["Retry-After","Wed, 21 Oct 2015 07:28:00 GMT"]]}])",
       UpdaterError::rate_limited(std::nullopt)},
      {R"([{"status":429,"headers":[["Retry-After","-1"],["Retry-After","5"]]}])",
       UpdaterError::rate_limited(std::nullopt)},
      {R"([{"status":429}])", UpdaterError::rate_limited(std::nullopt)},
      {R"([{"status":503,"body":"down"}])", UpdaterError::other("The server returned HTTP 503.")},
      {R"([{"status":500}])", UpdaterError::other("The server returned HTTP 500.")},
      {R"([{"status":302,"headers":[["Location","https://elsewhere.example/"]]}])",
       UpdaterError::other("The server returned HTTP 302.")},
      {R"([{"status":400}])", UpdaterError::other("The server returned HTTP 400.")},
      {R"([{"status":204}])", UpdaterError::other(std::string(kInvalidResponseText))},
      {R"([{"status":200,"body":""}])", UpdaterError::other(std::string(kInvalidResponseText))},
      {R"([{"status":200,"body":"{\"downloadUrl\":\"u\"}"}])",
       UpdaterError::other(std::string(kInvalidResponseText))},
      {R"([{"status":200,"body":"{\"downloadUrl\":\"u\",\"fileId\":\"f\",\"fileId\":\"g\"}"}])",
       UpdaterError::other(std::string(kInvalidResponseText))},
      {R"([{"status":200,"body":"{\"downloadUrl\":\"u\",\"fileId\":7}"}])",
       UpdaterError::other(std::string(kInvalidResponseText))},
      {R"([{"status":200,"body":"{\"downloadUrl\":\"u\",\"fileId\":\"f\"} x"}])",
       UpdaterError::other(std::string(kInvalidResponseText))},
  };
  const std::string path = "/api/mods/faults/download";
  const net::Url url = net::Url::parse(api_->origin() + path).value();
  for (const Case& c : cases) {
    api_->script(path, c.responses);
    auto result = api_request<Download>(*account_, Environment::production, "POST", url);
    ASSERT_FALSE(result) << c.responses;
    EXPECT_EQ(result.error(), c.error) << c.responses;
  }
  // None of these answers is retried: the log holds exactly one request per case.
  EXPECT_EQ(api_->log().size(), std::size(cases));  // one request each

  // An accepted ticket may have surrounding whitespace, keys in any order and unknown keys such as
  // "x".
  api_->script(path,
               R"([{"status":200,"body":" {\"fileId\":\"f\",\"downloadUrl\":\"u\",\"x\":1}\n"}])");
  auto ok = api_request<Download>(*account_, Environment::production, "POST", url);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->download_url, "u");
  EXPECT_EQ(ok->file_id, "f");
}

// After a 401 the client gets a new access token and sends the request once more. The resend has a
// new Authorization value and a new DPoP proof whose "ath" (tied to the token) and "jti" both
// differ from the first.
TEST_F(ModApi, OneRefreshAndOneResendAfterA401) {
  // The scripted 401 is used once; the resend gets the resource's own answer.
  api_->script("/api/mods/once/download", R"([{"status":401}])");
  auto first = call("/api/mods/once/download", "POST");
  auto log = api_->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(refreshes(), 2u);  // the first token, and the one after the 401
  EXPECT_NE(log[0].authorization, log[1].authorization);
  EXPECT_NE(log[0].proof.find("ath")->as_string(), log[1].proof.find("ath")->as_string());
  EXPECT_NE(log[0].proof.find("jti")->as_string(), log[1].proof.find("jti")->as_string());
  EXPECT_EQ(first.error(), UpdaterError::mod_unavailable());  // no such release

  // A 403 to the resend is the account's refusal; the sign-in stays.
  api_->clear_log();
  api_->script("/x", R"([{"status":401},{"status":403,"body":"{\"detail\":\"No.\"}"}])");
  EXPECT_EQ(call("/x").error(), UpdaterError::account_refused("No."));
  // A 403 does not end the sign-in, so the stored sign-in is still there.
  EXPECT_TRUE(saved());
  EXPECT_EQ(api_->log().size(), 2u);
}

// The second 401 ends the sign-in unless its DPoP challenge blames only the proof, which the next
// call makes anew; a 401 without a challenge ends it too.
TEST_F(ModApi, ASecondRefusalEndsTheSignInUnlessOnlyTheProofWasRefused) {
  // Only a DPoP-scheme challenge with error invalid_dpop_proof or use_dpop_nonce keeps the
  // sign-in; that gives the plain HTTP 401 error. No header, invalid_token, or invalid_dpop_proof
  // under the Bearer scheme all end it.
  struct Case {
    std::string challenge;  // none: no WWW-Authenticate
    bool ends;
  };
  const Case cases[] = {
      {R"(DPoP error=\"invalid_dpop_proof\", algs=\"ES256\")", false},
      {R"(DPoP error=\"use_dpop_nonce\")", false},
      {"", true},
      {R"(DPoP error=\"invalid_token\")", true},
      {R"(Bearer error=\"invalid_dpop_proof\", DPoP algs=\"ES256\")", true},
  };
  // The stored sign-in as it was before the loop, put back after each case that ends it.
  const account::Saved signed_in =
      account::read_saved(*store_.blob("bv-test/brivano-vesk")).value();
  for (const Case& c : cases) {
    // The challenge already carries backslash-escaped quotes, so it fits inside the JSON string of
    // the script.
    const std::string headers =
        c.challenge.empty() ? "[]" : R"([["WWW-Authenticate",")" + c.challenge + R"("]])";
    api_->clear_log();
    api_->script("/twice", R"([{"status":401},{"status":401,"headers":)" + headers + "}]");
    auto r = call("/twice");
    ASSERT_FALSE(r) << c.challenge;
    EXPECT_EQ(r.error(), c.ends ? UpdaterError::sign_in_needed()
                                : UpdaterError::other("The server returned HTTP 401."))
        << c.challenge;
    EXPECT_EQ(api_->log().size(), 2u) << c.challenge;
    EXPECT_EQ(saved(), !c.ends) << c.challenge;
    // Held until the end of this pass of the loop, so it is released before the next case calls
    // the client.
    bv::MutexLock lock(account_->session_mutex);
    EXPECT_EQ(account_->session.refresh_token.has_value(), !c.ends) << c.challenge;
    if (c.ends) {
      EXPECT_EQ(r.error().text(), "Sign in again to keep mods up to date.");
      // Both the session in memory and the stored blob are put back, so the next case starts
      // signed in.
      account_->session.refresh_token = signed_in.refresh_token;
      account_->session.user = signed_in.user;
      ASSERT_TRUE(account::store_saved_sign_in("bv-test", Environment::production, signed_in,
                                               account_->credentials()));
    }
  }
  // Once signed out, a call sends nothing.
  api_->script("/twice", R"([{"status":401},{"status":401}])");
  // These two 401s end the restored sign-in; the call after that finds no refresh token and sends
  // nothing.
  EXPECT_EQ(call("/twice").error(), UpdaterError::sign_in_needed());
  api_->clear_log();
  EXPECT_EQ(call("/twice").error(), UpdaterError::sign_in_needed());
  EXPECT_EQ(api_->log().size(), 0u);
}

// An answer whose body cannot be read (over the cap, or not in the encoding it names) is judged
// by its status like any other: a second 401 ends the sign-in, and a 2xx is an invalid response
// that leaves it.
TEST_F(ModApi, AnswersWhoseBodyCannotBeReadAreJudgedByTheirStatus) {
  // Used to sign in again after each form, since each form ends the sign-in in its last step.
  const account::Saved signed_in =
      account::read_saved(*store_.blob("bv-test/brivano-vesk")).value();
  // The first form uses the server's grow option to make the body larger than kMaxApiAnswerBytes.
  // The second names gzip encoding but is not gzip. In both, the 403's detail is never read, so
  // the refusal has the generic text.
  const std::string unreadable[] = {
      R"("body":"{\"detail\":\"@\"}","grow":{"at":"@","text":"x","times":)" +
          std::to_string(kMaxApiAnswerBytes) + "}",
      R"("headers":[["Content-Encoding","gzip"]],"body":"{\"detail\":\"no gzip\"}")",
  };
  for (const std::string& body : unreadable) {
    api_->clear_log();
    api_->script("/unreadable", R"([{"status":200,)" + body + "}]");
    EXPECT_EQ(call("/unreadable").error(), UpdaterError::other(std::string(kInvalidResponseText)))
        << body;
    api_->script("/unreadable", R"([{"status":403,)" + body + "}]");
    EXPECT_EQ(call("/unreadable").error(),
              UpdaterError::account_refused(std::string(kAccountRefusedText)))
        << body;
    EXPECT_TRUE(saved());
    EXPECT_EQ(api_->log().size(), 2u);

    api_->clear_log();
    // Neither 401 has a WWW-Authenticate header, so the second one ends the sign-in.
    api_->script("/unreadable", R"([{"status":401,)" + body + R"(},{"status":401,)" + body + "}]");
    EXPECT_EQ(call("/unreadable").error(), UpdaterError::sign_in_needed()) << body;
    EXPECT_EQ(api_->log().size(), 2u);
    EXPECT_FALSE(saved());
    EXPECT_EQ(call("/unreadable").error(), UpdaterError::sign_in_needed()) << body;
    EXPECT_EQ(api_->log().size(), 2u) << "once signed out, a call sends nothing";
    bv::MutexLock lock(account_->session_mutex);
    EXPECT_EQ(account_->session.refresh_token, std::nullopt);
    // Signed in again for the next form.
    account_->session.refresh_token = signed_in.refresh_token;
    account_->session.user = signed_in.user;
    ASSERT_TRUE(account::store_saved_sign_in("bv-test", Environment::production, signed_in,
                                             account_->credentials()));
  }
}

// A sign-in completed while the resend was on its way is not wiped by that resend's 401.
TEST_F(ModApi, ASecondRefusalKeepsANewerSignIn) {
  // The second answer is held by the server ("hold") until release_held, which leaves time for a
  // new sign-in while the resend is on its way.
  api_->script(
      "/newer",
      R"([{"status":401},{"status":401,"hold":true,"headers":[["WWW-Authenticate","DPoP error=\"invalid_token\""]]}])");
  // The call runs on its own thread because it blocks on the held answer; the caller still gets
  // sign_in_needed.
  std::thread caller([&] { EXPECT_EQ(call("/newer").error(), UpdaterError::sign_in_needed()); });
  // Waits until the server is holding one request, so the session below is changed only after the
  // resend was sent.
  ASSERT_TRUE(api_->wait_held(1));
  {
    bv::MutexLock lock(account_->session_mutex);
    account_->session.refresh_token = "newer-refresh";
    account_->session.user = account::User{"sub-2", "Newer"};
    // An access token that never expires, so nothing in this sign-in asks for a refresh.
    account_->session.access_token =
        account::AccessToken{"newer-access", runtime::TimePoint::max()};
  }
  api_->release_held();
  caller.join();
  // The 401's invalid_token would end a sign-in, but since the session changed during the request,
  // the newer one stays, both in memory and in the store.
  EXPECT_TRUE(saved());
  bv::MutexLock lock(account_->session_mutex);
  EXPECT_EQ(account_->session.refresh_token, "newer-refresh");
}

TEST_F(ModApi, TheStandInRefusesWhatARealServerRefuses) {
  // A token that the identity server never issued, presented with a valid proof.
  {
    bv::MutexLock lock(account_->session_mutex);
    // Loads the stored sign-in, then gives it a token the identity server never issued; with no
    // expiry, it is sent without a refresh.
    account::load_saved_sign_in("bv-test", account_->session, Environment::production,
                                account_->credentials());
    account_->session.access_token = account::AccessToken{"forged", runtime::TimePoint::max()};
  }
  api_->set_latest(R"([{"modId":"a"}])");
  auto answer = api_request_body(*account_, Environment::production, "POST",
                                 net::Url::parse(api_->origin() + "/api/mods/latest").value(),
                                 json::parse(R"({"ids":["a"]})").value());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, R"([{"modId":"a"}])");
  auto log = api_->log();
  ASSERT_EQ(log.size(), 2u);
  // The server rejects the forged token; the client refreshes once and sends the request again.
  EXPECT_EQ(log[0].rejected, "unknown or expired token");
  EXPECT_EQ(log[1].rejected, std::nullopt);
  // The JSON body is sent again unchanged with the resend.
  EXPECT_EQ(log[1].body, R"({"ids":["a"]})");
  EXPECT_EQ(refreshes(), 1u);
}

}  // namespace
}  // namespace bv::updates
