// Start-up against the real desktop keyring (the GUI test command provides one): the old
// credential names are removed, the current one is left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include "account/account.h"
#include "platform/credentials.h"

namespace bv::account {
namespace {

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
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(account) << account.error().text;

  for (const std::string& target : legacy) {
    EXPECT_EQ(platform::read_credential(target).value(), std::nullopt) << target;
  }
  EXPECT_EQ(platform::read_credential(current).value(), "{\"refreshToken\":\"r\"}");

  // A second start finds nothing to delete and still says nothing.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Account::create(app_id));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(platform::delete_credential(current));
}

}  // namespace
}  // namespace bv::account
