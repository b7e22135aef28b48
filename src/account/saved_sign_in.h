#pragma once
// The saved sign-in: the refresh token and the signed-in user of one environment, kept as one
// credential of the user's credential store (the desktop keyring on Linux), and the in-memory
// `Session` bound to the environment in use. The access token is never saved.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "account/environment.h"
#include "base/result.h"
#include "json/json.h"
#include "runtime/clock.h"

namespace bv::account {

struct User {
  std::string sub;
  std::string name;
  friend bool operator==(const User&, const User&) = default;
};

// The stored record: {"refreshToken":"…","user":{"sub":"…","name":"…"}}.
struct Saved {
  std::string refresh_token;
  User user;
  friend bool operator==(const Saved&, const Saved&) = default;
};

struct AccessToken {
  std::string token;
  runtime::TimePoint expires_at;  // on the account's monotonic clock
};

// The sign-in in memory. Used only under the account's session lock; whenever that lock is free
// the refresh token and the user are both present or both absent, and an access token is present
// only with them. It holds the sign-in of its own environment only.
struct Session {
  std::optional<std::string> refresh_token;
  std::optional<User> user;
  std::optional<AccessToken> access_token;
  std::optional<Environment> environment;  // none until the first binding
};

inline constexpr std::string_view kUnreadableSavedSignInText =
    "Ignoring an unreadable saved sign-in.";

// The credential store's three operations; the platform's unless a test puts stand-ins here.
// Their failure texts are the store's sentences ("Could not read the saved sign-in: {}",
// "Could not save the sign-in: {}", "Could not remove the saved sign-in: {}").
struct CredentialStore {
  std::function<Result<std::optional<std::string>>(std::string_view target)> read;
  std::function<Result<void>(std::string_view target, std::string_view user, std::string_view blob)>
      write;
  std::function<Result<void>(std::string_view target)> remove;
};
[[nodiscard]] const CredentialStore& platform_credential_store();

// "{app id}/{realm}": the credential name of an environment's saved sign-in.
[[nodiscard]] std::string saved_sign_in_target(std::string_view app_id, Environment environment);

// The record's stored text (compact JSON, members in the order above), and its strict reading:
// an object with both members, `user` an object, the three texts strings; other members ignored.
[[nodiscard]] std::string saved_json(const Saved& saved);
[[nodiscard]] std::optional<Saved> read_saved(std::string_view blob);

// Binds the session to `environment`. Already bound to it: nothing happens (the store is not
// read again). Otherwise the session is emptied and bound, and for production and staging the
// saved sign-in is loaded; a read failure is written as one line to the standard error stream and
// an unreadable record as kUnreadableSavedSignInText, and the session stays empty (the stored
// credential is left as it is). Call with the session lock held.
void load_saved_sign_in(std::string_view app_id, Session& session, Environment environment,
                        const CredentialStore& store = platform_credential_store());

// Saves `saved` as the environment's credential (the user's name as its user name), or deletes
// the credential when none is given. `local` has no saved sign-in: success, nothing touched.
[[nodiscard]] Result<void> store_saved_sign_in(
    std::string_view app_id, Environment environment, const std::optional<Saved>& saved,
    const CredentialStore& store = platform_credential_store());

// Empties the session (it stays bound) and deletes the environment's saved sign-in. Call with the
// session lock held.
[[nodiscard]] Result<void> clear_session(
    std::string_view app_id, Session& session, Environment environment,
    const CredentialStore& store = platform_credential_store());

}  // namespace bv::account

template <>
struct bv::json::Record<bv::account::User> {
  static constexpr std::string_view name = "User";
  static constexpr auto fields = std::tuple{bv::json::field("sub", &bv::account::User::sub),
                                            bv::json::field("name", &bv::account::User::name)};
};

template <>
struct bv::json::Record<bv::account::Saved> {
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields =
      std::tuple{bv::json::field("refreshToken", &bv::account::Saved::refresh_token),
                 bv::json::field("user", &bv::account::Saved::user)};
};
