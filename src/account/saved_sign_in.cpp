/*
 * Binds the in-memory `Session` to one environment and keeps its saved sign-in as a single
 * credential, reached only through the three functions of a `CredentialStore`.
 * `load_saved_sign_in` reads and parses the record with `read_saved`, while `store_saved_sign_in`
 * and `clear_session` write it with `saved_json` or remove it. The credential name comes from
 * `saved_sign_in_target`.
 */
#include "account/saved_sign_in.h"

#include "base/diag.h"
#include "platform/credentials.h"

namespace bv::account {

const CredentialStore& platform_credential_store() {
  // Built once, on the first call, and shared by every caller; each function only forwards to the
  // platform's credential call.
  static const CredentialStore store{
      [](std::string_view target) { return platform::read_credential(target); },
      [](std::string_view target, std::string_view user, std::string_view blob) {
        return platform::write_credential(target, user, blob);
      },
      [](std::string_view target) { return platform::delete_credential(target); }};
  return store;
}

std::string saved_sign_in_target(std::string_view app_id, Environment environment) {
  // For example, app id "app" and staging give "app/brivano-vesk-staging".
  return std::string(app_id) + "/" + std::string(realm(environment));
}

std::string saved_json(const Saved& saved) { return json::write(saved); }

std::optional<Saved> read_saved(std::string_view blob) {
  // The record binding also reads the array form of records; the stored form is objects only.
  auto value = json::parse(blob);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* user = value->find("user");
  if (!user || !user->is_object()) return std::nullopt;
  auto saved = json::read<Saved>(blob);
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

void load_saved_sign_in(std::string_view app_id, Session& session, Environment environment,
                        const CredentialStore& store) {
  // Returning here keeps the access token and avoids a second store read for the same environment.
  if (session.environment == environment) return;
  // Emptying first drops the previous environment's tokens, so no path below leaves another
  // environment's sign-in in place.
  session = Session{};
  session.environment = environment;
  if (environment == Environment::local) return;

  auto blob = store.read(saved_sign_in_target(app_id, environment));
  // A failed read leaves the session empty but still bound, so the store is not retried until the
  // environment changes.
  if (!blob) {
    bv::diag("{}", blob.error().text);
    return;
  }
  // No credential stored: an empty session and no message.
  if (!*blob) return;
  auto saved = read_saved(**blob);
  if (!saved) {
    // The fixed text never includes the blob, which may hold a refresh token.
    bv::diag("{}", kUnreadableSavedSignInText);
    return;
  }
  session.refresh_token = std::move(saved->refresh_token);
  session.user = std::move(saved->user);
}

Result<void> store_saved_sign_in(std::string_view app_id, Environment environment,
                                 const std::optional<Saved>& saved, const CredentialStore& store) {
  if (environment == Environment::local) return {};
  const std::string target = saved_sign_in_target(app_id, environment);
  // The user's display name becomes the credential's user name.
  if (saved) return store.write(target, saved->user.name, saved_json(*saved));
  return store.remove(target);
}

Result<void> clear_session(std::string_view app_id, Session& session, Environment environment,
                           const CredentialStore& store) {
  // The session is emptied before the store is touched, so it is empty even when the removal
  // fails.
  session.refresh_token.reset();
  session.user.reset();
  session.access_token.reset();
  return store_saved_sign_in(app_id, environment, std::nullopt, store);
}

}  // namespace bv::account
