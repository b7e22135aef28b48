/*
 * Computes token expiry without overflow and hands out the mod API's access token under the
 * session lock. The saved sign-in is loaded first, and a cached token that is still valid is
 * returned. Otherwise the refresh grant is sent, and the answer's tokens replace the session's. A
 * SignInNeeded failure clears the session and the saved sign-in, while other failures leave both
 * as they were.
 */
#include "account/access_token.h"

#include "account/account.h"
#include "account/token_request.h"
#include "base/diag.h"

namespace bv::account {

runtime::TimePoint token_expiry(runtime::TimePoint now, std::optional<std::uint64_t> expires_in) {
  using std::chrono::seconds;
  const std::uint64_t lifetime =
      expires_in ? *expires_in : static_cast<std::uint64_t>(kDefaultTokenLifetime.count());
  // room is the seconds left before the latest representable instant; comparing in unsigned keeps
  // a lifetime such as UINT64_MAX from wrapping when cast, so it saturates to max instead.
  const auto room = std::chrono::duration_cast<seconds>(runtime::TimePoint::max() - now).count();
  if (room <= 0 || lifetime >= static_cast<std::uint64_t>(room)) return runtime::TimePoint::max();
  return now + seconds(static_cast<seconds::rep>(lifetime));
}

UpdaterResult<std::string> access_token(Account& account, Environment environment,
                                        std::optional<std::string_view> rejected) {
  bv::MutexLock lock(account.session_mutex);
  Session& session = account.session;
  load_saved_sign_in(account.app_id(), session, environment, account.credentials());

  // The comparison is strict, so a token expiring exactly at now plus the margin is refreshed
  // rather than reused.
  if (session.access_token && (!rejected || session.access_token->token != *rejected) &&
      session.access_token->expires_at > account.clock().now() + kTokenExpiryMargin) {
    return session.access_token->token;
  }
  if (!session.refresh_token || !session.user) {
    return updater_fail(UpdaterError::sign_in_needed());
  }

  // Copied before the request so the rotation check below compares the answer against the token
  // that was actually sent.
  const std::string sent = *session.refresh_token;
  auto tokens = request_tokens(account, environment,
                               {{"grant_type", "refresh_token"},
                                {"refresh_token", sent},
                                {"client_id", "brivano-vesk-desktop"}});
  if (!tokens) {
    if (tokens.error().kind() == UpdaterError::Kind::SignInNeeded) {
      if (auto cleared =
              clear_session(account.app_id(), session, environment, account.credentials());
          !cleared) {
        diag("{}", cleared.error().text);
      }
    }
    return updater_fail(std::move(tokens.error()));
  }

  if (tokens->refresh_token && *tokens->refresh_token != sent) {
    // Saved first, then replaced in memory even when saving failed: the server has already
    // retired the old token, so memory must move on; the next start then needs a new sign-in.
    if (auto saved = store_saved_sign_in(account.app_id(), environment,
                                         Saved{*tokens->refresh_token, *session.user},
                                         account.credentials());
        !saved) {
      diag("{}", saved.error().text);
    }
    session.refresh_token = *tokens->refresh_token;
  }
  session.access_token =
      AccessToken{tokens->access_token, token_expiry(account.clock().now(), tokens->expires_in)};
  return std::move(tokens->access_token);
}

}  // namespace bv::account
