/*
 * Tests the browser sign-in hand-off against a Shell built with a manual clock and fake web views.
 * Its current connection is id 7, loading, at a loopback site. The fixture's opener records each
 * URL it is asked to open and can be made to fail, and its raise callback counts how often the
 * main window is shown. Each test intercepts an authorize request, then feeds callback links and
 * checks the connection, the opened URLs, the navigations and stderr.
 */
#include "shell/browser_handoff.h"

#include <gtest/gtest.h>

#include "config/build_config.h"
#include "shell/shell.h"
#include "shell/shell_testutil.h"

namespace bv::shell {
namespace {

using namespace std::chrono_literals;

const std::string kAuthorize = std::string("https://") + build::kSignInHost +
                               "/realms/brivano-vesk/protocol/openid-connect/auth";
const std::string kSiteCallback =
    "http%3A%2F%2F127.0.0.1%3A4000%2Fapi%2Fauth%2Fcallback%2Fkeycloak";

struct Fixture {
  Fixture()
      : clock(std::make_shared<runtime::ManualClock>()),
        shell({"http://localhost:3000", false, Environment::production},
              ConnectionChecker{std::make_shared<const net::HttpClient>()}, clock, views) {
    Connection c;
    c.url = "http://127.0.0.1:4000/";
    c.id = 7;
    c.phase = ConnectionPhase::loading;
    c.website_opened = true;
    bv::MutexLock lock(shell.connection_mutex);
    shell.current_connection() = c;
    opener = [this](const std::string& url) -> Result<void> {
      opened.push_back(url);
      if (open_error) return fail(*open_error, ErrorCode::other);
      return {};
    };
    raise = [this]() -> Result<void> {
      ++raised;
      return {};
    };
  }
  // The defaults match the fixture's connection id and the shell's production environment, so a
  // bare call is a request of the current connection.
  bool intercept(const std::string& url, std::uint64_t id = 7,
                 Environment environment = Environment::production) {
    auto parsed = net::Url::parse(url);
    EXPECT_TRUE(parsed) << url;
    return intercept_browser_login(shell, id, environment, *parsed, opener);
  }
  void callback(const std::string& url) {
    auto parsed = net::Url::parse(url);
    ASSERT_TRUE(parsed) << url;
    return_from_browser_login(shell, *parsed, raise);
  }
  Connection connection() {
    bv::MutexLock lock(shell.connection_mutex);
    return *shell.current_connection();
  }
  std::vector<std::string> navigations() const { return views.navigations(); }

  // Declared before shell, which receives views and clock in its constructor; members are built in
  // declaration order, so both exist first.
  FakeWebViews views;
  std::shared_ptr<runtime::ManualClock> clock;
  Shell shell;
  OpenInBrowser opener;
  std::function<Result<void>()> raise;
  std::vector<std::string> opened;
  std::optional<std::string> open_error;
  int raised = 0;
};

// An authorize request with state st-1. Its redirect defaults to the site's percent-encoded
// callback, and tests can replace or extend it.
std::string request(const std::string& redirect = kSiteCallback) {
  return kAuthorize +
         "?client_id=web&response_type=code&response_mode=fragment&redirect_uri=" + redirect +
         "&scope=openid+profile&state=st-1&code_challenge=abc&code_challenge_method=S256";
}

TEST(BrowserHandoff, RoundTripForwardsTheAnswerOnceToTheWebsiteCallbackPage) {
  Fixture f;
  ASSERT_TRUE(f.intercept(request()));
  ASSERT_EQ(f.opened.size(), 1u);
  // The other parameters keep their order, while redirect_uri and response_mode are removed from
  // their places. They are appended at the end with the program's own callback address and
  // response_mode=query.
  EXPECT_EQ(f.opened[0],
            kAuthorize +
                "?client_id=web&response_type=code&scope=openid+profile&state=st-1"
                "&code_challenge=abc&code_challenge_method=S256"
                "&redirect_uri=brivano-vesk%3A%2F%2Fauth%2Fcallback&response_mode=query");
  Connection c = f.connection();
  EXPECT_EQ(c.phase, ConnectionPhase::ready);
  ASSERT_TRUE(c.pending_login);
  EXPECT_EQ(c.pending_login->state, "st-1");

  // 899 s is one second short of the age limit, which a later test reaches at 900 s.
  f.clock->advance(899s);
  testing::internal::CaptureStderr();
  f.callback("brivano-vesk://auth/callback?state=st-1&code=c0de&session_state=x&other=y");
  f.callback("brivano-vesk://auth/callback?state=st-1&code=c0de");  // used up: silent
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The forwarded query starts with desktop=1, then carries code, state and session_state. The
  // unknown other=y is dropped.
  EXPECT_EQ(f.navigations(),
            std::vector<std::string>{"website-7 http://127.0.0.1:4000/api/auth/callback/keycloak"
                                     "?desktop=1&code=c0de&state=st-1&session_state=x"});
  EXPECT_EQ(f.raised, 1);
  EXPECT_FALSE(f.connection().pending_login);
}

TEST(BrowserHandoff, BadAnswersAreReportedWithoutTheUrlAndKeepTheHandoff) {
  Fixture f;
  ASSERT_TRUE(f.intercept(request()));
  testing::internal::CaptureStderr();
  // A wrong state, an error next to a code, and an empty iss each produce the same fixed text,
  // which never quotes the code.
  f.callback("brivano-vesk://auth/callback?state=wrong&code=s3cret");
  f.callback("brivano-vesk://auth/callback?state=st-1&code=s3cret&error=x");
  f.callback("brivano-vesk://auth/callback?state=st-1&code=s3cret&iss=");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = std::string(kInvalidLoginCallbackText) + "\n";
  EXPECT_EQ(err, line + line + line);
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  EXPECT_TRUE(f.navigations().empty());
  EXPECT_TRUE(f.connection().pending_login);
  // An error answer with the right state is valid. It is forwarded with its description and ends
  // the hand-off.
  f.callback("brivano-vesk://auth/callback?error=access_denied&state=st-1&error_description=no");
  EXPECT_EQ(f.navigations(),
            std::vector<std::string>{"website-7 http://127.0.0.1:4000/api/auth/callback/keycloak"
                                     "?desktop=1&state=st-1&error=access_denied"
                                     "&error_description=no"});
}

TEST(BrowserHandoff, AnswerAfterTheAgeLimitIsRefused) {
  Fixture f;
  ASSERT_TRUE(f.intercept(request()));
  // At exactly 900 s the answer is refused, so the age limit does not include its end point.
  f.clock->advance(900s);
  testing::internal::CaptureStderr();
  f.callback("brivano-vesk://auth/callback?state=st-1&code=c");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kInvalidLoginCallbackText) + "\n");
  EXPECT_TRUE(f.navigations().empty());
}

TEST(BrowserHandoff, RefusedRequestsAndAFailedBrowserLeaveNoHandoff) {
  struct Case {
    std::string url;
    std::optional<std::string> open_error;
    std::string message;
  };
  const std::string invalid(kInvalidLoginRequestText);
  // The cases are a foreign redirect host, a redirect with an extra query, a repeated
  // response_type, and a browser failure whose message quotes the state and is replaced by the
  // fixed text.
  for (const auto& c : std::vector<Case>{
           {request("https%3A%2F%2Fevil.example%2Fapi%2Fauth%2Fcallback%2Fkeycloak"), {}, invalid},
           {request(kSiteCallback + "%3Fx%3D1"), {}, invalid},
           {request() + "&response_type=code", {}, invalid},
           {request(), "no browser at https://...state=st-1", std::string(kBrowserOpenFailedText)},
       }) {
    Fixture f;
    f.open_error = c.open_error;
    ASSERT_TRUE(f.intercept(request()));  // an earlier hand-off that the failure must drop
    f.open_error = c.open_error;
    EXPECT_TRUE(f.intercept(c.url));
    Connection conn = f.connection();
    EXPECT_FALSE(conn.pending_login) << c.url;
    EXPECT_EQ(conn.phase, ConnectionPhase::unavailable) << c.url;
    EXPECT_EQ(conn.message, c.message) << c.url;
  }
}

TEST(BrowserHandoff, OnlyTheSignInRequestOfTheCurrentConnectionIsTaken) {
  Fixture f;
  // Another realm, another port, another environment's realm: not intercepted.
  EXPECT_FALSE(f.intercept(request(), 7, Environment::staging));
  EXPECT_FALSE(f.intercept("https://example.com/realms/brivano-vesk/protocol/openid-connect/auth"));
  // A request of an older website web view is refused and forgotten.
  EXPECT_TRUE(f.intercept(request(), 6));
  EXPECT_TRUE(f.opened.empty());
  Connection c = f.connection();
  // The phase stays loading, showing that the stale request changed nothing.
  EXPECT_EQ(c.phase, ConnectionPhase::loading);
  EXPECT_FALSE(c.pending_login);
}

TEST(BrowserHandoff, AFailedReturnMarksTheConnectionUnavailable) {
  Fixture f;
  ASSERT_TRUE(f.intercept(request()));
  f.views.fail_next("navigate", "the view is closing");
  f.callback("brivano-vesk://auth/callback?state=st-1&code=c");
  Connection c = f.connection();
  EXPECT_EQ(c.phase, ConnectionPhase::unavailable);
  // The navigation failure's own text follows kReturnFailedPrefix in the connection's message.
  EXPECT_EQ(c.message, "Could not return from browser login: the view is closing");
  EXPECT_FALSE(c.pending_login);
}

}  // namespace
}  // namespace bv::shell
