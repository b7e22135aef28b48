#pragma once
// The program's own sign-in for background updates: the browser is sent to the identity
// server's authorization page (code with PKCE, a nonce and the device key's thumbprint), its
// answer comes back as a brivano-vesk://oauth/callback link, and the code is exchanged for
// DPoP-bound tokens; plus sign-out with revocation and the query of who is signed in.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/environment.h"
#include "account/saved_sign_in.h"
#include "base/result.h"
#include "net/url.h"
#include "runtime/clock.h"

namespace bv::account {

class Account;
struct PendingSignIn;

inline constexpr std::string_view kClientId = "brivano-vesk-desktop";
inline constexpr std::string_view kRedirectUri = "brivano-vesk://oauth/callback";
// A callback is accepted while its attempt is younger than this.
inline constexpr std::chrono::seconds kSignInAgeLimit{900};

inline constexpr std::string_view kNeedsWebsiteText =
    "Sign-in for background updates needs the Production or Staging website.";
inline constexpr std::string_view kBrowserFailedText =
    "Could not open the default browser. Try again.";
inline constexpr std::string_view kIgnoredCallbackText =
    "Ignored an invalid or expired sign-in callback.";
inline constexpr std::string_view kInvalidIdTokenText = "Sign-in returned an invalid ID token.";
inline constexpr std::string_view kNoOfflineAccessText = "Sign-in did not grant offline access.";

// What the account's commands reach of the running program (the shell provides them).
struct SignInHost {
  // The environment of the current website connection (the start-up one before any).
  std::function<Environment()> current_environment;
  // Opens an https URL in the user's default browser (never through a shell).
  std::function<Result<void>(const std::string& url)> open_in_browser;
  // Wakes the background updates after a completed sign-in.
  std::function<void()> signed_in;
  // Sends a closure to the main thread; an error when it cannot be sent.
  std::function<Result<void>(std::function<void()>)> post_to_main;
  // Shows, restores and focuses the main window (main thread).
  std::function<Result<void>()> show_main_window;
  // Starts a detached task of the runtime; false when it cannot be started.
  std::function<bool(std::function<void()>)> spawn;
};

// The authorization URL of an attempt: the endpoint's own query kept, then client_id,
// response_type, redirect_uri, scope, state, nonce, code_challenge, code_challenge_method and
// dpop_jkt, form-urlencoded.
[[nodiscard]] net::Url authorization_url(const net::Url& endpoint, const PendingSignIn& attempt,
                                         std::string_view jkt);

// The `desktop_sign_in` command: records a new attempt for the current environment, empties the
// sign-in error and opens the authorization page. Rejections: kNeedsWebsiteText (local),
// discovery's and the device key's texts, kBrowserFailedText (the attempt stays recorded).
[[nodiscard]] Result<void> desktop_sign_in(Account& account, const SignInHost& host);

// Whether a callback link belongs to the attempt: younger than 900 s in whole seconds,
// brivano-vesk://oauth/callback exactly (no port, user, password or fragment), its `state`,
// exactly one of `code` and `error`, and `iss` equal to the attempt's issuer.
[[nodiscard]] bool matches_callback(const PendingSignIn& attempt, const net::Url& url,
                                    std::string_view issuer, runtime::TimePoint now);

// The ID token's claims (its signature is not examined: the token came straight from the token
// endpoint over TLS): `iss`, the audience (with `azp` unless it is the one audience), `nonce`,
// `exp` (an integer later than `now_unix`) and a non-empty `sub`. The name is the first string
// of preferred_username, name, email, else the sub. Failure: kInvalidIdTokenText.
[[nodiscard]] Result<User> check_id_token(std::string_view id_token, std::string_view issuer,
                                          std::string_view nonce, std::int64_t now_unix);

// Starts complete_sign_in as a detached task and returns at once.
void handle_oauth_callback(Account& account, const SignInHost& host, const net::Url& url);

// The callback's whole handling: the attempt taken when the link matches it (else one "Ignored"
// line and nothing else), the code exchanged, the ID token checked, the sign-in saved and
// installed (under the session lock, from the credential write to the in-memory replace), the
// updates woken; a failure is one line and the sign-in error. The main window is raised after
// every handled callback. No URL, code, state or token is written anywhere.
void complete_sign_in(Account& account, const SignInHost& host, const net::Url& url);

// The `desktop_sign_out` command: the environment's session emptied and its saved sign-in
// deleted under the session lock, then (without any lock) the refresh token revoked as a best
// effort, a failure being the line "Could not revoke the offline token: {}". Rejection: the
// deletion's text (nothing is revoked then).
[[nodiscard]] Result<void> desktop_sign_out(Account& account, Environment environment);

// The signed-in user of the environment (the session bound to it first), or none.
[[nodiscard]] std::optional<User> signed_in_user(Account& account, Environment environment);

// The `desktop_account` command: none for `local` (the session is not touched), else
// signed_in_user.
[[nodiscard]] std::optional<User> desktop_account(Account& account, Environment environment);

}  // namespace bv::account
