/*
 * Tests discover_endpoints against the shared identity server fixture: one real realm, and
 * scripted issuers whose discovery answers each case sets. Each case scripts the answer for its
 * own issuer's discovery path, clears the server's request log, then calls discover_endpoints with
 * the fixture's HTTP client and cache. It checks the endpoints returned, the error text of refused
 * documents, and, through the log, how many requests reached the server. gtest builds a new
 * fixture for each case, so every case starts with an empty DiscoveryCache.
 */
#include "account/discovery.h"

#include <gtest/gtest.h>

#include <thread>

#include "account/testing/account_fixture.h"

namespace bv::account {
namespace {

using testing::IdentityServer;

// One identity server for the whole suite; each case uses issuers of its own.
class Discovery : public testing::IdentityServerTest {
 protected:
  // A document for `issuer` with its endpoints below it; `members` replaces the tail.
  static std::string document(const std::string& issuer, const std::string& members = "") {
    // With `members` the default endpoints are dropped and only the closing brace is added, so
    // document("I", "\"x\":1") gives {"issuer":"I","x":1}.
    if (!members.empty()) return "{\"issuer\":\"" + issuer + "\"," + members + "}";
    return "{\"issuer\":\"" + issuer + "\",\"authorization_endpoint\":\"" + issuer +
           "/auth\",\"token_endpoint\":\"" + issuer + "/token\"}";
  }
  // Builds a one-entry script: the body is escaped as a JSON string by write_string, and `hold`
  // asks the server to keep the answer back until release().
  static std::string answer(int status, const std::string& body, bool hold = false) {
    std::string out = "[{\"status\":" + std::to_string(status) + ",\"body\":";
    json::write_string(out, body);
    return out + (hold ? ",\"hold\":true}]" : "}]");
  }
  // The key a case scripts its discovery answer under, e.g.
  // "/scripted/concurrent/.well-known/openid-configuration" for "concurrent".
  static std::string path_of(const std::string& name) {
    return "/scripted/" + name + "/.well-known/openid-configuration";
  }

  // Built from the fixture server's own client options; both members are fresh in each case.
  net::HttpClient http_{server_->client_options()};
  DiscoveryCache cache_;
};

TEST_F(Discovery, RealRealmIsFetchedOnceAndCopiedFromTheCache) {
  const std::string issuer = server_->issuer(Environment::staging);
  // Clearing the log here means the count checked at the end covers only this case's two calls.
  server_->clear_log();
  auto first = discover_endpoints(http_, cache_, issuer);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->issuer, issuer);
  EXPECT_EQ(first->token_endpoint.href(), issuer + "/token");
  ASSERT_TRUE(first->revocation_endpoint);
  EXPECT_EQ(first->revocation_endpoint->href(), issuer + "/token/revocation");
  auto second = discover_endpoints(http_, cache_, issuer);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->authorization_endpoint.href(), first->authorization_endpoint.href());
  // Two successful calls but one request: the second answer came from the cache.
  EXPECT_EQ(server_->log_of("/openid-configuration").size(), 1u);
}

TEST_F(Discovery, ConcurrentFirstUsesMakeOneRequest) {
  const std::string issuer = server_->scripted_issuer("concurrent");
  // The held answer keeps the first fetch open while all eight threads call, so any that did not
  // wait for it would show up in the log.
  server_->script(path_of("concurrent"), answer(200, document(issuer), /*hold=*/true));
  server_->clear_log();
  std::vector<std::thread> callers;
  // Each slot starts as a "not run" failure, so a thread that never assigned its result fails the
  // check below.
  std::vector<Result<Endpoints>> results(8, fail("not run", ErrorCode::other));
  for (std::size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] { results[i] = discover_endpoints(http_, cache_, issuer); });
  }
  // Release only once a request is held; the count of 1 at the end shows the other seven callers
  // shared that fetch.
  ASSERT_TRUE(server_->wait_held(1));
  server_->release();
  for (auto& t : callers) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->token_endpoint.href(), issuer + "/token");
  }
  EXPECT_EQ(server_->log_of("/openid-configuration").size(), 1u);
}

TEST_F(Discovery, RefusedDocuments) {
  struct Case {
    std::string name;
    int status;
    // Built for the case's own issuer ("{}" stands for it).
    std::string body;
    std::string_view text;
  };
  const std::string_view unexpected = kUnexpectedEndpointsText;
  const std::string_view unavailable = kSignInUnavailableText;
  // Host names of one-letter international labels, each of which would become an A-label: one
  // longer than a URL may be, one longer than a host name that needs mapping may be.
  std::string labels;
  while (labels.size() < 200000) labels += "\xC3\xA9.";
  // A document whose authorization endpoint is on `host`, while issuer and token endpoint stay on
  // the case's issuer.
  const auto endpoint_on = [](const std::string& host) {
    return R"({"issuer":"{}","authorization_endpoint":"https://)" + host +
           R"(/auth","token_endpoint":"{}/token"})";
  };
  const Case cases[] = {
      {"wrong-issuer", 200,
       R"({"issuer":"https://localhost/other","authorization_endpoint":"{}/auth","token_endpoint":"{}/token"})",
       unexpected},
      {"trailing-slash", 200,
       R"({"issuer":"{}/","authorization_endpoint":"{}/auth","token_endpoint":"{}/token"})",
       unexpected},
      {"foreign-token", 200,
       R"({"issuer":"{}","authorization_endpoint":"{}/auth","token_endpoint":"https://127.0.0.1:1/token"})",
       unexpected},
      {"token-at-issuer", 200,
       R"({"issuer":"{}","authorization_endpoint":"{}/auth","token_endpoint":"{}"})", unexpected},
      {"token-issuer-prefix", 200,
       R"({"issuer":"{}","authorization_endpoint":"{}/auth","token_endpoint":"{}x/token"})",
       unexpected},
      {"foreign-revocation", 200,
       R"({"issuer":"{}","authorization_endpoint":"{}/auth","token_endpoint":"{}/token","revocation_endpoint":"https://evil.example/r"})",
       unexpected},
      {"unavailable", 503, "{}", unavailable},
      {"not-found", 404, "{}", unavailable},
      {"redirect", 302, "", unavailable},
      {"not-json", 200, "<html>", unavailable},
      {"repeated", 200,
       R"({"issuer":"{}","authorization_endpoint":"{}/auth","token_endpoint":"{}/token","token_endpoint":"{}/token"})",
       unavailable},
      {"missing-token", 200, R"({"issuer":"{}","authorization_endpoint":"{}/auth"})", unavailable},
      {"relative-url", 200,
       R"({"issuer":"{}","authorization_endpoint":"/auth","token_endpoint":"{}/token"})",
       unavailable},
      {"wrong-type", 200,
       R"({"issuer":"{}","authorization_endpoint":"{}/auth","token_endpoint":"{}/token","revocation_endpoint":7})",
       unavailable},
      {"long-url", 200, endpoint_on(labels), unavailable},
      {"long-host", 200, endpoint_on(labels.substr(0, 60000)), unavailable},
  };
  for (const Case& c : cases) {
    const std::string issuer = server_->scripted_issuer(c.name);
    std::string body = c.body;
    // Every "{}" becomes the issuer, except when the whole body is "{}": there it is the literal
    // empty object sent with the 503 and 404.
    for (std::size_t at; (at = body.find("{}")) != std::string::npos && c.body != "{}";) {
      body.replace(at, 2, issuer);
    }
    server_->script(path_of(c.name), answer(c.status, body));
    auto r = discover_endpoints(http_, cache_, issuer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
  // Read under the cache's own mutex; an empty map shows that no refused document was kept.
  bv::MutexLock lock(cache_.mutex);
  EXPECT_TRUE(cache_.entries.empty());
}

TEST_F(Discovery, AbsentOrNullRevocationIsAcceptedAndAFailureIsNotCached) {
  const std::string issuer = server_->scripted_issuer("retry");
  // First a 503, then documents: the failure is not remembered, the success is.
  server_->script(
      path_of("retry"),
      "[{\"status\":503},{\"status\":200,\"body\":" +
          json::write(json::Value::string(document(
              issuer, "\"authorization_endpoint\":\"" + issuer + "/a\",\"token_endpoint\":\"" +
                          issuer + "/t\",\"revocation_endpoint\":null"))) +
          "}]");
  // The first scripted answer, the 503, is used here; the second call takes the next entry, which
  // it could not do if the failure had been cached.
  EXPECT_EQ(discover_endpoints(http_, cache_, issuer).error().text, kSignInUnavailableText);
  auto r = discover_endpoints(http_, cache_, issuer);
  ASSERT_TRUE(r) << r.error().text;
  // A null revocation_endpoint reads as absent, just as a missing one does below.
  EXPECT_EQ(r->revocation_endpoint, std::nullopt);
  EXPECT_EQ(r->token_endpoint.href(), issuer + "/t");

  const std::string plain = server_->scripted_issuer("no-revocation");  // the default document
  server_->script(path_of("no-revocation"), answer(200, document(plain)));
  auto p = discover_endpoints(http_, cache_, plain);
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->revocation_endpoint, std::nullopt);
}

TEST_F(Discovery, NoServerIsUnavailable) {
  // Nothing answers on port 1 of the loopback address: failing to connect gives the same text as
  // an unavailable server.
  auto r = discover_endpoints(http_, cache_, "https://127.0.0.1:1/realms/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kSignInUnavailableText);
}

}  // namespace
}  // namespace bv::account
