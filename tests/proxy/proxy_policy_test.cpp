// One proxy set-up for every request the program makes: with a proxy configured, a proxy
// stand-in on loopback sees the engine's range requests and the HTTP client's requests (HTTPS as a
// tunnel, still verified end to end); with none configured, neither client reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "lumaret/download.h"
#include "net/http.h"
#include "net/http_testutil.h"
#include "peers_testutil.h"
#include "release_testutil.h"

namespace {

namespace stdfs = std::filesystem;
using bv::net::HttpClient;
using bv::net::HttpClientOptions;

constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                           "no_proxy",   "NO_PROXY",    "all_proxy"};

class ProxyPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kProxyVariables) ::unsetenv(v);
    release_ = lumaret::test::build_release(
        {{"content/a.bin", lumaret::test::random_bytes(200000, 7), lumaret::Method::Store}});
    lumaret::test::write_release(release_, dir_ / "archive.bin");
    const auto& e = release_.manifest.entries;
    ranges_ = {lumaret::ByteRange{{0}, e[0].offset, e[0].offset + e[0].csize}};
    pki_ = bv::net::testing::make_test_pki(dir_.path());
    ASSERT_FALSE(pki_.ca_pem.empty());
  }
  void TearDown() override {
    for (const char* v : kProxyVariables) ::unsetenv(v);
  }

  void use_proxy(const std::string& url) {
    for (const char* v : {"http_proxy", "https_proxy"}) ::setenv(v, url.c_str(), 1);
  }

  // Fetches the one range with the engine into a fresh job folder.
  lumaret::Result<void> engine_download(const std::string& url, const std::string& job) {
    return lumaret::download_ranges(dir_ / job, release_.manifest, ranges_, std::string_view(url),
                                    {}, lumaret::DownloadLimits{});
  }

  lumaret::test::TempDir dir_;
  lumaret::test::Release release_;
  std::vector<lumaret::ByteRange> ranges_;
  bv::net::testing::TestPki pki_;
};

bool has(const std::vector<std::string>& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

TEST_F(ProxyPolicyTest, EveryClientGoesThroughTheConfiguredProxyAndNoneWithoutOne) {
  lumaret::test::Proxy proxy;
  lumaret::test::RangeServer range_server(dir_ / "archive.bin");
  bv::net::testing::HttpFixture api(&pki_);
  ASSERT_TRUE(api.ok());
  HttpClient client(HttpClientOptions{.extra_ca_pem = pki_.ca_pem});

  // No proxy configured: both clients connect directly.
  auto direct_range = engine_download(range_server.url(), "direct");
  ASSERT_TRUE(direct_range) << direct_range.error().text();
  auto direct_api = client.get(api.http("/status/200"));
  ASSERT_TRUE(direct_api) << direct_api.error().text;
  EXPECT_EQ(direct_api->status, 200);
  EXPECT_TRUE(proxy.requests().empty());

  use_proxy(proxy.url());
  auto proxied_range = engine_download(range_server.url(), "proxied");
  ASSERT_TRUE(proxied_range) << proxied_range.error().text();
  auto proxied_api = client.get(api.http("/status/201"));
  ASSERT_TRUE(proxied_api) << proxied_api.error().text;
  EXPECT_EQ(proxied_api->status, 201);
  // HTTPS runs through a tunnel, and the server's certificate is still checked.
  auto tunnelled = client.get(api.https("/status/202"));
  ASSERT_TRUE(tunnelled) << tunnelled.error().text;
  EXPECT_EQ(tunnelled->status, 202);

  auto log = proxy.requests();
  EXPECT_TRUE(has(log, "GET " + range_server.url())) << ::testing::PrintToString(log);
  EXPECT_TRUE(has(log, "GET " + api.http("/status/201"))) << ::testing::PrintToString(log);
  const std::string https_host = api.https("").substr(std::string("https://").size());
  EXPECT_TRUE(has(log, "CONNECT " + https_host)) << ::testing::PrintToString(log);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("GET"); }),
            2);
  // The range server saw the engine's range request arrive through the proxy.
  auto ranges = range_server.ranges();
  EXPECT_EQ(ranges.size(), 2u);
}

TEST_F(ProxyPolicyTest, AProxyAndTheCaVariablesDoNotWidenTrust) {
  lumaret::test::Proxy proxy;
  bv::net::testing::HttpFixture api(&pki_);
  ASSERT_TRUE(api.ok());
  use_proxy(proxy.url());
  ::setenv("SSL_CERT_FILE", pki_.ca_cert.c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", pki_.ca_cert.c_str(), 1);
  HttpClient plain;
  auto refused = plain.get(api.https("/status/200"));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("CURL_CA_BUNDLE");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("certificate"), std::string::npos) << refused.error().text;
  // It went the proxy's way, and was refused at the end of the tunnel.
  const std::string https_host = api.https("").substr(std::string("https://").size());
  EXPECT_TRUE(has(proxy.requests(), "CONNECT " + https_host));
}

}  // namespace
