// Start-up against the real desktop keyring (the GUI test command provides one): the old
// credential names are removed, the current one is left alone.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "account/access_token.h"
#include "account/account.h"
#include "account/saved_sign_in.h"
#include "account/testing/account_fixture.h"
#include "base/poll_testutil.h"
#include "platform/credentials.h"

namespace bv::account {
namespace {

// gnome-keyring makes its login collection a moment after the test command unlocked it; on a busy
// machine the first test may come earlier. Wait for the default collection (bounded) first.
class KeyringReady : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto give_up =
        std::chrono::steady_clock::now() + bv::testutil::scaled(std::chrono::seconds(60));
    while (std::chrono::steady_clock::now() < give_up) {
      GError* error = nullptr;
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
      SecretCollection* collection =
          service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                     SECRET_COLLECTION_NONE, nullptr, nullptr)
                  : nullptr;
      const bool ready = collection && !secret_collection_get_locked(collection);
      if (collection) g_object_unref(collection);
      if (service) g_object_unref(service);
      if (error) g_error_free(error);
      if (ready) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};
[[maybe_unused]] auto* const kKeyringReady = ::testing::AddGlobalTestEnvironment(new KeyringReady);

TEST(AccountKeyring, StartUpRemovesOnlyTheOldNames) {
  const std::string app_id = "bv-account-test-" + std::to_string(::getpid());
  const std::string current = app_id + "/brivano-vesk";
  const auto legacy = legacy_credential_targets(app_id);
  for (const std::string& target : legacy) {
    ASSERT_TRUE(platform::write_credential(target, "old", "{}"));
  }
  ASSERT_TRUE(platform::write_credential(current, "Ana", "{\"refreshToken\":\"r\"}"));

  ::testing::internal::CaptureStderr();
  auto account = Account::create(app_id);
  ASSERT_TRUE(account) << account.error().text;
  account->reset();  // its pool ends once the removal has run
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  for (const std::string& target : legacy) {
    EXPECT_EQ(platform::read_credential(target).value(), std::nullopt) << target;
  }
  EXPECT_EQ(platform::read_credential(current).value(), "{\"refreshToken\":\"r\"}");

  // A second start finds nothing to delete and still says nothing.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Account::create(app_id));  // destroyed at once, after its removal
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(platform::delete_credential(current));
}

TEST(AccountKeyring, SavedSignInSurvivesANewSessionAndClearingRemovesIt) {
  const std::string app_id = "bv-saved-test-" + std::to_string(::getpid());
  const Saved saved{"refresh-1", {"sub-1", "Ana"}};
  ASSERT_TRUE(store_saved_sign_in(app_id, Environment::production, saved));
  EXPECT_EQ(platform::read_credential(app_id + "/brivano-vesk").value(), saved_json(saved));

  Session session;
  load_saved_sign_in(app_id, session, Environment::production);
  EXPECT_EQ(session.user, saved.user);
  EXPECT_EQ(session.refresh_token, "refresh-1");

  // A rotated token replaces the one credential.
  const Saved rotated{"refresh-2", saved.user};
  ASSERT_TRUE(store_saved_sign_in(app_id, Environment::production, rotated));
  Session fresh;
  load_saved_sign_in(app_id, fresh, Environment::production);
  EXPECT_EQ(fresh.refresh_token, "refresh-2");

  ASSERT_TRUE(clear_session(app_id, fresh, Environment::production));
  EXPECT_EQ(platform::read_credential(app_id + "/brivano-vesk").value(), std::nullopt);
  EXPECT_TRUE(clear_session(app_id, fresh, Environment::production));
}

// A refresh that rotates the refresh token leaves the new one in the keyring; one that does not
// rotate leaves the saved sign-in as it was.
TEST(AccountKeyring, RotatedRefreshTokenIsSaved) {
  testing::IdentityServer server;
  ASSERT_TRUE(server.ok());
  auto account = testing::test_account(server);
  const std::string target = account->app_id() + "/brivano-vesk";
  auto tokens = testing::sign_in_tokens(*account, server, Environment::production, "kim");
  ASSERT_TRUE(tokens && tokens->refresh_token);
  const Saved first{*tokens->refresh_token, {"kim", "Kim"}};
  ASSERT_TRUE(store_saved_sign_in(account->app_id(), Environment::production, first));

  auto plain = access_token(*account, Environment::production);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(platform::read_credential(target).value(), saved_json(first));

  server.set_switches(R"({"rotateRefreshTokens":true})");
  ASSERT_TRUE(access_token(*account, Environment::production, *plain));
  auto stored = platform::read_credential(target).value();
  ASSERT_TRUE(stored);
  auto rotated = read_saved(*stored);
  ASSERT_TRUE(rotated);
  EXPECT_NE(rotated->refresh_token, first.refresh_token);
  EXPECT_EQ(rotated->user, first.user);
  EXPECT_TRUE(platform::delete_credential(target));
}

}  // namespace
}  // namespace bv::account
