/*
 * Tests the saved sign-in against a `MemoryStore`, whose `items` map (target to user name and
 * blob), read, write and remove counters and optional `read_error` show exactly what each call did
 * to the store. They cover the stored text, the strict reading, binding and rebinding, and
 * clearing, including failures of read and remove.
 */
#include "account/saved_sign_in.h"

#include <gtest/gtest.h>

#include <map>

#include "account/testing/memory_store.h"

namespace bv::account {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using testing::MemoryStore;

// The quotes in the name check that the JSON text escapes them.
const Saved kAna{"refresh-ana", {"sub-1", "Ana \"A\" Lind"}};
const Saved kBo{"refresh-bo", {"sub-2", "Bo"}};

TEST(SavedSignIn, StoredTextIsCompactInItsOrder) {
  MemoryStore m;
  ASSERT_TRUE(store_saved_sign_in("app", Environment::staging, kAna, m.store));
  const auto& [user, blob] = m.items.at("app/brivano-vesk-staging");
  EXPECT_EQ(user, "Ana \"A\" Lind");
  EXPECT_EQ(blob,
            R"({"refreshToken":"refresh-ana","user":{"sub":"sub-1","name":"Ana \"A\" Lind"}})");
  // The stored text reads back to the same record.
  EXPECT_EQ(read_saved(blob), kAna);
}

TEST(SavedSignIn, ReadingIsStrictAboutShapeAndLenientAboutExtras) {
  // Unknown members at both levels and any member order are accepted.
  EXPECT_EQ(read_saved(R"({"x":1,"user":{"name":"n","sub":"s","y":[]},"refreshToken":"r"})"),
            (Saved{"r", {"s", "n"}}));
  // Rejected: a missing user, a missing token, a number as token, a missing name, the user as an
  // array, the whole array form, truncated JSON and empty text.
  for (std::string_view bad :
       {R"({"refreshToken":"r"})", R"({"user":{"sub":"s","name":"n"}})",
        R"({"refreshToken":1,"user":{"sub":"s","name":"n"}})",
        R"({"refreshToken":"r","user":{"sub":"s"}})", R"({"refreshToken":"r","user":["s","n"]})",
        R"(["r",["s","n"]])", R"({"refreshToken":"r","user":{"sub":"s","name":"n"})", ""}) {
    EXPECT_EQ(read_saved(bad), std::nullopt) << bad;
  }
}

TEST(SavedSignIn, BindingLoadsOncePerEnvironmentAndSwitchingReloads) {
  MemoryStore m;
  ASSERT_TRUE(store_saved_sign_in("app", Environment::production, kAna, m.store));
  ASSERT_TRUE(store_saved_sign_in("app", Environment::staging, kBo, m.store));
  Session session;
  load_saved_sign_in("app", session, Environment::production, m.store);
  EXPECT_EQ(session.user, kAna.user);
  EXPECT_EQ(session.refresh_token, "refresh-ana");
  EXPECT_EQ(session.access_token.has_value(), false);

  // Already bound: the store is not read again, even though the credential went away.
  m.items.clear();
  // An access token is set to show that rebinding to the same environment keeps it.
  session.access_token = AccessToken{"at", runtime::TimePoint{}};
  load_saved_sign_in("app", session, Environment::production, m.store);
  EXPECT_EQ(m.reads, 1);
  EXPECT_EQ(session.user, kAna.user);
  EXPECT_TRUE(session.access_token);

  ASSERT_TRUE(store_saved_sign_in("app", Environment::production, kAna, m.store));
  ASSERT_TRUE(store_saved_sign_in("app", Environment::staging, kBo, m.store));
  // Switching environments drops the access token and loads that environment's user.
  load_saved_sign_in("app", session, Environment::staging, m.store);
  EXPECT_EQ(session.user, kBo.user);
  EXPECT_FALSE(session.access_token);
  load_saved_sign_in("app", session, Environment::production, m.store);
  EXPECT_EQ(session.user, kAna.user);
  // One read for each bind to a new non-local environment: production, staging, production.
  EXPECT_EQ(m.reads, 3);

  // local empties the session and reads nothing.
  load_saved_sign_in("app", session, Environment::local, m.store);
  EXPECT_EQ(session.environment, Environment::local);
  EXPECT_FALSE(session.user || session.refresh_token);
  EXPECT_EQ(m.reads, 3);
}

TEST(SavedSignIn, ReadFailuresAndUnreadableRecordsLeaveTheSessionEmptyWithOneLine) {
  MemoryStore m;
  // With `read_error` set, the store's read fails with this text, which is printed as one line
  // with a newline.
  m.read_error = "Could not read the saved sign-in: The keyring is locked.";
  Session session;
  CaptureStderr();
  load_saved_sign_in("app", session, Environment::production, m.store);
  EXPECT_EQ(GetCapturedStderr(), "Could not read the saved sign-in: The keyring is locked.\n");
  EXPECT_FALSE(session.user || session.refresh_token);
  // Even after a failed read, the session is bound to the environment.
  EXPECT_EQ(session.environment, Environment::production);

  m.read_error.reset();
  // The record lacks `user`, so it is unreadable.
  m.items["app/brivano-vesk-staging"] = {"x", R"({"refreshToken":"secret-token"})"};
  CaptureStderr();
  load_saved_sign_in("app", session, Environment::staging, m.store);
  // The line never repeats the stored text (it holds a refresh token).
  EXPECT_EQ(GetCapturedStderr(), "Ignoring an unreadable saved sign-in.\n");
  EXPECT_FALSE(session.user || session.refresh_token);
  // The unreadable credential stays in the store; nothing is removed.
  EXPECT_EQ(m.items.count("app/brivano-vesk-staging"), 1u);
  EXPECT_EQ(m.removes, 0);
}

TEST(SavedSignIn, ClearingAndLocal) {
  MemoryStore m;
  Session session;
  ASSERT_TRUE(store_saved_sign_in("app", Environment::staging, kBo, m.store));
  load_saved_sign_in("app", session, Environment::staging, m.store);
  session.access_token = AccessToken{"at", runtime::TimePoint{}};
  ASSERT_TRUE(clear_session("app", session, Environment::staging, m.store));
  EXPECT_FALSE(session.user || session.refresh_token || session.access_token);
  EXPECT_EQ(session.environment, Environment::staging);
  // Clearing removed the only credential.
  EXPECT_TRUE(m.items.empty());
  // Nothing left to delete is still success.
  EXPECT_TRUE(clear_session("app", session, Environment::staging, m.store));

  // The counters are summed to show that `local` calls no store function at all.
  const int before = m.reads + m.writes + m.removes;
  EXPECT_TRUE(store_saved_sign_in("app", Environment::local, kAna, m.store));
  EXPECT_TRUE(store_saved_sign_in("app", Environment::local, std::nullopt, m.store));
  EXPECT_EQ(m.reads + m.writes + m.removes, before);

  // A failed delete is returned; the session is already empty.
  CredentialStore refusing = m.store;
  refusing.remove = [](std::string_view) -> Result<void> {
    return fail("Could not remove the saved sign-in: The keyring is locked.", ErrorCode::other);
  };
  session.refresh_token = "r";
  session.user = kBo.user;
  auto cleared = clear_session("app", session, Environment::staging, refusing);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().text, "Could not remove the saved sign-in: The keyring is locked.");
  EXPECT_FALSE(session.user || session.refresh_token);
}

}  // namespace
}  // namespace bv::account
