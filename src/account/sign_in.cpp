/*
 * Runs the desktop OAuth sign-in with PKCE, a nonce and DPoP-bound tokens. desktop_sign_in records
 * a pending attempt (verifier, state, nonce, start time, environment) on the account and opens the
 * authorization page. The callback link reaches handle_oauth_callback, which spawns
 * complete_sign_in. complete_sign_in takes the attempt only when matches_callback accepts the
 * link, then finish_sign_in exchanges the code, checks the ID token and installs the session under
 * session_mutex. Sign-out and the user queries use the same mutex and first load the saved sign-in
 * into account.session; the attempt must exist before its callback arrives and is consumed by it.
 */
#include "account/sign_in.h"

#include <algorithm>
#include <utility>

#include "account/access_token.h"
#include "account/account.h"
#include "account/discovery.h"
#include "account/dpop.h"
#include "account/dpop_request.h"
#include "account/token_request.h"
#include "base/codec.h"
#include "base/diag.h"
#include "net/form_urlencoded.h"

namespace bv::account {

namespace {

// Whole seconds since the Unix epoch, clamped to 0 when the system clock reads earlier.
std::int64_t unix_now() {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since.count() < 0 ? 0 : since.count();
}

// A JSON number written as plain decimal digits (no sign, fraction or exponent).
std::optional<std::uint64_t> plain_unsigned(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  const std::string_view text = value.number_text();
  // An empty text would pass the digit loop untouched, so it is refused first.
  if (text.empty()) return std::nullopt;
  // Only bare digits pass, so "1800000001.0", "18e8" and "-1" are refused even though they are
  // JSON numbers.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return value.as_u64();
}

// Null both for a missing key and for a non-string value, so callers treat "sub":5 or "name":null
// like an absent claim.
const json::Value* string_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member && member->is_string() ? member : nullptr;
}

}  // namespace

net::Url authorization_url(const net::Url& endpoint, const PendingSignIn& attempt,
                           std::string_view jkt) {
  // The S256 challenge is base64url of the SHA-256 of the verifier; the verifier itself is sent
  // only later, to the token endpoint.
  const std::string challenge = base64url_encode(sha256(as_bytes(attempt.code_verifier)));
  const std::string params = net::form_urlencoded_serialize({
      {"client_id", std::string(kClientId)},
      {"response_type", "code"},
      {"redirect_uri", std::string(kRedirectUri)},
      {"scope", "openid offline_access"},
      {"state", attempt.state},
      {"nonce", attempt.nonce},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"dpop_jkt", std::string(jkt)},
  });
  net::Url url = endpoint;
  const std::optional<std::string>& existing = endpoint.query();
  // An endpoint query of "kc=1" gives "kc=1&client_id=..."; an empty query (URL ending in "?") is
  // treated like none, so no stray "&" is added.
  url.set_query(existing && !existing->empty() ? *existing + "&" + params : params);
  return url;
}

Result<void> desktop_sign_in(Account& account, const SignInHost& host) {
  const Environment environment = host.current_environment();
  // The local environment is refused before discovery, key or random work, so the previous sign-in
  // error is left as it was.
  if (!api_base_url(environment)) return fail(std::string(kNeedsWebsiteText), ErrorCode::refused);
  auto endpoints =
      discover_endpoints(*account.http(), account.discovery, account.issuer(environment));
  if (!endpoints) return std::unexpected(endpoints.error());
  // The device key's thumbprint becomes dpop_jkt, binding the later code exchange to this key.
  auto key = account.device_key();
  if (!key) return std::unexpected(key.error());

  PendingSignIn attempt;
  // The verifier, state and nonce each get their own random token; any failure aborts before an
  // attempt is recorded.
  for (std::string* value : {&attempt.code_verifier, &attempt.state, &attempt.nonce}) {
    auto token = random_token(32);
    if (!token) return std::unexpected(token.error());
    *value = std::move(*token);
  }
  // Taken from the account's clock, which matches_callback later compares against for the age
  // limit.
  attempt.started_at = account.clock().now();
  attempt.environment = environment;
  const net::Url url =
      authorization_url(endpoints->authorization_endpoint, attempt, jwk_thumbprint(**key));

  // Recorded before the browser opens: it replaces any earlier attempt, whose callback is then
  // ignored, and stays recorded when the browser fails.
  account.set_pending_sign_in(std::move(attempt));
  account.set_sign_in_error(std::nullopt);
  // The platform's own error is neither shown nor logged: it may name the URL, whose state and
  // nonce belong to this attempt only.
  if (!host.open_in_browser || !host.open_in_browser(url.href())) {
    return fail(std::string(kBrowserFailedText), ErrorCode::unavailable);
  }
  return {};
}

bool matches_callback(const PendingSignIn& attempt, const net::Url& url, std::string_view issuer,
                      runtime::TimePoint now) {
  // Truncated to whole seconds, so with the 900 s limit an age of 899.9 s counts as 899 and
  // passes, while 900.0 s fails.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - attempt.started_at);
  if (age.count() > kSignInAgeLimit.count() - 1) return false;
  // Scheme, host and path are compared exactly, so "OAUTH", "Callback" and "callback/" are all
  // refused.
  if (url.scheme() != "brivano-vesk" || !url.has_host() || url.hostname() != "oauth" ||
      url.path() != "/callback") {
    return false;
  }
  // A fragment counts even when empty, so a link ending in "#" is refused.
  if (url.port() || !url.username().empty() || !url.password().empty() || url.fragment()) {
    return false;
  }
  if (net::query_value(url, "state") != attempt.state) return false;
  // Exactly one of code and error must be present; per the tests, a repeated or empty parameter
  // counts as absent here.
  if (net::query_value(url, "code").has_value() == net::query_value(url, "error").has_value()) {
    return false;
  }
  // The decoded iss must equal the issuer character for character; a trailing slash is refused.
  return net::query_value(url, "iss") == issuer;
}

Result<User> check_id_token(std::string_view id_token, std::string_view issuer,
                            std::string_view nonce, std::int64_t now_unix) {
  auto invalid = [] { return fail(std::string(kInvalidIdTokenText), ErrorCode::invalid_input); };
  // Only the claims are decoded; an undecodable token or a non-object payload fails at once.
  auto claims = decode_jwt_claims(id_token);
  if (!claims || !claims->is_object()) return invalid();

  std::vector<std::string> audience;
  if (const json::Value* aud = claims->find("aud")) {
    if (aud->is_string()) {
      audience.push_back(aud->as_string());
    } else {
      // Non-string elements are skipped, so ["brivano-vesk-desktop",3,null] yields a one-entry
      // list.
      for (const json::Value& element : aud->as_array()) {
        if (element.is_string()) audience.push_back(element.as_string());
      }
    }
  }
  const json::Value* iss = string_member(*claims, "iss");
  if (!iss || iss->as_string() != issuer) return invalid();
  // The match is exact and case-sensitive; a missing aud leaves the list empty and fails here.
  if (std::find(audience.begin(), audience.end(), kClientId) == audience.end()) return invalid();
  // With two or more string audiences, azp must name this client.
  if (audience.size() != 1) {
    const json::Value* azp = string_member(*claims, "azp");
    if (!azp || azp->as_string() != kClientId) return invalid();
  }
  const json::Value* claimed_nonce = string_member(*claims, "nonce");
  if (!claimed_nonce || claimed_nonce->as_string() != nonce) return invalid();
  const json::Value* exp = claims->find("exp");
  const std::optional<std::uint64_t> expiry = exp ? plain_unsigned(*exp) : std::nullopt;
  // exp must be strictly later than now, so with now 1800000000 an exp of 1800000000 fails and
  // 1800000001 passes.
  if (!expiry || *expiry <= static_cast<std::uint64_t>(now_unix < 0 ? 0 : now_unix)) {
    return invalid();
  }
  const json::Value* sub = string_member(*claims, "sub");
  if (!sub || sub->as_string().empty()) return invalid();

  // The name starts as the subject and is replaced by the first claim below that holds a string,
  // even an empty one.
  User user{sub->as_string(), sub->as_string()};
  for (std::string_view key : {"preferred_username", "name", "email"}) {
    if (const json::Value* name = string_member(*claims, key)) {
      user.name = name->as_string();
      break;
    }
  }
  return user;
}

void handle_oauth_callback(Account& account, const SignInHost& host, const net::Url& url) {
  // host and url are copied into the task because it outlives this call; account is captured by
  // reference and must outlive the task.
  auto task = [&account, host, url] { complete_sign_in(account, host, url); };
  // When the task cannot start, the callback is dropped with one line and the pending attempt
  // stays recorded.
  if (!host.spawn || !host.spawn(task)) {
    diag("Could not start the sign-in: the runtime has shut down");
  }
}

namespace {

// Steps 2 to 8 of a matched callback: the failure text, or none on success.
std::optional<std::string> finish_sign_in(Account& account, const SignInHost& host,
                                          const net::Url& url, const PendingSignIn& attempt) {
  // An error parameter means the server sent no code; access_denied reads as a cancellation, other
  // errors use the description or else the bare error code.
  if (auto error = net::query_value(url, "error")) {
    if (*error == "access_denied") return "Sign-in was cancelled.";
    return "Sign-in failed: " + net::query_value(url, "error_description").value_or(*error);
  }
  const Environment environment = attempt.environment;
  auto tokens = request_tokens(account, environment,
                               {{"grant_type", "authorization_code"},
                                {"code", net::query_value(url, "code").value_or("")},
                                {"redirect_uri", std::string(kRedirectUri)},
                                {"client_id", std::string(kClientId)},
                                {"code_verifier", attempt.code_verifier}});
  // A refused code and a refused DPoP proof get one generic text; other failures, such as HTTP
  // 503, keep their own text.
  if (!tokens) {
    // Refused: the code, or the proof that came with it.
    if (tokens.error().kind() == UpdaterError::Kind::SignInNeeded ||
        tokens.error().is_proof_refusal()) {
      return "Sign-in failed. Try again.";
    }
    return tokens.error().text();
  }
  // A missing id_token becomes "", which fails decoding and gives the invalid-token text.
  auto user = check_id_token(tokens->id_token.value_or(""), account.issuer(environment),
                             attempt.nonce, unix_now());
  if (!user) return user.error().text;
  // Without a refresh token nothing is saved or installed.
  if (!tokens->refresh_token) return std::string(kNoOfflineAccessText);

  {
    // Saved and installed under one hold of the session lock: a refresh that rotates the token
    // of the previous session cannot write its token between the two, which would leave memory
    // and the saved sign-in with different accounts.
    bv::MutexLock lock(account.session_mutex);
    // Saved first: if the save fails, the function returns before the in-memory session is
    // touched.
    if (auto saved =
            store_saved_sign_in(account.app_id(), environment, Saved{*tokens->refresh_token, *user},
                                account.credentials());
        !saved) {
      return saved.error().text;
    }
    // The whole session is replaced, including its environment, so a session bound to another
    // environment is overwritten.
    account.session = Session{
        .refresh_token = *tokens->refresh_token,
        .user = *user,
        .access_token = AccessToken{tokens->access_token,
                                    token_expiry(account.clock().now(), tokens->expires_in)},
        .environment = environment};
  }
  diag("Signed in for background updates as {}.", user->name);
  if (host.signed_in) host.signed_in();
  return std::nullopt;
}

}  // namespace

void complete_sign_in(Account& account, const SignInHost& host, const net::Url& url) {
  // The time is read once, before the attempt is taken, and used for the age check.
  const runtime::TimePoint now = account.clock().now();
  // The attempt is removed only when the link matches, so a second delivery of the same link, or a
  // stray one, finds nothing and the window is not raised.
  auto attempt = account.take_pending_sign_in_if([&](const PendingSignIn& pending) {
    // The issuer comes from the attempt's environment, not from the current one.
    return matches_callback(pending, url, account.issuer(pending.environment), now);
  });
  if (!attempt) {
    diag("{}", kIgnoredCallbackText);
    return;
  }
  if (auto failure = finish_sign_in(account, host, url, *attempt)) {
    diag("{}", *failure);
    // Every failure is both logged and kept as the sign-in error for the interface to show.
    account.set_sign_in_error(std::move(*failure));
  }

  // Runs on the main thread; failures are only logged, so a sign-in that succeeded is not undone
  // by a window that cannot be raised.
  auto raise = [show = host.show_main_window] {
    Result<void> shown =
        show ? show() : Result<void>(fail("no main window", ErrorCode::unavailable));
    if (!shown) diag("Could not restore the window: {}", shown.error().text);
  };
  Result<void> sent = host.post_to_main
                          ? host.post_to_main(raise)
                          : Result<void>(fail("no main thread", ErrorCode::unavailable));
  if (!sent) diag("Could not restore the window: {}", sent.error().text);
}

Result<void> desktop_sign_out(Account& account, Environment environment) {
  std::optional<std::string> refresh;
  {
    bv::MutexLock lock(account.session_mutex);
    // Loads any saved sign-in for the environment first, so its refresh token is known even if it
    // was never loaded into memory.
    load_saved_sign_in(account.app_id(), account.session, environment, account.credentials());
    refresh = std::exchange(account.session.refresh_token, std::nullopt);
    if (auto cleared =
            clear_session(account.app_id(), account.session, environment, account.credentials());
        !cleared) {
      // The token has already been removed from memory, but nothing is revoked when the deletion
      // fails.
      return cleared;
    }
  }
  // No token means nobody was signed in: success, with no network request.
  if (!refresh) return {};

  // Best effort, without any lock of the account: the sign-in is already gone here.
  auto revoke = [&]() -> std::optional<std::string> {
    auto endpoints =
        discover_endpoints(*account.http(), account.discovery, account.issuer(environment));
    if (!endpoints) return endpoints.error().text;
    // A provider without a revocation endpoint is reported like any other failed revocation.
    if (!endpoints->revocation_endpoint) return "no revocation endpoint";
    const net::Url& endpoint = *endpoints->revocation_endpoint;
    net::HttpRequest request = Account::request("POST", endpoint.href());
    request.set_form(net::FormPairs{{"token", *refresh},
                                    {"token_type_hint", "refresh_token"},
                                    {"client_id", std::string(kClientId)}});
    // Sent with a DPoP proof and no access token, since the refresh token is DPoP-bound.
    auto response = send_dpop(account, request, "POST", endpoint, std::nullopt);
    if (!response) return response.error().text();
    if (response->status < 200 || response->status > 299) {
      return "HTTP " + std::to_string(response->status);
    }
    return std::nullopt;
  };
  // A failed revocation is only logged, and the sign-out still succeeds.
  if (auto failure = revoke()) diag("Could not revoke the offline token: {}", *failure);
  return {};
}

std::optional<User> signed_in_user(Account& account, Environment environment) {
  bv::MutexLock lock(account.session_mutex);
  // Binds the session to the saved sign-in of this environment before reading its user.
  load_saved_sign_in(account.app_id(), account.session, environment, account.credentials());
  return account.session.user;
}

std::optional<User> desktop_account(Account& account, Environment environment) {
  // For local the session and the credential store are never read.
  if (!api_base_url(environment)) return std::nullopt;
  return signed_in_user(account, environment);
}

}  // namespace bv::account
