/*
 * Tests the browser sign-in rules with tables of cases: query_value's once-and-not-empty rule, the
 * issuer of each environment, recognition of the authorization URL, the rewrite of a good request,
 * the refusal of bad ones, and the checking and forwarding of return links. Each row holds an
 * input and its expected outcome, and each failure prints the row's URL, so a single failing case
 * can be found. Times are built as an epoch TimePoint plus fixed offsets, so ages are exact.
 */
#include "shell/browser_login.h"

#include <gtest/gtest.h>

#include "config/build_config.h"

namespace bv::shell {
namespace {

using namespace std::chrono_literals;

// A URL that fails to parse fails the test through EXPECT_TRUE but still returns "about:blank".
// This lets the loop go on with the remaining rows instead of dereferencing an empty result.
net::Url url(const std::string& text) {
  auto u = net::Url::parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : *net::Url::parse("about:blank");
}

// Taken from the build config so that expectations follow whatever sign-in host is configured.
const std::string kHost = build::kSignInHost;
const std::string kSite = "https://site.example/";

// The rows show that "+" and "%20" both decode to a space and that an encoded "=" in a key is
// decoded. Keys are case-sensitive, and a repeated key, an empty value, a bare key or a missing
// query all give none.
TEST(QueryValue, OnceAndNotEmpty) {
  const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
      {"https://h/?a=1", "a", "1"},
      {"https://h/?a=1&b=2", "b", "2"},
      {"https://h/?a=x+y%20z", "a", "x y z"},
      {"https://h/?a%3D=v", "a=", "v"},
      {"https://h/?a=1&a=2", "a", std::nullopt},
      {"https://h/?a=1&a=", "a", std::nullopt},
      {"https://h/?a=", "a", std::nullopt},
      {"https://h/?a", "a", std::nullopt},
      {"https://h/?A=1", "a", std::nullopt},
      {"https://h/", "a", std::nullopt},
      {"https://h/?", "a", std::nullopt},
      {"brivano-vesk://auth/callback?state=s&code=c", "code", "c"},
  };
  for (const auto& [u, key, expected] : cases) {
    EXPECT_EQ(query_value(url(u), key), expected) << u << " " << key;
  }
}

// The local environment shares the staging realm.
TEST(IssuerUrl, RealmPerEnvironment) {
  EXPECT_EQ(issuer_url(Environment::production), "https://" + kHost + "/realms/brivano-vesk");
  EXPECT_EQ(issuer_url(Environment::staging), "https://" + kHost + "/realms/brivano-vesk-staging");
  EXPECT_EQ(issuer_url(Environment::local), "https://" + kHost + "/realms/brivano-vesk-staging");
}

// An empty query still leaves a trailing "?". The recognition rows pass it because recognition
// ignores the query.
std::string authorize(const std::string& realm_name, const std::string& query) {
  return "https://" + kHost + "/realms/" + realm_name + "/protocol/openid-connect/auth?" + query;
}

const std::string kGoodQuery =
    "client_id=web&scope=openid+profile&response_type=code&code_challenge=abc"
    "&code_challenge_method=S256&state=st1&nonce=n"
    "&redirect_uri=https%3A%2F%2Fsite.example%2Fapi%2Fauth%2Fcallback%2Fkeycloak";

// Rows: the local environment uses the staging realm, while the production realm under staging is
// refused. ":443" passes as the default port. ":8443", http, a trailing slash and a subdomain of
// the host are each refused.
TEST(SignInRequest, Recognition) {
  const std::tuple<std::string, Environment, bool> cases[] = {
      {authorize("brivano-vesk", kGoodQuery), Environment::production, true},
      {authorize("brivano-vesk-staging", ""), Environment::staging, true},
      {authorize("brivano-vesk-staging", ""), Environment::local, true},
      {authorize("brivano-vesk", ""), Environment::staging, false},
      {"https://" + kHost + ":443/realms/brivano-vesk/protocol/openid-connect/auth",
       Environment::production, true},
      {"https://" + kHost + ":8443/realms/brivano-vesk/protocol/openid-connect/auth",
       Environment::production, false},
      {"http://" + kHost + "/realms/brivano-vesk/protocol/openid-connect/auth",
       Environment::production, false},
      {"https://" + kHost + "/realms/brivano-vesk/protocol/openid-connect/auth/",
       Environment::production, false},
      {"https://x." + kHost + "/realms/brivano-vesk/protocol/openid-connect/auth",
       Environment::production, false},
  };
  for (const auto& [u, env, expected] : cases) {
    EXPECT_EQ(is_sign_in_authorize_url(url(u), env), expected) << u;
  }
}

TEST(SignInRequest, RewriteKeepsEverythingButTheReturnAddress) {
  // An offset of 1000 s from the epoch lets the test see that `now` is stored unchanged as
  // pending.created.
  const auto now = runtime::TimePoint{} + 1000s;
  // "response_mode=fragment" is put first and "extra=a%20b" last. The expected href drops the
  // first, keeps "extra" in place re-encoded as "a+b", and appends redirect_uri and
  // "response_mode=query" at the end.
  auto request =
      url(authorize("brivano-vesk", "response_mode=fragment&" + kGoodQuery + "&extra=a%20b"));
  auto r = rewrite_login_request(request, url(kSite), Environment::production, now);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->request.href(),
            authorize("brivano-vesk",
                      "client_id=web&scope=openid+profile&response_type=code&code_challenge=abc"
                      "&code_challenge_method=S256&state=st1&nonce=n&extra=a+b"
                      "&redirect_uri=brivano-vesk%3A%2F%2Fauth%2Fcallback&response_mode=query"));
  EXPECT_EQ(r->pending.site_redirect_uri.href(), "https://site.example/api/auth/callback/keycloak");
  EXPECT_EQ(r->pending.state, "st1");
  EXPECT_EQ(r->pending.issuer, issuer_url(Environment::production));
  EXPECT_EQ(r->pending.created, now);
}

// Each row breaks one rule: another origin, a shorter path, a query or fragment in the redirect,
// credentials, http, a repeated or missing redirect_uri, a repeated response_type, an empty state,
// the "plain" method, the "token" response type, a missing client_id or code_challenge, a fragment
// or user on the request, and the staging realm under production.
TEST(SignInRequest, RefusedRequests) {
  const std::string cb = "https%3A%2F%2Fsite.example%2Fapi%2Fauth%2Fcallback%2Fkeycloak";
  const std::string base =
      "client_id=web&response_type=code&code_challenge=abc&code_challenge_method=S256&state=st1";
  const std::vector<std::string> bad = {
      authorize(
          "brivano-vesk",
          base + "&redirect_uri=https%3A%2F%2Fother.example%2Fapi%2Fauth%2Fcallback%2Fkeycloak"),
      authorize("brivano-vesk",
                base + "&redirect_uri=https%3A%2F%2Fsite.example%2Fapi%2Fauth%2Fcallback"),
      authorize("brivano-vesk", base + "&redirect_uri=" + cb + "%3Fx%3D1"),
      authorize("brivano-vesk", base + "&redirect_uri=" + cb + "%23f"),
      authorize(
          "brivano-vesk",
          base + "&redirect_uri=https%3A%2F%2Fu%40site.example%2Fapi%2Fauth%2Fcallback%2Fkeycloak"),
      authorize(
          "brivano-vesk",
          base + "&redirect_uri=http%3A%2F%2Fsite.example%2Fapi%2Fauth%2Fcallback%2Fkeycloak"),
      authorize("brivano-vesk", base + "&redirect_uri=" + cb + "&redirect_uri=" + cb),
      authorize("brivano-vesk", base),
      authorize("brivano-vesk", base + "&response_type=code&redirect_uri=" + cb),
      authorize("brivano-vesk",
                "client_id=web&response_type=code&code_challenge=abc&code_challenge_method=S256&"
                "state=&redirect_uri=" +
                    cb),
      authorize("brivano-vesk",
                "client_id=web&response_type=code&code_challenge=abc&code_challenge_method=plain&"
                "state=s&redirect_uri=" +
                    cb),
      authorize("brivano-vesk",
                "client_id=web&response_type=token&code_challenge=abc&code_challenge_method=S256&"
                "state=s&redirect_uri=" +
                    cb),
      authorize(
          "brivano-vesk",
          "response_type=code&code_challenge=abc&code_challenge_method=S256&state=s&redirect_uri=" +
              cb),
      authorize(
          "brivano-vesk",
          "client_id=web&response_type=code&code_challenge_method=S256&state=s&redirect_uri=" + cb),
      authorize("brivano-vesk", base + "&redirect_uri=" + cb) + "#frag",
      "https://user@" + kHost + "/realms/brivano-vesk/protocol/openid-connect/auth?" + base +
          "&redirect_uri=" + cb,
      authorize("brivano-vesk-staging", base + "&redirect_uri=" + cb),
  };
  for (const auto& u : bad) {
    // A default TimePoint is passed because rewrite_login_request only records the time and never
    // checks it.
    auto r = rewrite_login_request(url(u), url(kSite), Environment::production, {});
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error().text, kInvalidLoginRequestText);
  }
}

TEST(LoginCallback, ChecksAndForwards) {
  // Every case age is added to this start, so `now` is created plus age.
  const auto created = runtime::TimePoint{} + 5000s;
  PendingBrowserLogin pending{url("https://site.example/api/auth/callback/keycloak"), "st1",
                              issuer_url(Environment::production), created};
  // The percent-encoded form of issuer_url(Environment::production), so it decodes to exactly the
  // recorded issuer.
  const std::string iss = "https%3A%2F%2F" + kHost + "%2Frealms%2Fbrivano-vesk";
  struct Case {
    std::string callback;
    std::chrono::milliseconds age;
    std::optional<std::string> forwarded;
  };
  const std::string site_cb = "https://site.example/api/auth/callback/keycloak?desktop=1";
  // 899900 ms truncates to 899 s and passes, while 900000 ms is exactly the limit and fails. The
  // first row lists state before code, yet the forwarded query has code before state, following
  // kForwarded. Uppercase or other hosts, a port, a user, a trailing slash and a fragment are each
  // refused.
  const Case cases[] = {
      {"brivano-vesk://auth/callback?state=st1&code=c1", 0ms, site_cb + "&code=c1&state=st1"},
      {"brivano-vesk://auth/callback?code=c1&state=st1&iss=" + iss + "&session_state=ss&x=y",
       899900ms, site_cb + "&code=c1&state=st1&iss=" + iss + "&session_state=ss"},
      {"brivano-vesk://auth/callback?state=st1&error=access_denied&error_description=No+way", 10ms,
       site_cb + "&state=st1&error=access_denied&error_description=No+way"},
      {"brivano-vesk://auth/callback?state=st1&code=c1", 900000ms, std::nullopt},
      {"brivano-vesk://auth/callback?state=st1&code=c1&error=e", 0ms, std::nullopt},
      {"brivano-vesk://auth/callback?state=st1", 0ms, std::nullopt},
      {"brivano-vesk://auth/callback?state=st2&code=c1", 0ms, std::nullopt},
      {"brivano-vesk://auth/callback?state=st1&state=st1&code=c1", 0ms, std::nullopt},
      {"brivano-vesk://auth/callback?state=st1&code=c1&iss=", 0ms, std::nullopt},
      {"brivano-vesk://auth/callback?state=st1&code=c1&iss=https%3A%2F%2Fevil", 0ms, std::nullopt},
      {"brivano-vesk://auth/callback?state=st1&code=c1&iss=" + iss + "&iss=" + iss, 0ms,
       std::nullopt},
      {"brivano-vesk://auth/callback/?state=st1&code=c1", 0ms, std::nullopt},
      {"brivano-vesk://auth:1/callback?state=st1&code=c1", 0ms, std::nullopt},
      {"brivano-vesk://u@auth/callback?state=st1&code=c1", 0ms, std::nullopt},
      {"brivano-vesk://auth/callback?state=st1&code=c1#f", 0ms, std::nullopt},
      {"brivano-vesk://AUTH/callback?state=st1&code=c1", 0ms, std::nullopt},
      {"brivano-vesk://mods/callback?state=st1&code=c1", 0ms, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check_login_callback(pending, url(c.callback), created + c.age);
    if (c.forwarded) {
      ASSERT_TRUE(r) << c.callback;
      EXPECT_EQ(r->href(), *c.forwarded);
    } else {
      ASSERT_FALSE(r) << c.callback;
      EXPECT_EQ(r.error().text, kInvalidLoginCallbackText);
    }
  }
}

}  // namespace
}  // namespace bv::shell
