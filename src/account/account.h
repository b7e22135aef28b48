#pragma once
// The account's managed state: created once at start-up from the application identifier and
// shared by the account commands, the install command and the background updates.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/device_key.h"
#include "account/discovery.h"
#include "account/environment.h"
#include "account/saved_sign_in.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "net/http.h"
#include "runtime/clock.h"
#include "runtime/executor.h"

namespace bv::account {

// Every request of the account (identity server and mod API) is limited to 30 s in all, from
// connecting to the last body byte, and never follows a redirect.
inline constexpr std::chrono::seconds kRequestTimeout{30};

inline constexpr std::string_view kApiClientFailedText = "failed to create the API client";

// The credential names of an earlier naming, "{app id}/lumaret-id/{production|staging|local}",
// in the order in which start-up deletes them.
// How long their removal waits for the credential store in all, from its start.
inline constexpr std::chrono::seconds kLegacyRemovalWait{10};
[[nodiscard]] std::vector<std::string> legacy_credential_targets(std::string_view app_id);

// The one outstanding browser sign-in attempt.
struct PendingSignIn {
  std::string state;
  std::string nonce;
  std::string code_verifier;
  runtime::TimePoint started_at;
  Environment environment = Environment::production;
};

struct AccountOptions {
  // Deletes one saved credential; a missing one is success. The platform's credential store
  // unless a test puts a stand-in here.
  std::function<Result<void>(std::string_view target)> delete_credential;
  // Test code adds its certificate authority here; the program leaves it empty.
  net::HttpClientOptions http;
  // The identity server's issuer of an environment. Empty: `issuer_url`, from the compiled-in
  // sign-in host. Only test code points it elsewhere (at its loopback server).
  std::function<std::string(Environment)> issuer;
  // The monotonic clock of access-token expiry. Empty: the real clock.
  std::shared_ptr<runtime::Clock> clock;
  // Where the device key is kept: the platform's key storage unless a test puts a stand-in here.
  DeviceKeyOptions device_key;
  // The runtime's blocking pool, where the device key is opened. Null: a pool of the account's own.
  runtime::Executor* blocking = nullptr;
  // Where saved sign-ins are kept: the platform's credential store unless a test puts stand-ins
  // here (all three operations, or none).
  CredentialStore credentials;
};

class Account {
 public:
  // Builds the HTTP client, then hands the removal of the credentials of the older naming to the
  // blocking pool and returns without waiting for it (each failure is one line with its text on
  // the standard error stream, and the next name follows; a store that has not answered within
  // kLegacyRemovalWait fails the names left at once). The only failure is kApiClientFailedText,
  // which the caller treats as fatal: start-up stops with that message. The state starts with no
  // sign-in error.
  [[nodiscard]] static Result<std::unique_ptr<Account>> create(std::string app_id,
                                                               AccountOptions options = {});

  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // A request with the account's limits (kRequestTimeout, redirects not followed).
  [[nodiscard]] static net::HttpRequest request(std::string method, std::string url);

  [[nodiscard]] const std::string& app_id() const { return app_id_; }
  // Shared by every request of the account; safe to use from any thread.
  [[nodiscard]] const std::shared_ptr<const net::HttpClient>& http() const { return http_; }
  // The issuer of an environment's identity server: the key of the discovery cache.
  [[nodiscard]] std::string issuer(Environment environment) const { return issuer_(environment); }
  [[nodiscard]] runtime::Clock& clock() const { return *clock_; }

  // ---- Shared state and its locks ----
  //
  // Nesting order: session, then discovery cache, then device-key cell, then DPoP nonces. The
  // session and discovery locks may be held across network requests (a task that holds them
  // blocks only its own worker: the task executor grows, so queued tasks still run); the plain
  // mutexes (nonces, pending sign-in, sign-in error) are held only to copy or store, never while
  // another lock is awaited.

  DiscoveryCache discovery;

  // The sign-in in memory. Held for a whole token refresh or sign-out (network requests
  // included) and taken before the discovery cache; every reader or writer of the session binds
  // it to its environment first (load_saved_sign_in).
  bv::Mutex session_mutex ACQUIRED_BEFORE(discovery.mutex);
  Session session GUARDED_BY(session_mutex);

  // The saved sign-ins' store.
  [[nodiscard]] const CredentialStore& credentials() const { return credentials_; }

  // The run's device key, opened or made on first use (on the blocking pool).
  [[nodiscard]] Result<std::shared_ptr<DeviceKey>> device_key();

  // Origin text -> the last valid DPoP nonce a server at that origin sent.
  [[nodiscard]] std::optional<std::string> dpop_nonce(std::string_view origin) const
      EXCLUDES(nonce_mutex_);
  void store_dpop_nonce(std::string origin, std::string nonce) EXCLUDES(nonce_mutex_);
  // Origin text -> how far that server's clock runs ahead of this computer's (negative: behind),
  // learnt from the Date of an answer that refused a proof for its time. Proofs for the origin
  // are dated by the server's clock from then on. Zero until learnt.
  [[nodiscard]] std::chrono::seconds clock_offset(std::string_view origin) const
      EXCLUDES(nonce_mutex_);
  void store_clock_offset(std::string origin, std::chrono::seconds offset) EXCLUDES(nonce_mutex_);

  // Records a new attempt, replacing any earlier one; take_pending_sign_in empties the slot.
  void set_pending_sign_in(PendingSignIn pending) EXCLUDES(pending_mutex_);
  [[nodiscard]] std::optional<PendingSignIn> take_pending_sign_in() EXCLUDES(pending_mutex_);
  // Takes the attempt out only when `matches` accepts it (examined and taken under one hold of
  // the mutex, so that of two callbacks at most one gets it); a rejected attempt stays.
  [[nodiscard]] std::optional<PendingSignIn> take_pending_sign_in_if(
      const std::function<bool(const PendingSignIn&)>& matches) EXCLUDES(pending_mutex_);

  // The text of the last failed sign-in, none when the last attempt did not fail or none was
  // made. Reported by `updater_status` as `accountError`.
  [[nodiscard]] std::optional<std::string> sign_in_error() const EXCLUDES(sign_in_error_mutex_);
  void set_sign_in_error(std::optional<std::string> text) EXCLUDES(sign_in_error_mutex_);

 private:
  Account(std::string app_id, std::shared_ptr<const net::HttpClient> http, AccountOptions options);

  const std::string app_id_;
  const std::shared_ptr<const net::HttpClient> http_;
  const std::function<std::string(Environment)> issuer_;
  const std::shared_ptr<runtime::Clock> clock_;
  const CredentialStore credentials_;
  std::unique_ptr<runtime::Executor> own_blocking_;
  runtime::Executor* const blocking_;

  // Its initialisation permit comes after the discovery cache and before the nonces.
  DeviceKeyCell device_key_cell_;

  // What the account knows of each origin's DPoP checks; only ever replaced, never removed.
  struct OriginState {
    std::optional<std::string> nonce;
    std::chrono::seconds clock_offset{0};
  };
  mutable bv::Mutex nonce_mutex_ ACQUIRED_AFTER(discovery.mutex);
  std::map<std::string, OriginState, std::less<>> origins_ GUARDED_BY(nonce_mutex_);

  mutable bv::Mutex pending_mutex_;
  std::optional<PendingSignIn> pending_ GUARDED_BY(pending_mutex_);

  mutable bv::Mutex sign_in_error_mutex_;
  std::optional<std::string> sign_in_error_ GUARDED_BY(sign_in_error_mutex_);
};

}  // namespace bv::account
