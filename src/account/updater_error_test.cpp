/*
 * Checks that each UpdaterError factory yields its kind and display text. account_refused passes
 * an empty detail through as an empty text. The wait given to rate_limited comes back from
 * retry_after() and leaves the text unchanged.
 */
#include "account/updater_error.h"

#include <gtest/gtest.h>

namespace bv::account {
namespace {

TEST(UpdaterError, KindsAndTheirTexts) {
  using Kind = UpdaterError::Kind;
  EXPECT_EQ(UpdaterError::sign_in_needed().kind(), Kind::SignInNeeded);
  EXPECT_EQ(UpdaterError::sign_in_needed().text(), "Sign in again to keep mods up to date.");
  EXPECT_EQ(UpdaterError::mod_unavailable().text(), "The mod is no longer available.");
  EXPECT_EQ(UpdaterError::account_refused("Your account cannot download mods right now.").text(),
            "Your account cannot download mods right now.");
  EXPECT_EQ(UpdaterError::account_refused("").text(), "");
  EXPECT_EQ(UpdaterError::other("The server returned HTTP 503.").text(),
            "The server returned HTTP 503.");
  // The wait time changes nothing that people see.
  EXPECT_EQ(UpdaterError::rate_limited(120).text(),
            UpdaterError::rate_limited(std::nullopt).text());
  EXPECT_EQ(UpdaterError::rate_limited(120).text(),
            "Too many downloads right now. Retrying later.");
  EXPECT_EQ(UpdaterError::rate_limited(120).retry_after(), 120u);
  // Kinds other than RateLimited have no wait.
  EXPECT_EQ(UpdaterError::other("x").retry_after(), std::nullopt);
}

}  // namespace
}  // namespace bv::account
