/*
 * Tests check_download_url against a table of URLs and allowed-host lists, checks that it returns
 * its normalised parse of the URL, and checks is_loopback_host on accepted and rejected spellings.
 * Every refusal must have kind BadUrl, and the table pins its exact detail text.
 */
#include "lumaret/download_url.h"

#include <gtest/gtest.h>

#include "base/diag.h"

namespace lumaret {
namespace {

// The table shows the rules. The port is ignored on both sides, and hosts match without regard to
// case. Plain http passes only for loopback hosts, so the IPv4-mapped form fails even though it is
// listed. The scheme in the message keeps the URL's own case. Any user part is refused, even an
// empty one before "@". Ports above 65535, spaces and overlong hosts fail as "not a URL".
TEST(DownloadUrl, Rules) {
  struct Case {
    std::string url;
    std::vector<std::string> allowed;
    const char* failure;  // nullptr: passes
  };
  const std::vector<std::string> host = {"host"};
  const Case cases[] = {
      {"https://HOST/x", host, nullptr},
      {"https://host:8443/x?a=1", host, nullptr},  // the port never matters
      {"https://host/x", {"HOST:443"}, nullptr},
      {"https://host/x", {"other", "Host"}, nullptr},
      {"http://localhost:3000/x", host, "host localhost is not allowed"},
      {"http://localhost:3000/x", {"localhost"}, nullptr},
      {"http://127.5.0.1/x", {"127.5.0.1"}, nullptr},
      {"http://[::1]:8080/x", {"[::1]"}, nullptr},
      {"http://[::ffff:127.0.0.1]/x", {"[::ffff:7f00:1]"}, "http is not allowed, use https"},
      {"HTTP://example.com/x", {"example.com"}, "http is not allowed, use https"},
      {"ftp://host/x", host, "ftp is not allowed, use https"},
      {"FTP://host/x", host, "FTP is not allowed, use https"},
      {"https://user@host/x", host, "credentials in URL"},
      {"https://user:pw@host/x", host, "credentials in URL"},
      {"https://@host/x", host, "credentials in URL"},
      {"/path", host, "not an absolute URL"},
      {"host/path", host, "not an absolute URL"},
      {"mailto:someone@host", host, "not an absolute URL"},
      {"file:///etc/passwd", host, "not an absolute URL"},
      {"https://ho st/x", host, "not a URL"},
      {"https://host:99999/x", host, "not a URL"},
      {"https://" + std::string(65530, 'a') + "/x", host, "not a URL"},
      {"https://evil.example/x", host, "host evil.example is not allowed"},
      {"https://host.evil/x", host, "host host.evil is not allowed"},
  };
  for (const Case& c : cases) {
    auto r = check_download_url(c.url, c.allowed);
    // Only the first 60 characters are printed, so the 65530-character host case stays readable in
    // a failure message.
    std::string shown = c.url.substr(0, 60);
    if (c.failure == nullptr) {
      EXPECT_TRUE(r) << shown << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << shown;
      EXPECT_EQ(r.error().kind(), ErrorKind::BadUrl);
      EXPECT_EQ(r.error().detail(), c.failure) << shown;
    }
  }
}

// Surrounding spaces are dropped and the host is lowercased, while the port, the percent-escape
// and the query survive into href().
TEST(DownloadUrl, ReturnsTheParseThatWasChecked) {
  std::vector<std::string> allowed = {"cdn.example"};
  auto r = check_download_url("  https://CDN.example:8443/a%20b/file.zip?sig=1  ", allowed);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->href(), "https://cdn.example:8443/a%20b/file.zip?sig=1");
  EXPECT_EQ(r->hostname(), "cdn.example");
}

TEST(DownloadUrl, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.255.255", "[::1]",
                        "[[::1]]", "::1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(is_loopback_host(h)) << h;
  }
  using namespace std::string_view_literals;
  // The sv literals keep the embedded NUL bytes inside the view's length, so a host with a
  // trailing NUL must not match. escape_for_line makes those bytes printable in a failure message.
  for (std::string_view h : {"128.0.0.1"sv, "127.0.0"sv, "127.0.0.256"sv, "[::ffff:127.0.0.1]"sv,
                             "[::2]"sv, "localhost.example"sv, "example.com"sv, ""sv,
                             "::1\0.example"sv, "[::1\0]"sv, "localhost\0"sv, "127.0.0.1\0"sv}) {
    EXPECT_FALSE(is_loopback_host(h)) << bv::escape_for_line(h);
  }
}

}  // namespace
}  // namespace lumaret
