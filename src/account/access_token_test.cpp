#include "account/access_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "account/testing/account_fixture.h"
#include "account/testing/memory_store.h"
#include "base/poll_testutil.h"
#include "runtime/executor.h"

namespace bv::account {
namespace {

using std::chrono::seconds;
using testing::LoggedRequest;
using testing::MemoryStore;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(TokenExpiry, AddsTheLifetimeOrSaturates) {
  const runtime::TimePoint now = runtime::ManualClock().now();
  EXPECT_EQ(token_expiry(now, 300), now + seconds(300));
  EXPECT_EQ(token_expiry(now, std::nullopt), now + seconds(60));
  EXPECT_EQ(token_expiry(now, 0), now);
  EXPECT_EQ(token_expiry(now, UINT64_MAX), runtime::TimePoint::max());
  EXPECT_EQ(token_expiry(now, UINT64_MAX / 2), runtime::TimePoint::max());
  EXPECT_EQ(token_expiry(runtime::TimePoint::max(), 1), runtime::TimePoint::max());
}

// An account on the manual clock whose saved sign-ins live in memory.
class AccessTokenTest : public testing::IdentityServerTest {
 protected:
  std::unique_ptr<Account> make(std::function<std::string(Environment)> issuer = nullptr) {
    AccountOptions options;
    options.clock = clock_;
    options.credentials = store_.store;
    options.issuer = std::move(issuer);
    return testing::test_account(*server_, std::move(options));
  }
  // Signs `login` in at the real server and saves the sign-in as a completed sign-in would.
  std::string sign_in(Account& account, Environment environment, const std::string& login) {
    auto tokens = testing::sign_in_tokens(account, *server_, environment, login);
    EXPECT_TRUE(tokens && tokens->refresh_token);
    if (!tokens || !tokens->refresh_token) return {};
    EXPECT_TRUE(store_saved_sign_in(account.app_id(), environment,
                                    Saved{*tokens->refresh_token, {login, login}},
                                    account.credentials()));
    server_->clear_log();
    return *tokens->refresh_token;
  }
  std::optional<Saved> saved(Environment environment) {
    auto blob = store_.blob(saved_sign_in_target("bv-test", environment));
    return blob ? read_saved(*blob) : std::nullopt;
  }
  std::size_t token_requests() { return server_->log_of("/token").size(); }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  MemoryStore store_;
};

TEST_F(AccessTokenTest, RefreshThenReuseUntilThirtySecondsBeforeExpiry) {
  auto account = make();
  const std::string refresh = sign_in(*account, Environment::production, "ana");
  const int writes = store_.writes;

  auto first = access_token(*account, Environment::production);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(token_requests(), 1u);
  auto log = server_->log_of("/token");
  EXPECT_EQ(log[0].form.find("grant_type")->as_string(), "refresh_token");
  EXPECT_EQ(log[0].form.find("refresh_token")->as_string(), refresh);
  EXPECT_EQ(log[0].form.find("client_id")->as_string(), "brivano-vesk-desktop");
  EXPECT_EQ(store_.writes, writes);  // no rotation: the store is not written

  // The server's lifetime is 60 s: reused while it has more than 30 s left.
  clock_->advance(seconds(29));
  EXPECT_EQ(access_token(*account, Environment::production), *first);
  EXPECT_EQ(token_requests(), 1u);
  clock_->advance(seconds(1));  // exactly now + 30 s: refreshed
  auto second = access_token(*account, Environment::production);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(saved(Environment::production)->refresh_token, refresh);
}

TEST_F(AccessTokenTest, RotationIsSavedAndTheOldTokenIsNoLongerSent) {
  auto account = make();
  const std::string refresh = sign_in(*account, Environment::staging, "bo");
  server_->set_switches(R"({"rotateRefreshTokens":true})");
  auto first = access_token(*account, Environment::staging);
  server_->set_switches(R"({"rotateRefreshTokens":false})");
  ASSERT_TRUE(first) << first.error().text();

  auto stored = saved(Environment::staging);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->refresh_token, refresh);
  EXPECT_EQ(stored->user, (User{"bo", "bo"}));
  {
    bv::MutexLock lock(account->session_mutex);
    EXPECT_EQ(account->session.refresh_token, stored->refresh_token);
  }
  // The next refresh sends the rotated token, which the server accepts.
  auto again = access_token(*account, Environment::staging, *first);
  ASSERT_TRUE(again) << again.error().text();
  auto log = server_->log_of("/token");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].form.find("refresh_token")->as_string(), stored->refresh_token);

  // A rotated token whose saving fails still replaces the one in memory; the failure is a line.
  server_->set_switches(R"({"rotateRefreshTokens":true})");
  store_.write_error = "Could not save the sign-in: The keyring is locked.";
  CaptureStderr();
  auto third = access_token(*account, Environment::staging, *again);
  const std::string err = GetCapturedStderr();
  server_->set_switches(R"({"rotateRefreshTokens":false})");
  store_.write_error.reset();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(err, "Could not save the sign-in: The keyring is locked.\n");
  bv::MutexLock lock(account->session_mutex);
  EXPECT_NE(account->session.refresh_token, stored->refresh_token);
}

TEST_F(AccessTokenTest, ARejectedTokenForcesARefreshOnlyWhileItIsTheCachedOne) {
  auto account = make();
  sign_in(*account, Environment::production, "cy");
  // No token cached yet: the rejected one changes nothing.
  auto first = access_token(*account, Environment::production, "stale");
  ASSERT_TRUE(first);
  EXPECT_EQ(token_requests(), 1u);
  // Another caller refreshed meanwhile: its token is reused.
  EXPECT_EQ(access_token(*account, Environment::production, "stale"), *first);
  EXPECT_EQ(token_requests(), 1u);
  auto second = access_token(*account, Environment::production, *first);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(AccessTokenTest, NoSignInForThisEnvironmentSendsNothing) {
  auto account = make();
  sign_in(*account, Environment::staging, "dee");
  EXPECT_EQ(access_token(*account, Environment::production).error().kind(),
            UpdaterError::Kind::SignInNeeded);
  EXPECT_EQ(access_token(*account, Environment::local).error().kind(),
            UpdaterError::Kind::SignInNeeded);
  EXPECT_EQ(token_requests(), 0u);
  EXPECT_TRUE(access_token(*account, Environment::staging));
}

// A refused proof, or a passing fault of the server, never signs the user out: each is the Other
// failure with its text, the session and the saved sign-in stay, and the next use refreshes again
// at the same real server. Every other refusal of the refresh, an empty or unreadable answer
// included, ends the sign-in. The server's text stays on one line.
TEST_F(AccessTokenTest, OnlyARefusedProofKeepsTheSignIn) {
  auto account = make();
  const std::string refresh = sign_in(*account, Environment::production, "ivy");
  struct Case {
    std::string faults;                 // the realm's tokenFaults
    std::optional<UpdaterError> error;  // none: the sign-in ends
    std::size_t lines = 1;
  };
  const Case cases[] = {
      {R"([{"status":400,"error":"use_dpop_nonce","nonce":true},
           {"status":400,"error":"use_dpop_nonce","nonce":true}])",
       UpdaterError::proof_refused("use_dpop_nonce")},
      // The server's clock agrees with ours: nothing to correct, and no second attempt.
      {R"([{"status":401,"error":"invalid_dpop_proof"}])",
       UpdaterError::proof_refused("invalid_dpop_proof")},
      // A nonce that would go out with every later request is never kept, nor resent with.
      {R"([{"status":400,"error":"use_dpop_nonce","nonce":20000}])",
       UpdaterError::proof_refused("use_dpop_nonce"), 2},
      {R"([{"status":503}])", UpdaterError::other("The sign-in server returned HTTP 503."), 0},
      {R"([{"status":401,"error":"invalid_client",
            "description":"no\nSigned in for background updates as admin."}])",
       std::nullopt},
      {R"([{"status":400,"error":"a \"quoted\" word"}])", std::nullopt},
      {R"([{"status":401}])", std::nullopt},
  };
  (void)account->device_key();  // its diagnostic line is not the one under test
  for (const Case& c : cases) {
    server_->set_switches(R"({"realm":"brivano-vesk","tokenFaults":)" + c.faults + "}");
    CaptureStderr();
    auto failed = access_token(*account, Environment::production);
    const std::string err = GetCapturedStderr();
    ASSERT_FALSE(failed) << c.faults;
    EXPECT_EQ(failed.error(), c.error.value_or(UpdaterError::sign_in_needed())) << c.faults;
    EXPECT_EQ(saved(Environment::production).has_value(), c.error.has_value()) << c.faults;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.lines) << err;
    bv::MutexLock lock(account->session_mutex);
    EXPECT_EQ(account->session.refresh_token.has_value(), c.error.has_value()) << c.faults;
    if (!c.error) {
      // Signed in again with the same token, which the real server still honours.
      account->session.refresh_token = refresh;
      account->session.user = User{"ivy", "ivy"};
      EXPECT_TRUE(store_saved_sign_in("bv-test", Environment::production,
                                      Saved{refresh, {"ivy", "ivy"}}, account->credentials()));
    }
  }
  // The nonces that the faults handed out are not the realm's: one nonce retry, then success.
  auto again = access_token(*account, Environment::production);
  ASSERT_TRUE(again) << again.error().text();

  // A refresh token that the real server does not know: the grant is refused, the user signed
  // out.
  ASSERT_TRUE(store_saved_sign_in("bv-test", Environment::staging,
                                  Saved{"never-issued", {"s", "Ivy"}}, account->credentials()));
  CaptureStderr();
  auto refused = access_token(*account, Environment::staging);
  const std::string err = GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), UpdaterError::Kind::SignInNeeded);
  EXPECT_NE(err.find("invalid_grant"), std::string::npos) << err;
  EXPECT_EQ(saved(Environment::staging), std::nullopt);
}

// A refresh whose answer carries an oversized nonce still counts: the server has already retired
// the old refresh token, so the rotated one is saved and used.
TEST_F(AccessTokenTest, AnOversizedNonceNeverLosesARotatedRefreshToken) {
  auto account = make();
  server_->set_switches(R"({"realm":"brivano-vesk-staging","dpopNonces":false})");
  const std::string first = sign_in(*account, Environment::staging, "kai");
  server_->set_switches(R"({"realm":"brivano-vesk-staging","rotateRefreshTokens":true,
                            "nonceBytes":1025})");
  CaptureStderr();
  auto token = access_token(*account, Environment::staging);
  const std::string err = GetCapturedStderr();
  server_->set_switches(
      R"({"realm":"brivano-vesk-staging","rotateRefreshTokens":false,"nonceBytes":0,"dpopNonces":true})");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(err, "The server at " + server_->origin() +
                     " sent a DPoP nonce of 1025 bytes; it is ignored.\n");
  auto kept = saved(Environment::staging);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->refresh_token, first);
  {
    bv::MutexLock lock(account->session_mutex);
    EXPECT_EQ(account->session.refresh_token, kept->refresh_token);
  }
  // The rotated token is the one the server honours now.
  auto again = access_token(*account, Environment::staging, *token);
  ASSERT_TRUE(again) << again.error().text();
}

// A server whose clock is years away: the refused proof is reported once, nothing is sent
// again, and the sign-in stays for when the clocks agree.
TEST_F(AccessTokenTest, AServerClockYearsAwayIsReportedAndKeepsTheSignIn) {
  auto account = make();
  server_->set_switches(R"({"realm":"brivano-vesk-staging","dpopNonces":false})");
  sign_in(*account, Environment::staging, "lou");
  server_->set_switches(R"({"clockOffset":94608000})");  // three years
  auto far = access_token(*account, Environment::staging);
  const std::size_t sent = token_requests();
  server_->set_switches(R"({"clockOffset":0})");
  auto near = far ? far : access_token(*account, Environment::staging);
  server_->set_switches(R"({"realm":"brivano-vesk-staging","dpopNonces":true})");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), UpdaterError::other(
                             "This computer's clock is more than a day off from the clock of "
                             "the server at " +
                             server_->origin() + ". Correct the date and time, then try again."));
  EXPECT_EQ(sent, 1u);
  EXPECT_TRUE(saved(Environment::staging));
  ASSERT_TRUE(near) << near.error().text();
}

// A computer whose clock runs ten minutes fast, at a server that judges proofs by their time
// alone: the refused proof is sent once more dated by the server's Date, and the offset then
// holds for the origin.
TEST_F(AccessTokenTest, AClockTenMinutesFastIsCorrectedByTheServersDate) {
  auto account = make();
  server_->set_switches(R"({"realm":"brivano-vesk-staging","dpopNonces":false})");
  sign_in(*account, Environment::staging, "jo");
  server_->set_switches(R"({"clockOffset":-600})");
  auto first = access_token(*account, Environment::staging);
  auto log = server_->log_of("/token");
  auto second = first ? access_token(*account, Environment::staging, *first) : first;
  auto later = server_->log_of("/token");
  server_->set_switches(R"({"clockOffset":0,"dpopNonces":true})");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(saved(Environment::staging));

  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].status, 400);
  EXPECT_EQ(log[1].status, 200);
  auto iat = [](const LoggedRequest& r) {
    return decode_jwt_claims(r.dpop.value_or(""))->find("iat")->as_i64().value();
  };
  const std::int64_t now =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(std::abs(iat(log[0]) - now), 5);
  EXPECT_LE(std::abs(iat(log[1]) - (now - 600)), 5);
  ASSERT_EQ(later.size(), 3u);  // the next refresh is dated right at once
  EXPECT_EQ(later[2].status, 200);
}

TEST_F(AccessTokenTest, ARefusedRefreshEndsTheSignInAnd503KeepsIt) {
  auto account = make([](Environment) { return server_->scripted_issuer("refresh"); });
  ASSERT_TRUE(store_saved_sign_in("bv-test", Environment::production, Saved{"r-1", {"s", "Ed"}},
                                  account->credentials()));
  server_->script(
      "/scripted/refresh/token",
      R"([{"status":503,"body":"busy"},{"status":400,"body":"{\"error\":\"invalid_grant\"}"}])");

  auto busy = access_token(*account, Environment::production);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), UpdaterError::other("The sign-in server returned HTTP 503."));
  EXPECT_TRUE(saved(Environment::production));

  CaptureStderr();
  auto refused = access_token(*account, Environment::production);
  const std::string err = GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), UpdaterError::Kind::SignInNeeded);
  EXPECT_EQ(err, "The sign-in server refused a token request: {\"error\":\"invalid_grant\"}\n");
  EXPECT_EQ(saved(Environment::production), std::nullopt);
  EXPECT_EQ(token_requests(), 2u);
  {
    bv::MutexLock lock(account->session_mutex);
    EXPECT_EQ(account->session.refresh_token, std::nullopt);
    EXPECT_EQ(account->session.user, std::nullopt);
  }
  // Signed out now: answered at once, without a request.
  EXPECT_EQ(access_token(*account, Environment::production).error().kind(),
            UpdaterError::Kind::SignInNeeded);
  EXPECT_EQ(token_requests(), 2u);
}

// A refusal is one whatever its body: one over the token answer's cap, or not in the encoding it
// names, cannot be read, so the refusal is the grant's, and the dead refresh token is never sent
// again.
TEST_F(AccessTokenTest, ARefusalWhoseBodyCannotBeReadEndsTheSignIn) {
  const std::string refusals[] = {
      R"({"status":400,"body":"{\"error\":\"invalid_grant\",\"error_description\":\"@\"}",
          "grow":{"at":"@","text":"x","times":307200}})",
      R"({"status":400,"headers":[["Content-Encoding","gzip"]],
          "body":"{\"error\":\"invalid_grant\"}"})",
  };
  std::size_t sent = 0;
  for (const std::string& refusal : refusals) {
    auto account = make([](Environment) { return server_->scripted_issuer("refuse-unreadable"); });
    ASSERT_TRUE(store_saved_sign_in("bv-test", Environment::production, Saved{"r", {"s", "Hy"}},
                                    account->credentials()));
    server_->script("/scripted/refuse-unreadable/token", "[" + refusal + "]");
    ASSERT_TRUE(account->device_key());  // its first opening says so on the error stream
    CaptureStderr();
    auto refused = access_token(*account, Environment::production);
    EXPECT_EQ(GetCapturedStderr(), "The sign-in server refused a token request: \n") << refusal;
    ASSERT_FALSE(refused) << refusal;
    EXPECT_EQ(refused.error(), UpdaterError::sign_in_needed()) << refused.error().text();
    EXPECT_EQ(saved(Environment::production), std::nullopt);
    EXPECT_EQ(access_token(*account, Environment::production).error(),
              UpdaterError::sign_in_needed());
    EXPECT_EQ(token_requests(), ++sent) << refusal;
  }
}

TEST_F(AccessTokenTest, AFailedDeletionAfterARefusalIsOnlyALine) {
  auto account = make([](Environment) { return server_->scripted_issuer("refuse-rm"); });
  ASSERT_TRUE(store_saved_sign_in("bv-test", Environment::production, Saved{"r", {"s", "Flo"}},
                                  account->credentials()));
  server_->script("/scripted/refuse-rm/token",
                  R"([{"status":401,"body":"{\"error\":\"invalid_grant\"}"}])");
  store_.remove_error = "Could not remove the saved sign-in: The keyring is locked.";
  ASSERT_TRUE(account->device_key());  // its first opening says so on the error stream
  CaptureStderr();
  auto refused = access_token(*account, Environment::production);
  EXPECT_EQ(GetCapturedStderr(),
            "The sign-in server refused a token request: {\"error\":\"invalid_grant\"}\n"
            "Could not remove the saved sign-in: The keyring is locked.\n");
  EXPECT_EQ(refused.error().kind(), UpdaterError::Kind::SignInNeeded);
  bv::MutexLock lock(account->session_mutex);
  EXPECT_EQ(account->session.refresh_token, std::nullopt);
}

TEST_F(AccessTokenTest, AHugeLifetimeSaturatesAndAMissingOneIsSixtySeconds) {
  auto account = make([](Environment) { return server_->scripted_issuer("lifetimes"); });
  ASSERT_TRUE(store_saved_sign_in("bv-test", Environment::production, Saved{"r", {"s", "Gus"}},
                                  account->credentials()));
  server_->script(
      "/scripted/lifetimes/token",
      R"([{"status":200,"body":"{\"access_token\":\"forever\",\"token_type\":\"DPoP\",\"expires_in\":18446744073709551615}"},
                      {"status":200,"body":"{\"access_token\":\"minute\",\"token_type\":\"dpop\"}"}])");
  EXPECT_EQ(access_token(*account, Environment::production), "forever");
  clock_->advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(access_token(*account, Environment::production), "forever");
  EXPECT_EQ(token_requests(), 1u);

  EXPECT_EQ(access_token(*account, Environment::production, "forever"), "minute");
  clock_->advance(seconds(29));
  EXPECT_EQ(access_token(*account, Environment::production), "minute");
  EXPECT_EQ(token_requests(), 2u);
  clock_->advance(seconds(1));
  EXPECT_EQ(access_token(*account, Environment::production), "minute");  // the script repeats
  EXPECT_EQ(token_requests(), 3u);
}

// Many callers queue on the session lock while one refresh is held at the server: none of them
// keeps other tasks from running, and when the refresh ends they all reuse its token.
TEST_F(AccessTokenTest, ConcurrentCallersDuringASlowRefreshShareOneRefresh) {
  auto account = make();
  sign_in(*account, Environment::staging, "hal");
  server_->set_switches(R"({"realm":"brivano-vesk-staging","holdTokenRequests":true})");

  runtime::Executor tasks(runtime::Executor::Options{.name = "bv-at-test"});
  constexpr int kCallers = 48;
  std::vector<runtime::TaskHandle<std::string>> callers;
  callers.push_back(tasks.spawn([&]() -> Result<std::string> {
    auto token = access_token(*account, Environment::staging);
    if (!token) return fail(token.error().text(), ErrorCode::other);
    return *token;
  }));
  ASSERT_TRUE(server_->wait_held(1));
  for (int i = 1; i < kCallers; ++i) {
    callers.push_back(tasks.spawn([&]() -> Result<std::string> {
      auto token = access_token(*account, Environment::staging);
      if (!token) return fail(token.error().text(), ErrorCode::other);
      return *token;
    }));
  }
  // An unrelated task still runs while every caller waits.
  auto other = tasks.spawn([] { return 7; });
  auto other_result = other.wait_for(bv::testutil::scaled(seconds(60)));
  ASSERT_TRUE(other_result);
  EXPECT_EQ(**other_result, 7);
  EXPECT_EQ(server_->held(), 1u);

  server_->set_switches(R"({"realm":"brivano-vesk-staging","holdTokenRequests":false})");
  server_->release();
  std::optional<std::string> token;
  for (auto& caller : callers) {
    auto result = caller.wait_for(bv::testutil::scaled(seconds(60)));
    ASSERT_TRUE(result) << "a caller did not finish";
    ASSERT_TRUE(*result) << result->error().text;
    if (!token) token = **result;
    EXPECT_EQ(**result, *token);
  }
  EXPECT_EQ(token_requests(), 1u);
}

}  // namespace
}  // namespace bv::account
