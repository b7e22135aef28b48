/*
 * Exercises HttpClient end to end against one local node fixture server that serves both http and
 * https. The suite builds a temporary directory, a test CA inside it and then the server, once for
 * all tests, and frees them in reverse order. Each test has its own default client, which trusts
 * the system roots only. The get helper gives every request a long timeout, so only tests that set
 * their own limit can time out. The last test checks read_head_line alone, with no server.
 */
#include "net/http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/poll_testutil.h"
#include "net/http_testutil.h"

namespace bv::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpFixture;
using testing::TempDir;
using testing::TestPki;

// One CA, one server for the whole program: starting node takes a moment.
class HttpTest : public ::testing::Test {
 protected:
  // The order matters: the PKI is written into the directory, and the server is handed the PKI.
  // When the CA could not be made (empty ca_pem), the server gets nullptr instead, and the TLS
  // test then stops at its own assertion.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pki_ = new TestPki(testing::make_test_pki(dir_->path()));
    server_ = new HttpFixture(pki_->ca_pem.empty() ? nullptr : pki_);
  }
  // This is the reverse of creation, so the server goes before the PKI and the directory it uses.
  static void TearDownTestSuite() {
    delete server_;
    delete pki_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()) << "the node fixture server did not start"; }

  // The fixture's answers take long on a loaded machine: the request's own bound is not what
  // these tests look at.
  static HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    // Tests of the time limit overwrite this with their own short timeout.
    r.timeout = bv::testutil::scaled(std::chrono::seconds(120));
    return r;
  }

  static TempDir* dir_;
  static TestPki* pki_;
  static HttpFixture* server_;
  // This is a fresh client for each test with default options: no extra CA, so https to the
  // fixture fails unless a test builds its own client.
  HttpClient client_;
};

// They stay null until SetUpTestSuite runs, and are defined out of class as static data members
// must be.
TempDir* HttpTest::dir_ = nullptr;
TestPki* HttpTest::pki_ = nullptr;
HttpFixture* HttpTest::server_ = nullptr;

TEST_F(HttpTest, ReturnsStatusHeadersAndBodyOfAnyStatus) {
  // Error statuses are responses, not failures: send succeeds for each code, and its body and
  // headers come back.
  for (int code : {200, 201, 400, 401, 404, 429, 500, 503}) {
    auto r = client_.send(get(server_->http("/status/" + std::to_string(code))));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, code);
    EXPECT_EQ(r->body, "status " + std::to_string(code));
    EXPECT_EQ(r->headers.get("Content-Type"), "text/plain");
  }
}

TEST_F(HttpTest, KeepsRepeatedHeadersAndLooksUpNamesInAnyCase) {
  auto r = client_.send(get(server_->http("/headers")));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 204);
  // Looking up an upper-case name still finds both Set-Cookie fields, in the order received.
  auto cookies = r->headers.get_all("SET-COOKIE");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "a=1");
  EXPECT_EQ(cookies[1], "b=2");
  EXPECT_EQ(r->headers.get("x-mixed-case"), "value");
  EXPECT_FALSE(r->headers.get("x-absent"));
}

TEST_F(HttpTest, SendsMethodHeadersFormAndJsonBodies) {
  HttpRequest form = get(server_->http("/echo"));
  form.method = "POST";
  form.headers.add("DPoP", "proof.jwt");
  // An already-encoded string is sent as it stands: "%2B" arrives unchanged.
  form.set_form("grant_type=refresh_token&refresh_token=r%2B1");
  auto r = client_.send(form);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(r->body.find("\"method\":\"POST\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"dpop\":\"proof.jwt\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"content-type\":\"application/x-www-form-urlencoded\""),
            std::string::npos);
  EXPECT_NE(r->body.find("\"body\":\"grant_type=refresh_token&refresh_token=r%2B1\""),
            std::string::npos);

  HttpRequest pairs = get(server_->http("/echo"));
  pairs.method = "POST";
  // The pairs are encoded on the way: the space becomes "+", and ":" and "/" become %3A and %2F.
  pairs.set_form(FormPairs{{"code", "a b"}, {"redirect_uri", "brivano-vesk://oauth/callback"}});
  r = client_.send(pairs);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(
      r->body.find("\"body\":\"code=a+b&redirect_uri=brivano-vesk%3A%2F%2Foauth%2Fcallback\""),
      std::string::npos)
      << r->body;

  HttpRequest json = get(server_->http("/echo"));
  json.method = "PUT";
  json.set_json(R"({"ids":["a"]})");
  r = client_.send(json);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(r->body.find("\"method\":\"PUT\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"content-type\":\"application/json\""), std::string::npos);
  // The echo server JSON-escapes the body it got, hence the backslashed quotes.
  EXPECT_NE(r->body.find(R"("body":"{\"ids\":[\"a\"]}")"), std::string::npos) << r->body;

  HttpRequest del = get(server_->http("/echo"));
  del.method = "DELETE";
  r = client_.send(del);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(r->body.find("\"method\":\"DELETE\""), std::string::npos) << r->body;
}

TEST_F(HttpTest, RefusesHeadersThatWouldSmuggleInMore) {
  HttpRequest r = get(server_->http("/echo"));
  // A CR LF in the value would start a second header line; send refuses it with invalid_input and
  // names the header, on every call.
  r.headers.add("X-Note", "a\r\nX-Injected: 1");
  EXPECT_EQ(client_.send(r).error().text, "invalid request header X-Note");
  EXPECT_EQ(client_.send(r).error().code, ErrorCode::invalid_input);
  HttpRequest bad_name = get(server_->http("/echo"));
  // A blank in the name is refused too.
  bad_name.headers.add("X Note", "a");
  EXPECT_FALSE(client_.send(bad_name));
}

TEST_F(HttpTest, RedirectsAreOffOrFollowedUpToTheLimit) {
  // Off: the 302 itself is the response.
  auto off = client_.send(get(server_->http("/redirect/2")));
  ASSERT_TRUE(off) << off.error().text;
  EXPECT_EQ(off->status, 302);
  EXPECT_EQ(off->headers.get("location"), "/redirect/1");

  // /redirect/2 leads to /redirect/1 and then /redirect/0: two hops, which a limit of 2 allows.
  // The result is the final response and its URL.
  HttpRequest two = get(server_->http("/redirect/2"));
  two.max_redirects = 2;
  auto followed = client_.send(two);
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->url, server_->http("/redirect/0"));
  EXPECT_FALSE(followed->headers.contains("location")) << "headers of the last response only";

  // With a limit of 1 the second hop is one too many.
  HttpRequest one = get(server_->http("/redirect/2"));
  one.max_redirects = 1;
  EXPECT_EQ(client_.send(one).error().text, "too many redirects");
}

TEST_F(HttpTest, RedirectsLeaveHttpAndHttpsOnly) {
  // The redirect points at a file URL. apply_http_policy allows only http and https for redirects,
  // so libcurl fails with its own "Unsupported protocol" text.
  HttpRequest r = get(server_->http("/redirect-to?url=file:///etc/passwd"));
  r.max_redirects = 5;
  auto res = client_.send(r);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().text.find("Unsupported protocol"), std::string::npos) << res.error().text;
}

TEST_F(HttpTest, TimeLimitEndsAStalledRequest) {
  // Both paths keep the transfer hanging, and the 300 ms whole-exchange limit must end each with
  // timed_out.
  for (const char* path : {"/stall", "/stall-body"}) {
    HttpRequest r = get(server_->http(path));
    r.timeout = 300ms;
    auto timed_out = client_.send(r);
    ASSERT_FALSE(timed_out) << path;
    EXPECT_EQ(timed_out.error().text, "request timed out") << path;
    EXPECT_EQ(timed_out.error().code, ErrorCode::timed_out) << path;
  }
}

TEST_F(HttpTest, BodyOverTheCapAbortsTheTransfer) {
  // Each size runs once plain and once with chunked=1 on the fixture.
  for (const char* query : {"", "?chunked=1"}) {
    // A body of exactly the cap (5000 of 5000) is kept whole; 5001 is one byte over and fails with
    // the cap in the text.
    HttpRequest at_cap = get(server_->http(std::string("/bytes/5000") + query));
    at_cap.max_body_bytes = 5000;
    auto ok = client_.send(at_cap);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->body.size(), 5000u);

    HttpRequest over = get(server_->http(std::string("/bytes/5001") + query));
    over.max_body_bytes = 5000;
    EXPECT_EQ(client_.send(over).error().text, "response body exceeds 5000 bytes") << query;
  }
}

// A caller whose answer the status decides learns it even when the body is too large: the
// body is dropped, never kept in part.
TEST_F(HttpTest, OverTheCapTheStatusCanStillBeLearnt) {
  for (const char* query : {"?status=401", "?status=401&chunked=1"}) {
    HttpRequest over = get(server_->http(std::string("/bytes/5001") + query));
    over.max_body_bytes = 5000;
    // Here the over-cap body becomes a response: status and headers are kept, and the body is
    // empty with body_unreadable set.
    over.unreadable_body_as_response = true;
    auto res = client_.send(over);
    ASSERT_TRUE(res) << query << ": " << res.error().text;
    EXPECT_EQ(res->status, 401) << query;
    EXPECT_TRUE(res->body_unreadable) << query;
    EXPECT_TRUE(res->body.empty()) << query;
    EXPECT_EQ(res->headers.get("Content-Type"), "application/octet-stream") << query;

    // At the cap the flag changes nothing: all 5000 bytes arrive and body_unreadable stays false.
    HttpRequest at_cap = get(server_->http(std::string("/bytes/5000") + query));
    at_cap.max_body_bytes = 5000;
    at_cap.unreadable_body_as_response = true;
    auto whole = client_.send(at_cap);
    ASSERT_TRUE(whole) << query << ": " << whole.error().text;
    EXPECT_FALSE(whole->body_unreadable) << query;
    EXPECT_EQ(whole->body.size(), 5000u) << query;
  }
}

// So does one whose body is not in the encoding it names; anyone else gets the failure.
TEST_F(HttpTest, UndecodableTheStatusCanStillBeLearnt) {
  // The fixture names gzip as the encoding of a body libcurl cannot decode, so without the flag
  // send fails with libcurl's text.
  for (const char* query : {"?status=400&encoding=gzip", "?status=400&encoding=gzip&chunked=1"}) {
    HttpRequest r = get(server_->http(std::string("/bytes/2000") + query));
    auto failed = client_.send(r);
    ASSERT_FALSE(failed) << query;
    EXPECT_NE(failed.error().text.find("Unrecognized or bad HTTP Content or Transfer-Encoding"),
              std::string::npos)
        << failed.error().text;

    // The same request with the flag set gives status 400 and an empty, unreadable body instead of
    // a failure.
    r.unreadable_body_as_response = true;
    auto res = client_.send(r);
    ASSERT_TRUE(res) << query << ": " << res.error().text;
    EXPECT_EQ(res->status, 400) << query;
    EXPECT_TRUE(res->body_unreadable) << query;
    EXPECT_TRUE(res->body.empty()) << query;
    EXPECT_EQ(res->headers.get("Content-Type"), "application/octet-stream") << query;
  }
}

TEST_F(HttpTest, BodySinkReceivesTheBodyAndCanStopIt) {
  // 300000 bytes reach the sink in pieces; their sum must match, and HttpResponse::body stays
  // empty.
  HttpRequest r = get(server_->http("/bytes/300000?chunked=1"));
  std::size_t got = 0;
  r.body_sink = [&](std::string_view piece) {
    got += piece.size();
    return true;
  };
  auto res = client_.send(r);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(got, 300000u);
  EXPECT_TRUE(res->body.empty());

  // A sink that returns false on its first piece aborts the transfer with code cancelled.
  r.body_sink = [](std::string_view) { return false; };
  auto stopped = client_.send(r);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text, "the download was stopped");
  EXPECT_EQ(stopped.error().code, ErrorCode::cancelled);
}

TEST_F(HttpTest, ConnectionFailureCarriesLibcurlsText) {
  // A port that free_port found free has no listener, so connecting fails. 0 means no port was
  // found.
  const std::uint16_t port = testing::free_port();
  ASSERT_NE(port, 0);
  auto r = client_.get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Couldn't connect to server")) << r.error().text;
  EXPECT_EQ(r.error().code, ErrorCode::refused);
}

TEST_F(HttpTest, TlsNeedsTheTestCaWhichOnlyTheClientOptionAdds) {
  ASSERT_FALSE(pki_->ca_pem.empty()) << "openssl could not make the test CA";
  // The system roots alone do not know the test CA.
  auto refused = client_.send(get(server_->https("/status/200")));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("certificate"), std::string::npos) << refused.error().text;

  // No CA variable of the environment widens the trust. (Proxy variables are the desktop's
  // proxy configuration when it has no settings of its own: tests/proxy covers them, trust
  // through a proxy included.)
  ::setenv("SSL_CERT_FILE", pki_->ca_cert.c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", pki_->ca_cert.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir_->path().c_str(), 1);
  // The client is built after setenv, so a new client's handles also ignore the variables. Plain
  // http still works with them set.
  HttpClient fresh;
  auto still_refused = fresh.send(get(server_->https("/status/200")));
  auto plain_direct = fresh.send(get(server_->http("/status/200")));
  // The variables are unset before any ASSERT can return early, so no later test runs with them
  // set.
  for (const char* v : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"}) ::unsetenv(v);
  ASSERT_FALSE(still_refused);
  EXPECT_NE(still_refused.error().text.find("certificate"), std::string::npos)
      << still_refused.error().text;
  ASSERT_TRUE(plain_direct) << plain_direct.error().text;
  EXPECT_EQ(plain_direct->status, 200);

  // extra_ca_pem is the one way to add the test CA to the trust.
  HttpClient trusting(HttpClientOptions{.extra_ca_pem = pki_->ca_pem});
  auto accepted = trusting.send(get(server_->https("/status/200")));
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(accepted->status, 200);

  // The host name is checked too: the certificate does not name 127.0.0.2.
  auto wrong_name = trusting.send(get(server_->https_wrong_name("/status/200")));
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().text.find("certificate"), std::string::npos)
      << wrong_name.error().text;
}

// Eight threads each send five requests through the one const client, each asking for its own
// status 200+i. The count reaches 40 only if every response reached the thread that sent it.
TEST_F(HttpTest, OneClientServesManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        auto r = client_.get(server_->http("/status/" + std::to_string(200 + i)));
        if (r && r->status == 200 + i) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

// The head lines as the transfer hands them over: a status line starts a new response, a field
// splits at its first colon with blanks trimmed, and anything else is passed over.
TEST(HttpHeadLine, SplitsFieldsAndSpotsStatusLines) {
  struct Case {
    std::string_view line;
    HeadLine::Kind kind;
    std::string_view name, value;
  };
  using enum HeadLine::Kind;
  // The Link line shows blanks before the name and around the colon trimmed, while the colon
  // inside the value stays because the split is at the first one. A line starting with blanks is
  // an obs-fold piece and counts as other.
  const Case cases[] = {
      {"HTTP/1.1 301 Moved\r\n", status, "", ""},
      {"HTTP/2 200\r\n", status, "", ""},
      {"Content-Type: text/plain\r\n", field, "Content-Type", "text/plain"},
      {" Link :\t<a:b>; rel=x \r\n", field, "Link", "<a:b>; rel=x"},
      {"X-Empty:\r\n", field, "X-Empty", ""},
      {"\r\n", other, "", ""},
      {"  folded piece\r\n", other, "", ""},
  };
  for (const auto& c : cases) {
    const HeadLine got = read_head_line(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.name, c.name) << c.line;
    EXPECT_EQ(got.value, c.value) << c.line;
  }
}

}  // namespace
}  // namespace bv::net
