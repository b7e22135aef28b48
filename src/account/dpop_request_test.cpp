#include "account/dpop_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "account/testing/account_fixture.h"
#include "base/codec.h"

namespace bv::account {
namespace {

using testing::IdentityServer;

class DpopRequest : public testing::IdentityServerTest {
 protected:
  // A POST to a scripted path through send_dpop.
  UpdaterResult<net::HttpResponse> post(Account& account, const std::string& url_text) {
    auto url = net::Url::parse(url_text).value();
    auto request = Account::request("POST", url.href());
    request.set_form(net::FormPairs{{"grant_type", "refresh_token"}});
    return send_dpop(account, request, "POST", url, std::nullopt);
  }
  static std::string reply(int status, std::optional<std::string> nonce) {
    std::string out = "{\"status\":" + std::to_string(status) + ",\"headers\":[";
    if (nonce) {
      out += "[\"DPoP-Nonce\",";
      json::write_string(out, *nonce);
      out += "]";
    }
    return out + "],\"body\":\"{}\"}";
  }
  // The server answers the next requests to `path` with `replies`, in order; its log starts
  // afresh.
  void script_replies(const std::string& path, const std::vector<std::string>& replies) {
    std::string text = "[";
    for (const auto& r : replies) text += (text.size() > 1 ? "," : "") + r;
    server_->script(path, text + "]");
    server_->clear_log();
  }
};

TEST_F(DpopRequest, NonceRules) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    int status;                                    // of the answer returned
    std::vector<std::optional<std::string>> sent;  // the proofs' nonces, one per attempt
    std::optional<std::string> next;               // the nonce of the next request
  };
  const Case cases[] = {
      {"challenge", {reply(401, "n-1"), reply(200, "n-1")}, 200, {std::nullopt, "n-1"}, "n-1"},
      {"never-a-third", {reply(401, "a"), reply(401, "b")}, 401, {std::nullopt, "a"}, "b"},
      {"bad-request-too", {reply(400, "a"), reply(400, "a")}, 400, {std::nullopt, "a"}, "a"},
      {"no-header", {reply(401, std::nullopt)}, 401, {std::nullopt}, std::nullopt},
      {"empty-is-a-nonce", {reply(401, ""), reply(200, std::nullopt)}, 200, {std::nullopt, ""}, ""},
      {"not-printable", {reply(401, "caf\xC3\xA9")}, 401, {std::nullopt}, std::nullopt},
      {"other-status-stores",
       {reply(503, "s"), reply(200, std::nullopt)},
       503,
       {std::nullopt},
       "s"},
      {"ok-stores", {reply(200, "k")}, 200, {std::nullopt}, "k"},
      {"redirect",
       {"{\"status\":302,\"headers\":[[\"Location\",\"/x\"]]}"},
       302,
       {std::nullopt},
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto account = testing::test_account(*server_);
    const std::string path = "/scripted/nonce/" + c.name;
    script_replies(path, c.replies);
    auto response = post(*account, server_->origin() + path);
    ASSERT_TRUE(response) << c.name << ": " << response.error().text();
    EXPECT_EQ(response->status, c.status) << c.name;
    auto log = server_->log_of(path);
    ASSERT_EQ(log.size(), c.sent.size()) << c.name;
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].dpop_nonce, c.sent[i]) << c.name << " attempt " << i;
      EXPECT_TRUE(log[i].dpop) << c.name;
    }
    // The next request to the origin carries what the map now holds; a proof is never reused.
    server_->script(path, "[" + reply(200, std::nullopt) + "]");
    server_->clear_log();
    ASSERT_TRUE(post(*account, server_->origin() + path));
    auto next = server_->log_of(path);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].dpop_nonce, c.next) << c.name;
    EXPECT_NE(next[0].dpop, log.back().dpop) << c.name;
  }
}

TEST(ChallengeError, ReadsTheErrorOfTheNamedChallengeOnly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"(DPoP error="invalid_token")", "invalid_token"},
      {R"(DPoP algs="ES256", error="invalid_dpop_proof")", "invalid_dpop_proof"},
      {R"(dpop ERROR = invalid_token)", "invalid_token"},
      {R"(Bearer realm="api", error="invalid_token", DPoP error="use_dpop_nonce")",
       "use_dpop_nonce"},
      {R"(DPoP error_description="error=\"invalid_token\", x", error="insufficient_scope")",
       "insufficient_scope"},
      {R"(DPoP error_description="a, error=\"invalid_token\"")", std::nullopt},
      {R"(Bearer error="invalid_token")", std::nullopt},
      {R"(error="invalid_token")", std::nullopt},
      {R"(DPoP error="invalid_token)", std::nullopt},
      {"DPoP abc==, error=x", std::nullopt},
      {"DPoP", std::nullopt},
      {"", std::nullopt},
      {",,, DPoP  ,error=\"x\"", "x"},
  };
  for (const auto& [header, error] : cases) {
    EXPECT_EQ(challenge_error(header, "DPoP"), error) << header;
  }
}

std::string http_date(std::int64_t unix_time) {
  const std::time_t t = static_cast<std::time_t>(unix_time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t proof_iat(const testing::LoggedRequest& r) {
  return decode_jwt_claims(r.dpop.value_or(""))->find("iat")->as_i64().value();
}

// The seconds from before a run's replies were scripted (their Date headers are dated then) to
// after its last answer. Proofs are judged against that span, not against the clock when the log
// is read: on a busy machine the span can be many seconds long.
struct Span {
  std::int64_t from = unix_now();
  std::int64_t to = from;
  void end() { to = unix_now(); }
};

// Whether `iat` dates a proof made within `made` by our clock corrected by `offset`, an offset
// learnt from a Date header stamped within `learnt`: the answer may have come that much later, so
// the offset learnt may fall short of the header's by up to the span's length.
bool dated(std::int64_t iat, const Span& made, std::int64_t offset, const Span& learnt) {
  constexpr std::int64_t kSlack = 2;  // whole seconds on both sides
  return iat >= made.from + offset - (learnt.to - learnt.from) - kSlack &&
         iat <= made.to + offset + kSlack;
}

// A refusal from a server whose clock is `ahead` seconds ahead of ours, naming `error` in its
// JSON body or its DPoP challenge, and handing out `nonce` when given.
std::string refusal(int status, std::int64_t ahead, std::string error, bool in_header,
                    std::optional<std::string> nonce = std::nullopt) {
  std::string out = "{\"status\":" + std::to_string(status) + ",\"headers\":[[\"Date\",\"" +
                    http_date(unix_now() + ahead) + "\"]";
  if (in_header) out += R"(,["WWW-Authenticate","DPoP error=\")" + error + R"(\""])";
  if (nonce) out += R"(,["DPoP-Nonce",")" + *nonce + R"("])";
  out += "],\"body\":";
  json::write_string(out, in_header ? "" : "{\"error\":\"" + error + "\"}");
  return out + "}";
}

// A proof refused by a server whose Date is far from ours goes out once more dated by that
// server's clock, which the origin keeps; a refusal for another reason, or from a server that
// agrees with our clock, is returned as it is.
TEST_F(DpopRequest, AProofRefusedForItsTimeIsSentOnceMoreByTheServersClock) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>()> replies;  // made when the case runs
    std::vector<std::int64_t> offsets;                  // of each attempt's iat from now
  };
  using Replies = std::vector<std::string>;
  const Case cases[] = {
      {"body",
       [&] {
         return Replies{refusal(400, 600, "invalid_dpop_proof", false), reply(200, std::nullopt)};
       },
       {0, 600}},
      {"header",
       [&] {
         return Replies{refusal(401, 600, "invalid_dpop_proof", true), reply(200, std::nullopt)};
       },
       {0, 600}},
      {"within-a-day",
       [&] {
         return Replies{refusal(401, -(86400 - 60), "invalid_dpop_proof", true),
                        reply(200, std::nullopt)};
       },
       {0, -(86400 - 60)}},
      {"once",
       [&] {
         return Replies{refusal(400, 600, "invalid_dpop_proof", false),
                        refusal(400, 1200, "invalid_dpop_proof", false)};
       },
       {0, 600}},
      {"agrees", [&] { return Replies{refusal(400, 0, "invalid_dpop_proof", false)}; }, {0}},
      {"other-error", [&] { return Replies{refusal(401, 600, "invalid_token", true)}; }, {0}},
  };
  for (const Case& c : cases) {
    auto account = testing::test_account(*server_);
    const std::string path = "/scripted/clock/" + c.name;
    Span first;
    script_replies(path, c.replies());
    ASSERT_TRUE(post(*account, server_->origin() + path)) << c.name;
    first.end();
    auto log = server_->log_of(path);
    ASSERT_EQ(log.size(), c.offsets.size()) << c.name;
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_TRUE(dated(proof_iat(log[i]), first, c.offsets[i], first)) << c.name << i;
    }
    // The next request to the origin is dated by what was learnt, at once.
    server_->script(path, "[" + reply(200, std::nullopt) + "]");
    server_->clear_log();
    Span second;
    ASSERT_TRUE(post(*account, server_->origin() + path));
    second.end();
    auto next = server_->log_of(path);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_TRUE(dated(proof_iat(next[0]), second, c.offsets.back(), first)) << c.name;
  }
}

// A refusal that asks for a new nonce from a server whose clock is elsewhere gets one resend that
// carries both the nonce and a proof dated by that server's clock; whatever answers the resend
// ends the call, its nonce kept for the next request.
TEST_F(DpopRequest, OneResendCarriesTheNonceAndTheServersClock) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>()> replies;  // made when the case runs
    int status;                                         // of the answer returned
    std::int64_t learnt;  // the offset of the resend's iat, and of the next request's
    std::optional<std::string> next_nonce;
  };
  using Replies = std::vector<std::string>;
  const Case cases[] = {
      {"then-ok",
       [] {
         return Replies{refusal(400, 600, "use_dpop_nonce", false, "n-1"),
                        reply(200, std::nullopt)};
       },
       200, 600, "n-1"},
      {"then-refused-again",
       [] {
         return Replies{refusal(400, 600, "use_dpop_nonce", false, "n-1"),
                        refusal(400, 1200, "invalid_dpop_proof", false, "n-2"),
                        reply(200, std::nullopt)};
       },
       400, 600, "n-2"},
      {"proof-refused-with-a-nonce",
       [] {
         return Replies{refusal(401, -600, "invalid_dpop_proof", true, "n-1"),
                        refusal(401, -600, "use_dpop_nonce", true, "n-2"),
                        reply(200, std::nullopt)};
       },
       401, -600, "n-2"},
      // Only asked for a nonce by a server more than a day away: its clock is not followed, and
      // the nonce may still be enough.
      {"nonce-only-beyond-a-day",
       [] {
         return Replies{refusal(400, 86400 + 120, "use_dpop_nonce", false, "n-1"),
                        reply(200, std::nullopt)};
       },
       200, 0, "n-1"},
  };
  for (const Case& c : cases) {
    auto account = testing::test_account(*server_);
    const std::string path = "/scripted/both/" + c.name;
    Span first;
    script_replies(path, c.replies());
    auto response = post(*account, server_->origin() + path);
    first.end();
    ASSERT_TRUE(response) << c.name << ": " << response.error().text();
    EXPECT_EQ(response->status, c.status) << c.name;
    auto log = server_->log_of(path);
    ASSERT_EQ(log.size(), 2u) << c.name;
    EXPECT_EQ(log[0].dpop_nonce, std::nullopt) << c.name;
    EXPECT_TRUE(dated(proof_iat(log[0]), first, 0, first)) << c.name;
    EXPECT_EQ(log[1].dpop_nonce, "n-1") << c.name;
    EXPECT_TRUE(dated(proof_iat(log[1]), first, c.learnt, first)) << c.name;

    server_->script(path, "[" + reply(200, std::nullopt) + "]");
    server_->clear_log();
    Span second;
    ASSERT_TRUE(post(*account, server_->origin() + path));
    second.end();
    auto next = server_->log_of(path);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].dpop_nonce, c.next_nonce) << c.name;
    EXPECT_TRUE(dated(proof_iat(next[0]), second, c.learnt, first)) << c.name;
  }
  // A server more than a day away that refuses the resend's proof is reported; nothing more is
  // sent.
  auto account = testing::test_account(*server_);
  const std::string path = "/scripted/both/far";
  server_->script(path, "[" + refusal(400, 86400 + 120, "use_dpop_nonce", false, "n-1") + "," +
                            refusal(400, 86400 + 120, "invalid_dpop_proof", false) + "," +
                            reply(200, std::nullopt) + "]");
  server_->clear_log();
  auto far = post(*account, server_->origin() + path);
  ASSERT_FALSE(far);
  EXPECT_TRUE(far.error().text().starts_with("This computer's clock is more than a day off"))
      << far.error().text();
  EXPECT_EQ(server_->log_of(path).size(), 2u);
}

// A server that is more than a day away is reported: nothing is sent again, and the origin's
// proofs stay dated by this computer's clock. Dates that are no date change nothing.
TEST_F(DpopRequest, AServerClockADayAwayIsReportedNeverFollowed) {
  struct Case {
    std::string date;
    bool reported;  // else the refusal is returned as it is
  };
  const Case cases[] = {
      {http_date(unix_now() + 86400 + 120), true},
      {http_date(unix_now() - 86400 - 120), true},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true},
      {"Mon, 01 Jan 1600 00:00:00 GMT", true},
      {"Mon, 01 Jan 2300 00:00:00 GMT", true},
      {"Fri, 31 Dec 9999 23:59:59 GMT", true},
      {"Fri, 31 Dec 99999 23:59:59 GMT", true},
      {"Fri, 31 Dec 999999999999 23:59:59 GMT", false},
      {"tomorrow", false},
  };
  for (const Case& c : cases) {
    auto account = testing::test_account(*server_);
    const std::string path = "/scripted/far-clock";
    std::string refusal = R"({"status":400,"headers":[["Date",)";
    json::write_string(refusal, c.date);
    refusal += R"(]],"body":"{\"error\":\"invalid_dpop_proof\"}"})";
    server_->script(path, "[" + refusal + "," + reply(200, std::nullopt) + "]");
    server_->clear_log();
    auto r = post(*account, server_->origin() + path);
    EXPECT_EQ(server_->log_of(path).size(), 1u) << c.date;
    if (c.reported) {
      ASSERT_FALSE(r) << c.date;
      EXPECT_EQ(r.error(), UpdaterError::other("This computer's clock is more than a day off from "
                                               "the clock of the server at " +
                                               server_->origin() +
                                               ". Correct the date and time, then try again."))
          << c.date;
    } else {
      ASSERT_TRUE(r) << c.date;
      EXPECT_EQ(r->status, 400) << c.date;
    }
    Span resend;
    ASSERT_TRUE(post(*account, server_->origin() + path));
    resend.end();
    auto log = server_->log_of(path);
    ASSERT_EQ(log.size(), 2u) << c.date;
    EXPECT_TRUE(dated(proof_iat(log[1]), resend, 0, resend)) << c.date;
  }
}

// The Date is judged against the whole exchange, so a slow answer never reads as a clock apart.
TEST(ServerClock, ReadAgainstTheExchange) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::chrono::system_clock::time_point t0{seconds(1'800'000'000)};
  struct Case {
    std::string name;
    std::optional<std::string> date;  // none: no Date header
    milliseconds span;                // from sending to the answer
    seconds assumed;
    std::optional<ServerClock> read;
  };
  const Case cases[] = {
      {"same-second", http_date(1'800'000'000), milliseconds(300), seconds(0), ServerClock{}},
      {"stamped-late-in-a-slow-exchange", http_date(1'800'000'040), milliseconds(40'000),
       seconds(0), ServerClock{seconds(21), true}},
      {"ahead", http_date(1'800'000'600), milliseconds(100), seconds(0),
       ServerClock{seconds(600), false}},
      {"as-assumed", http_date(1'800'000'600), milliseconds(100), seconds(600),
       ServerClock{seconds(600), true}},
      {"behind", http_date(1'799'999'000), milliseconds(0), seconds(0),
       ServerClock{seconds(-1000), false}},
      {"edge-of-tolerance", http_date(1'800'000'002), milliseconds(1000), seconds(0),
       ServerClock{seconds(2), true}},
      {"past-tolerance", http_date(1'800'000'003), milliseconds(1000), seconds(0),
       ServerClock{seconds(3), false}},
      {"far-future", "Fri, 31 Dec 99999 23:59:59 GMT", milliseconds(5), seconds(0),
       ServerClock{seconds(3093527980799 - 1'800'000'000), false}},
      {"epoch", "Thu, 01 Jan 1970 00:00:00 GMT", milliseconds(5), seconds(0),
       ServerClock{seconds(-1'800'000'000), false}},
      {"unreadable", "soon", milliseconds(5), seconds(0), std::nullopt},
      {"absent", std::nullopt, milliseconds(5), seconds(0), std::nullopt},
  };
  for (const Case& c : cases) {
    net::HttpResponse response;
    response.status = 400;
    if (c.date) response.headers.add("Date", *c.date);
    auto read = read_server_clock(response, t0, t0 + c.span, c.assumed);
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.name;
    if (!read) continue;
    EXPECT_EQ(read->offset, c.read->offset) << c.name;
    EXPECT_EQ(read->agrees, c.read->agrees) << c.name;
  }
  // A clock that stepped back while waiting, and times at the ends of the clock's range.
  net::HttpResponse response;
  response.headers.add("Date", "Fri, 31 Dec 99999 23:59:59 GMT");
  EXPECT_TRUE(read_server_clock(response, t0, t0 - seconds(30), seconds(0)));
  EXPECT_TRUE(read_server_clock(response, std::chrono::system_clock::time_point::min(),
                                std::chrono::system_clock::time_point::max(), seconds(0)));
}

// A nonce is kept up to 1 KiB; a longer one is a line on the error stream, is never sent, and
// leaves its answer as it is.
TEST_F(DpopRequest, AnOversizedNonceIsIgnored) {
  auto account = testing::test_account(*server_);
  (void)account->device_key();  // its diagnostic line is not the one under test
  const std::string path = "/scripted/nonce/sizes";
  server_->script(path, "[" + reply(200, std::string(kMaxDpopNonceBytes, 'n')) + "," +
                            reply(401, std::string(kMaxDpopNonceBytes + 1, 'x')) + "," +
                            reply(200, std::nullopt) + "]");
  ASSERT_TRUE(post(*account, server_->origin() + path));
  ::testing::internal::CaptureStderr();
  auto r = post(*account, server_->origin() + path);
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "The server at " + server_->origin() + " sent a DPoP nonce of 1025 bytes; it is ignored.\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 401);
  server_->clear_log();
  ASSERT_TRUE(post(*account, server_->origin() + path));
  auto log = server_->log_of(path);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].dpop_nonce, std::string(kMaxDpopNonceBytes, 'n'));
}

TEST_F(DpopRequest, OriginsKeepTheirOwnNonces) {
  auto account = testing::test_account(*server_);
  server_->script("/scripted/origins/a", "[" + reply(200, "for-localhost") + "]");
  ASSERT_TRUE(post(*account, server_->origin() + "/scripted/origins/a"));
  // The same server by address is another origin.
  std::string by_address = server_->origin();
  by_address.replace(by_address.find("localhost"), 9, "127.0.0.1");
  server_->clear_log();
  ASSERT_TRUE(post(*account, by_address + "/scripted/origins/a"));
  auto log = server_->log_of("/scripted/origins/a");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].dpop_nonce, std::nullopt);
}

TEST_F(DpopRequest, NoAnswerNamesTheOriginOnly) {
  auto account = testing::test_account(*server_);
  auto r = post(*account, "https://127.0.0.1:1/secret/path?code=42");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), UpdaterError::Kind::Other);
  EXPECT_TRUE(r.error().text().starts_with("Could not reach https://127.0.0.1:1: "))
      << r.error().text();
  EXPECT_EQ(r.error().text().find("secret"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("code=42"), std::string::npos) << r.error().text();
}

TEST_F(DpopRequest, AuthorizedRequestsBindTheProofToTheToken) {
  auto account = testing::test_account(*server_);
  const std::string path = "/scripted/api/mods/latest";
  server_->script(path, "[" + reply(200, std::nullopt) + "]");
  auto url = net::Url::parse(server_->origin() + path).value();
  auto body = json::parse(R"({"mods":["a"]})").value();
  auto r = send_authorized(*account, "POST", url, "token-1", body);
  ASSERT_TRUE(r) << r.error().text();
  auto log = server_->log_of(path);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].authorization, "DPoP token-1");
  EXPECT_EQ(log[0].dpop_ath, base64url_encode(sha256(as_bytes("token-1"))));
}

}  // namespace
}  // namespace bv::account
