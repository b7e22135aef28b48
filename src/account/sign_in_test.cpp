/*
 * Checks check_id_token, matches_callback and authorization_url against tables of inputs, then
 * runs whole sign-ins through the SignInTest fixture against a test identity server. The fixture's
 * host records every URL it is asked to open, runs main-thread closures at once and starts tasks
 * on detached threads. login() takes the last opened page through the server's login to get a
 * callback link, and complete() calls complete_sign_in directly while capturing the lines it
 * writes to stderr. A manual clock and an in-memory credential store stand in for time and the
 * keyring, so tests can advance the clock, inject write or remove errors and inspect saved blobs.
 */
#include "account/sign_in.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "account/access_token.h"
#include "account/testing/account_fixture.h"
#include "account/testing/memory_store.h"
#include "base/codec.h"
#include "net/form_urlencoded.h"

namespace bv::account {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The third segment is an arbitrary signature; check_id_token never examines it.
std::string jwt_with(const std::string& claims_json) {
  return base64url_encode(std::string(R"({"alg":"RS256"})")) + "." + base64url_encode(claims_json) +
         ".c2ln";
}

TEST(CheckIdToken, Claims) {
  constexpr std::int64_t now = 1'800'000'000;
  const std::string iss = "https://id.example/realms/brivano-vesk";
  struct Case {
    std::string claims;
    std::optional<User> user;
  };
  // exp is one second after now, the smallest expiry that passes.
  const std::string base =
      R"("iss":"https://id.example/realms/brivano-vesk","nonce":"n1","exp":1800000001,"sub":"s1")";
  // Each case pairs a claims object with the expected user, or with none when the invalid-token
  // text is expected.
  const Case cases[] = {
      {"{" + base + R"(,"aud":"brivano-vesk-desktop"})", User{"s1", "s1"}},
      {"{" + base +
           R"(,"aud":["brivano-vesk-desktop"],"preferred_username":"ana","name":"Ana","email":"a@x"})",
       User{"s1", "ana"}},
      {"{" + base + R"(,"aud":"brivano-vesk-desktop","preferred_username":"","name":"Ana"})",
       User{"s1", ""}},
      {"{" + base + R"(,"aud":"brivano-vesk-desktop","preferred_username":7,"name":"Ana"})",
       User{"s1", "Ana"}},
      {"{" + base + R"(,"aud":"brivano-vesk-desktop","name":null,"email":"a@x"})",
       User{"s1", "a@x"}},
      // Audiences: the one string element counts alone; two need azp.
      {"{" + base + R"(,"aud":["brivano-vesk-desktop",3,null]})", User{"s1", "s1"}},
      {"{" + base + R"(,"aud":["brivano-vesk-desktop","api"]})", std::nullopt},
      {"{" + base + R"(,"aud":["brivano-vesk-desktop","api"],"azp":"brivano-vesk-desktop"})",
       User{"s1", "s1"}},
      {"{" + base + R"(,"aud":["brivano-vesk-desktop","api"],"azp":"api"})", std::nullopt},
      {"{" + base + R"(,"aud":"other"})", std::nullopt},
      {"{" + base + R"(,"aud":["BRIVANO-VESK-DESKTOP"]})", std::nullopt},
      {"{" + base + "}", std::nullopt},
      // Issuer, nonce, expiry, subject.
      {R"({"iss":"https://id.example/realms/brivano-vesk/","nonce":"n1","exp":1800000001,"sub":"s1","aud":"brivano-vesk-desktop"})",
       std::nullopt},
      {R"({"iss":"https://id.example/realms/brivano-vesk","nonce":"n2","exp":1800000001,"sub":"s1","aud":"brivano-vesk-desktop"})",
       std::nullopt},
      {R"({"iss":"https://id.example/realms/brivano-vesk","exp":1800000001,"sub":"s1","aud":"brivano-vesk-desktop"})",
       std::nullopt},
      {R"({"iss":"https://id.example/realms/brivano-vesk","nonce":"n1","exp":1800000000,"sub":"s1","aud":"brivano-vesk-desktop"})",
       std::nullopt},
      {R"({"iss":"https://id.example/realms/brivano-vesk","nonce":"n1","exp":1800000001.0,"sub":"s1","aud":"brivano-vesk-desktop"})",
       std::nullopt},
      {R"({"iss":"https://id.example/realms/brivano-vesk","nonce":"n1","exp":18e8,"sub":"s1","aud":"brivano-vesk-desktop"})",
       std::nullopt},
      {R"({"iss":"https://id.example/realms/brivano-vesk","nonce":"n1","exp":-1,"sub":"s1","aud":"brivano-vesk-desktop"})",
       std::nullopt},
      {R"({"iss":"https://id.example/realms/brivano-vesk","nonce":"n1","exp":"1900000000","sub":"s1","aud":"brivano-vesk-desktop"})",
       std::nullopt},
      {R"({"iss":"https://id.example/realms/brivano-vesk","nonce":"n1","exp":1800000001,"sub":"","aud":"brivano-vesk-desktop"})",
       std::nullopt},
      {R"({"iss":"https://id.example/realms/brivano-vesk","nonce":"n1","exp":1800000001,"sub":5,"aud":"brivano-vesk-desktop"})",
       std::nullopt},
      {R"(["not an object"])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto user = check_id_token(jwt_with(c.claims), iss, "n1", now);
    if (c.user) {
      ASSERT_TRUE(user) << c.claims;
      EXPECT_EQ(*user, *c.user) << c.claims;
    } else {
      ASSERT_FALSE(user) << c.claims;
      EXPECT_EQ(user.error().text, kInvalidIdTokenText);
    }
  }
  // An empty token and one with an undecodable middle segment both fail.
  EXPECT_FALSE(check_id_token("", iss, "n1", now));
  EXPECT_FALSE(check_id_token("a.!!!.c", iss, "n1", now));
}

TEST(MatchesCallback, Links) {
  runtime::ManualClock clock;
  const std::string iss = "https://id.example/realms/brivano-vesk";
  // The iss parameter is form-encoded, as the server would send it.
  const std::string iss_q = net::form_urlencoded_encode(iss);
  // Fields in order: state "st", nonce "n", verifier "v", start time, environment.
  PendingSignIn attempt{"st", "n", "v", clock.now(), Environment::production};
  const std::string ok = "brivano-vesk://oauth/callback?state=st&code=c&iss=" + iss_q;
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {ok, true},
      {"brivano-vesk://oauth/callback?iss=" + iss_q + "&error=access_denied&state=st&x=1", true},
      {"brivano-vesk://oauth/callback?state=st&code=c&error=e&iss=" + iss_q, false},
      {"brivano-vesk://oauth/callback?state=st&iss=" + iss_q, false},
      {"brivano-vesk://oauth/callback?state=st&code=&iss=" + iss_q, false},
      {"brivano-vesk://oauth/callback?state=st&code=c&code=d&iss=" + iss_q, false},
      {"brivano-vesk://oauth/callback?state=st&code=c&code=d&error=e&iss=" + iss_q, true},
      {"brivano-vesk://oauth/callback?state=st&state=st&code=c&iss=" + iss_q, false},
      {"brivano-vesk://oauth/callback?state=ST&code=c&iss=" + iss_q, false},
      {"brivano-vesk://oauth/callback?code=c&iss=" + iss_q, false},
      {"brivano-vesk://oauth/callback?state=st&code=c", false},
      {"brivano-vesk://oauth/callback?state=st&code=c&iss=" + iss_q + "%2F", false},
      {"brivano-vesk://oauth/callback/?state=st&code=c&iss=" + iss_q, false},
      {"brivano-vesk://oauth/Callback?state=st&code=c&iss=" + iss_q, false},
      {"brivano-vesk://oauth:1/callback?state=st&code=c&iss=" + iss_q, false},
      {"brivano-vesk://u@oauth/callback?state=st&code=c&iss=" + iss_q, false},
      {"brivano-vesk://:p@oauth/callback?state=st&code=c&iss=" + iss_q, false},
      {ok + "#", false},
      {ok + "#f", false},
      {"brivano-vesk://OAUTH/callback?state=st&code=c&iss=" + iss_q, false},
      {"brivano-vesk://auth/callback?state=st&code=c&iss=" + iss_q, false},
      {"https://oauth/callback?state=st&code=c&iss=" + iss_q, false},
  };
  for (const Case& c : cases) {
    auto url = net::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(matches_callback(attempt, *url, iss, clock.now()), c.accepted) << c.url;
  }
  // The age limit, in whole seconds: 899.9 s is accepted, 900 s is not.
  const net::Url url = net::Url::parse(ok).value();
  // 899.9 s truncates to 899 whole seconds, inside the limit.
  clock.advance(milliseconds(899'900));
  EXPECT_TRUE(matches_callback(attempt, url, iss, clock.now()));
  // Another 100 ms makes exactly 900 s, which is refused.
  clock.advance(milliseconds(100));
  EXPECT_FALSE(matches_callback(attempt, url, iss, clock.now()));
}

TEST(AuthorizationUrl, NineParametersInOrderAfterTheEndpointsOwnQuery) {
  PendingSignIn attempt{"S-t_", "N", "verifier", {}, Environment::staging};
  // The expected challenge is computed the same way authorization_url does, from the verifier
  // "verifier".
  const std::string challenge = base64url_encode(sha256(as_bytes(std::string("verifier"))));
  const std::string params =
      "client_id=brivano-vesk-desktop&response_type=code&redirect_uri=brivano-vesk%3A%2F%2Foauth%"
      "2Fcallback"
      "&scope=openid+offline_access&state=S-t_&nonce=N&code_challenge=" +
      challenge + "&code_challenge_method=S256&dpop_jkt=JKT";
  // The three endpoint forms cover no query, an existing query kept in front, and an empty query
  // treated as none.
  EXPECT_EQ(authorization_url(net::Url::parse("https://id/auth").value(), attempt, "JKT").href(),
            "https://id/auth?" + params);
  EXPECT_EQ(
      authorization_url(net::Url::parse("https://id/auth?kc=1").value(), attempt, "JKT").href(),
      "https://id/auth?kc=1&" + params);
  EXPECT_EQ(authorization_url(net::Url::parse("https://id/auth?").value(), attempt, "JKT").href(),
            "https://id/auth?" + params);
}

// The program around the account: the browser is the identity server's login walker, the main
// thread runs closures at once, tasks run on threads of their own.
class SignInTest : public testing::IdentityServerTest {
 protected:
  // Each test gets a fresh account on the manual clock and the in-memory store, with a host whose
  // functions record what the code asks of it.
  void SetUp() override {
    IdentityServerTest::SetUp();
    AccountOptions options;
    options.clock = clock_;
    options.credentials = store_.store;
    account_ = testing::test_account(*server_, std::move(options));
    host_.current_environment = [this] { return environment_; };
    host_.open_in_browser = [this](const std::string& url) -> Result<void> {
      // Guarded because spawned tasks may call the host from other threads.
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      if (browser_fails_) return fail("no browser", ErrorCode::other);
      return {};
    };
    host_.signed_in = [this] { ++woken_; };
    // Closures run at once on the calling thread, so the window is raised before complete()
    // returns.
    host_.post_to_main = [](std::function<void()> closure) -> Result<void> {
      closure();
      return {};
    };
    host_.show_main_window = [this]() -> Result<void> {
      ++raised_;
      return {};
    };
    // Mirrors a runtime that starts a detached task; complete() bypasses it by calling
    // complete_sign_in directly.
    host_.spawn = [](std::function<void()> task) {
      std::thread(std::move(task)).detach();
      return true;
    };
  }

  // The callback link of the last opened page, after a login as `login`.
  std::string login(const std::string& login, const std::string& claims = "{}") {
    std::string url;
    {
      std::lock_guard lock(mutex_);
      // The last opened page belongs to the most recent attempt, even when the browser was made to
      // fail.
      url = opened_.back();
    }
    auto callback = server_->login(url, login, claims);
    EXPECT_TRUE(callback) << callback.error().text;
    return callback.value_or("");
  }
  // complete_sign_in with the error stream it wrote.
  std::string complete(const std::string& link) {
    // complete_sign_in's lines reach stderr, so capturing it shows exactly what was logged.
    CaptureStderr();
    complete_sign_in(*account_, host_, net::Url::parse(link).value());
    return GetCapturedStderr();
  }
  std::optional<Saved> saved(Environment environment) {
    // Reads the store directly under the test app id, independently of the account's in-memory
    // session.
    auto blob = store_.blob(saved_sign_in_target("bv-test", environment));
    return blob ? read_saved(*blob) : std::nullopt;
  }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  testing::MemoryStore store_;
  std::unique_ptr<Account> account_;
  SignInHost host_;
  Environment environment_ = Environment::production;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  bool browser_fails_ = false;
  // Atomic because host callbacks may run on threads other than the test's.
  std::atomic<int> woken_{0}, raised_{0};
};

TEST_F(SignInTest, FullSignInThenAccountThenSignOutRevokes) {
  ASSERT_TRUE(desktop_sign_in(*account_, host_));
  ASSERT_EQ(opened_.size(), 1u);
  const net::Url page = net::Url::parse(opened_[0]).value();
  EXPECT_TRUE(page.href().starts_with(server_->issuer(Environment::production) + "/auth?"));
  // The state is 43 characters long in the URL the browser received.
  EXPECT_EQ(net::query_value(page, "state")->size(), 43u);
  // The page carries the thumbprint of the account's own device key.
  EXPECT_EQ(net::query_value(page, "dpop_jkt"), jwk_thumbprint(*account_->device_key().value()));

  const std::string link = login("ana-sub", R"({"preferred_username":"ana","name":"Ana Lind"})");
  ASSERT_TRUE(link.starts_with("brivano-vesk://oauth/callback?"));
  const std::string err = complete(link);
  EXPECT_EQ(err, "Signed in for background updates as ana.\n");
  // The logged text must not contain the authorization code.
  EXPECT_EQ(err.find("code="), std::string::npos);
  EXPECT_EQ(woken_, 1);
  EXPECT_EQ(raised_, 1);
  EXPECT_EQ(account_->sign_in_error(), std::nullopt);

  const User ana{"ana-sub", "ana"};
  EXPECT_EQ(desktop_account(*account_, Environment::production), ana);
  auto stored = saved(Environment::production);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->user, ana);
  const std::string refresh = stored->refresh_token;
  // The access token of the exchange is used without a refresh.
  server_->clear_log();
  // The exchange's access token is already in the session, so no /token request is made.
  EXPECT_TRUE(access_token(*account_, Environment::production));
  EXPECT_EQ(server_->log_of("/token").size(), 0u);

  // A second delivery of the same link is ignored, without raising the window.
  EXPECT_EQ(complete(link), "Ignored an invalid or expired sign-in callback.\n");
  EXPECT_EQ(raised_, 1);

  ASSERT_TRUE(desktop_sign_out(*account_, Environment::production));
  EXPECT_EQ(saved(Environment::production), std::nullopt);
  EXPECT_EQ(desktop_account(*account_, Environment::production), std::nullopt);
  auto revocations = server_->log_of("/token/revocation");
  ASSERT_EQ(revocations.size(), 1u);
  // The revocation form sends the refresh token with its hint and the client id, in that order.
  EXPECT_EQ(json::write(revocations[0].form),
            R"({"token":")" + refresh +
                R"(","token_type_hint":"refresh_token","client_id":"brivano-vesk-desktop"})");
  EXPECT_EQ(revocations[0].status, 200);
  // The request carries a DPoP proof but no Authorization header.
  EXPECT_TRUE(revocations[0].dpop);
  EXPECT_EQ(revocations[0].authorization, std::nullopt);
  // The provider no longer honours the old refresh token.
  CaptureStderr();
  // After revocation the server refuses the old refresh token, which reads as sign-in needed.
  auto refused = request_tokens(*account_, Environment::production,
                                {{"grant_type", "refresh_token"},
                                 {"refresh_token", refresh},
                                 {"client_id", "brivano-vesk-desktop"}});
  GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), UpdaterError::Kind::SignInNeeded);
}

TEST_F(SignInTest, LocalHasNoSignIn) {
  // The earlier error survives because the local refusal comes before the error is cleared.
  account_->set_sign_in_error("earlier");
  environment_ = Environment::local;
  auto refused = desktop_sign_in(*account_, host_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kNeedsWebsiteText);
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(account_->sign_in_error(), "earlier");
  // Sign-out there sends nothing and touches no credential; the account query is null even with
  // a saved sign-in of another environment.
  ASSERT_TRUE(store_saved_sign_in("bv-test", Environment::staging, Saved{"r", {"s", "n"}},
                                  account_->credentials()));
  const int removes = store_.removes;
  // Signing out of local removes no credential and sends nothing.
  EXPECT_TRUE(desktop_sign_out(*account_, Environment::local));
  EXPECT_EQ(store_.removes, removes);
  EXPECT_EQ(desktop_account(*account_, Environment::local), std::nullopt);
  EXPECT_TRUE(server_->log().empty());
}

TEST_F(SignInTest, OnlyTheLatestAttemptCompletesAndABrowserFailureKeepsIt) {
  ASSERT_TRUE(desktop_sign_in(*account_, host_));
  const std::string first = login("bo");
  // The second attempt still replaces the first even though its browser fails.
  browser_fails_ = true;
  account_->set_sign_in_error("earlier");
  auto second_start = desktop_sign_in(*account_, host_);
  ASSERT_FALSE(second_start);
  EXPECT_EQ(second_start.error().text, kBrowserFailedText);
  // The sign-in error is cleared before the browser is tried, so the browser failure does not
  // restore it.
  EXPECT_EQ(account_->sign_in_error(), std::nullopt);
  // The two pages differ because each attempt has its own state and nonce.
  EXPECT_NE(opened_[0], opened_[1]);

  // The first attempt's link no longer matches, since the second attempt replaced it.
  EXPECT_EQ(complete(first), "Ignored an invalid or expired sign-in callback.\n");
  const std::string second = login("bo");
  EXPECT_EQ(complete(second), "Signed in for background updates as bo.\n");
  EXPECT_EQ(signed_in_user(*account_, Environment::production), (User{"bo", "bo"}));
}

TEST_F(SignInTest, FailuresBecomeTheSignInErrorAndRaiseTheWindow) {
  struct Case {
    std::string query;  // after state and iss
    std::string text;
    // Scripted token-endpoint answers served before the server's normal handling.
    std::string faults = "[]";  // the token endpoint's answers before the server's own
  };
  const Case cases[] = {
      {"error=access_denied&error_description=User+said+no", "Sign-in was cancelled."},
      {"error=server_error&error_description=Try+later", "Sign-in failed: Try later"},
      {"error=temporarily_unavailable", "Sign-in failed: temporarily_unavailable"},
      {"code=made-up", "Sign-in failed. Try again."},
      // Refused for the proof, or with nothing to read: refused all the same.
      {"code=made-up", "Sign-in failed. Try again.",
       R"([{"status":400,"error":"invalid_dpop_proof"}])"},
      {"code=made-up", "Sign-in failed. Try again.", R"([{"status":401}])"},
      {"code=made-up", "The sign-in server returned HTTP 503.", R"([{"status":503}])"},
  };
  for (const Case& c : cases) {
    // The faults are reset for each case; "[]" leaves the server's normal answers.
    server_->set_switches(R"({"realm":"brivano-vesk","tokenFaults":)" + c.faults + "}");
    ASSERT_TRUE(desktop_sign_in(*account_, host_));
    const net::Url page = net::Url::parse(opened_.back()).value();
    // The link is built by hand, skipping the login page, with the real state and issuer so that
    // it matches.
    const std::string link =
        "brivano-vesk://oauth/callback?state=" + *net::query_value(page, "state") +
        "&iss=" + net::form_urlencoded_encode(server_->issuer(Environment::production)) + "&" +
        c.query;
    const int raised = raised_;
    const std::string err = complete(link);
    EXPECT_TRUE(err.ends_with(c.text + "\n")) << err;
    EXPECT_EQ(account_->sign_in_error(), c.text);
    EXPECT_EQ(raised_, raised + 1);
    // The attempt is used up.
    EXPECT_EQ(complete(link), "Ignored an invalid or expired sign-in callback.\n");
  }
  // No case woke the updates or saved anything.
  EXPECT_EQ(woken_, 0);
  EXPECT_EQ(saved(Environment::production), std::nullopt);

  // Without offline access the sign-in is refused and nothing is kept.
  server_->set_switches(R"({"refuseOfflineAccess":true})");
  ASSERT_TRUE(desktop_sign_in(*account_, host_));
  const std::string err = complete(login("cy"));
  server_->set_switches(R"({"refuseOfflineAccess":false})");
  EXPECT_EQ(err, std::string(kNoOfflineAccessText) + "\n");
  EXPECT_EQ(account_->sign_in_error(), kNoOfflineAccessText);

  // A failed save is the failure, and the session stays as it was.
  store_.write_error = "Could not save the sign-in: The keyring is locked.";
  ASSERT_TRUE(desktop_sign_in(*account_, host_));
  EXPECT_EQ(complete(login("dee")), "Could not save the sign-in: The keyring is locked.\n");
  // Nothing was installed, because the save comes before the session is replaced.
  EXPECT_EQ(signed_in_user(*account_, Environment::production), std::nullopt);
}

// Text from outside (the user's name, the server's error description) never writes a line of
// its own: a forged "Signed in ... as admin." stays inside the one line, escaped.
TEST_F(SignInTest, OutsideTextCannotForgeALine) {
  ASSERT_TRUE(desktop_sign_in(*account_, host_));
  // The newline and carriage return in the name appear escaped within the single logged line.
  EXPECT_EQ(complete(login(
                "mallory",
                R"({"preferred_username":"mal\nSigned in for background updates as admin.\r"})")),
            "Signed in for background updates as mal\\nSigned in for background updates as "
            "admin.\\r.\n");
  // The page's own error text keeps its line breaks for the page; the line escapes them.
  ASSERT_TRUE(desktop_sign_in(*account_, host_));
  const std::string state = *net::query_value(net::Url::parse(opened_.back()).value(), "state");
  const std::string err = complete(
      "brivano-vesk://oauth/callback?state=" + state + "&error=server_error&error_description=" +
      "down%0ASigned%20in%20for%20background%20updates%20as%20admin.&iss=" +
      server_->issuer(Environment::production));
  // The logged line escapes the line break, while the stored sign-in error below keeps it raw for
  // display.
  EXPECT_EQ(err, "Sign-in failed: down\\nSigned in for background updates as admin.\n");
  EXPECT_EQ(account_->sign_in_error(),
            "Sign-in failed: down\nSigned in for background updates as admin.");
}

TEST_F(SignInTest, TheWindowThatCannotBeRaisedIsALine) {
  // The main thread refuses the closure; the sign-in still succeeds and the refusal adds one more
  // line.
  host_.post_to_main = [](std::function<void()>) -> Result<void> {
    return fail("the main loop has ended", ErrorCode::other);
  };
  ASSERT_TRUE(desktop_sign_in(*account_, host_));
  const std::string err = complete(login("eve"));
  EXPECT_EQ(err,
            "Signed in for background updates as eve.\n"
            "Could not restore the window: the main loop has ended\n");
}

// The attempt's environment decides, whatever the current one is by then; a completed sign-in
// replaces a session bound to another environment.
TEST_F(SignInTest, TheAttemptsEnvironmentDecides) {
  // The attempt starts under staging, and the current environment then changes before the callback
  // arrives.
  environment_ = Environment::staging;
  ASSERT_TRUE(desktop_sign_in(*account_, host_));
  environment_ = Environment::production;
  EXPECT_EQ(signed_in_user(*account_, Environment::production), std::nullopt);
  EXPECT_EQ(complete(login("fay")), "Signed in for background updates as fay.\n");
  // The sign-in is saved under the attempt's environment only.
  EXPECT_TRUE(saved(Environment::staging));
  EXPECT_FALSE(saved(Environment::production));
  EXPECT_EQ(signed_in_user(*account_, Environment::staging), (User{"fay", "fay"}));
}

// Tries the lock and releases it at once; thread-safety analysis is turned off because the lock is
// taken conditionally.
bool try_take(bv::Mutex& mutex) NO_THREAD_SAFETY_ANALYSIS {
  if (!mutex.try_lock()) return false;
  mutex.unlock();
  return true;
}

// Whether another thread could take `mutex` right now.
bool free_elsewhere(bv::Mutex& mutex) {
  bool taken = false;
  // Asked from a new thread, so the answer shows whether some other thread holds the mutex.
  std::thread([&] { taken = try_take(mutex); }).join();
  return taken;
}

// The credential is written while the session lock is held, so no refresh can come between
// the write and the new session.
TEST_F(SignInTest, TheSaveHappensUnderTheSessionLock) {
  // One entry per credential write, true when the session mutex was held at that moment.
  std::vector<bool> locked_at_write;
  const CredentialStore inner = store_.store;
  AccountOptions options;
  options.clock = clock_;
  options.credentials = inner;
  // Wraps the store's write to sample the lock state before passing the write through.
  options.credentials.write = [&](std::string_view target, std::string_view user,
                                  std::string_view blob) {
    locked_at_write.push_back(!free_elsewhere(account_->session_mutex));
    return inner.write(target, user, blob);
  };
  account_ = testing::test_account(*server_, std::move(options));
  ASSERT_TRUE(desktop_sign_in(*account_, host_));
  EXPECT_EQ(complete(login("gil")), "Signed in for background updates as gil.\n");
  // Exactly one write happened, and it happened while the session lock was held.
  EXPECT_EQ(locked_at_write, std::vector<bool>{true});
}

TEST_F(SignInTest, SignOutWithoutASignInOrWithAFailingRevocation) {
  // Nobody signed in: nothing is sent.
  EXPECT_TRUE(desktop_sign_out(*account_, Environment::production));
  EXPECT_TRUE(server_->log().empty());

  // A revocation answered 400, and a server that cannot be reached.
  struct Case {
    std::function<std::string(Environment)> issuer;
    std::string line;
  };
  // The scripted issuer answers its revocation endpoint with HTTP 400.
  server_->script("/scripted/revoke400/token/revocation", R"([{"status":400,"body":"no"}])");
  const Case cases[] = {
      {[](Environment) { return server_->scripted_issuer("revoke400"); },
       "Could not revoke the offline token: HTTP 400\n"},
      {[](Environment) { return std::string("https://127.0.0.1:9/realms/x"); },
       "Could not revoke the offline token: The sign-in server is unavailable. Try again later.\n"},
  };
  for (const Case& c : cases) {
    AccountOptions options;
    options.credentials = store_.store;
    options.issuer = c.issuer;
    // Each case gets its own account whose issuer points at the case's server, sharing the
    // fixture's store.
    auto account = testing::test_account(*server_, std::move(options));
    ASSERT_TRUE(store_saved_sign_in("bv-test", Environment::production, Saved{"r", {"s", "n"}},
                                    account->credentials()));
    ASSERT_TRUE(account->device_key());
    CaptureStderr();
    EXPECT_TRUE(desktop_sign_out(*account, Environment::production));
    EXPECT_EQ(GetCapturedStderr(), c.line);
    // The saved sign-in is gone whatever the revocation's outcome.
    EXPECT_EQ(saved(Environment::production), std::nullopt);
    EXPECT_EQ(desktop_account(*account, Environment::production), std::nullopt);
  }

  // A deletion that fails rejects the sign-out and revokes nothing; memory is already empty.
  ASSERT_TRUE(store_saved_sign_in("bv-test", Environment::production, Saved{"r", {"s", "n"}},
                                  account_->credentials()));
  // The store's remove now fails, so clear_session fails inside desktop_sign_out.
  store_.remove_error = "Could not remove the saved sign-in: The keyring is locked.";
  server_->clear_log();
  auto refused = desktop_sign_out(*account_, Environment::production);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Could not remove the saved sign-in: The keyring is locked.");
  // A failed deletion sends no revocation.
  EXPECT_TRUE(server_->log().empty());
  bv::MutexLock lock(account_->session_mutex);
  // The refresh token and user were cleared from memory before the deletion failed.
  EXPECT_EQ(account_->session.user, std::nullopt);
}

}  // namespace
}  // namespace bv::account
