/*
 * Builds the account's shared state. create makes the HTTP client, constructs the Account with a
 * default for each empty option, and posts the removal of the older-named credentials to the
 * blocking pool without waiting for it. The other methods are short reads and writes of
 * mutex-guarded slots: one map per origin holding the DPoP nonce and clock offset, the pending
 * sign-in, and the sign-in error. Each method holds only its own mutex, and only for the copy or
 * store.
 */
#include "account/account.h"

#include <chrono>
#include <exception>
#include <utility>

#include "base/diag.h"
#include "platform/credentials.h"

namespace bv::account {

// The order is fixed as production, staging, local: app id "app" gives "app/lumaret-id/production"
// first and "app/lumaret-id/local" last.
std::vector<std::string> legacy_credential_targets(std::string_view app_id) {
  std::vector<std::string> out;
  for (std::string_view word : {"production", "staging", "local"}) {
    out.push_back(std::string(app_id) + "/lumaret-id/" + std::string(word));
  }
  return out;
}

namespace {

// Gives null when the caller supplied a pool, so the account owns a pool only when it has to.
std::unique_ptr<runtime::Executor> own_pool_unless(runtime::Executor* given) {
  if (given) return nullptr;
  return std::make_unique<runtime::Executor>(runtime::Executor::Options{.name = "bv-account"});
}

}  // namespace

// own_blocking_ is declared before blocking_, so it is already built when blocking_ reads
// own_blocking_.get(). The credential store falls back to the platform's when `read` alone is
// empty, so a test supplies all three operations or none.
Account::Account(std::string app_id, std::shared_ptr<const net::HttpClient> http,
                 AccountOptions options)
    : app_id_(std::move(app_id)),
      http_(std::move(http)),
      issuer_(options.issuer ? std::move(options.issuer)
                             : std::function<std::string(Environment)>(issuer_url)),
      clock_(options.clock ? std::move(options.clock) : runtime::real_clock()),
      credentials_(options.credentials.read ? std::move(options.credentials)
                                            : platform_credential_store()),
      own_blocking_(own_pool_unless(options.blocking)),
      blocking_(options.blocking ? options.blocking : own_blocking_.get()),
      device_key_cell_(std::move(options.device_key)) {}

// The cell and the pool decide whether the key is opened now or already held.
Result<std::shared_ptr<DeviceKey>> Account::device_key() {
  return account::device_key(device_key_cell_, *blocking_);
}

Result<std::unique_ptr<Account>> Account::create(std::string app_id, AccountOptions options) {
  // delete_credential wins over credentials.remove. Both are read here, before options is moved
  // into the constructor. If both are empty, the task uses the platform call with its deadline.
  std::function<Result<void>(std::string_view)> remove = std::move(options.delete_credential);
  if (!remove) remove = options.credentials.remove;

  std::shared_ptr<const net::HttpClient> http;
  // Any std::exception from building the client becomes kApiClientFailedText.
  try {
    http = std::make_shared<const net::HttpClient>(std::move(options.http));
  } catch (const std::exception&) {
    return fail(std::string(kApiClientFailedText), ErrorCode::other);
  }
  // app_id is copied, not moved, because the removal task below still needs it.
  std::unique_ptr<Account> account(new Account(app_id, std::move(http), std::move(options)));

  // The older names are never read, so nothing waits for their removal: it runs on the blocking
  // pool, and the start goes on. The store's calls wait up to 25 s for each message a service
  // does not answer (a service that has taken its name and never answers held the start for
  // minutes): the three removals share one time to answer by, after which each one left fails
  // at once, still with its own line.
  auto removal = [app_id = std::move(app_id), remove = std::move(remove)] {
    // The deadline is taken when the task starts, not when it is posted, so the 10 s count from
    // the first removal. Only the platform call receives it.
    const auto answer_by = std::chrono::steady_clock::now() + kLegacyRemovalWait;
    for (const std::string& target : legacy_credential_targets(app_id)) {
      auto removed = remove ? remove(target) : platform::delete_credential(target, answer_by);
      // A failure prints one line, and the loop goes on to the next name.
      if (!removed) diag("{}", removed.error().text);
    }
  };
  // If the post is refused, nothing is removed, but the account is still returned.
  if (!account->blocking_->post(std::move(removal))) {
    diag("Could not remove the saved sign-ins of the older naming: the program is closing");
  }
  return account;
}

net::HttpRequest Account::request(std::string method, std::string url) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = kRequestTimeout;
  // nullopt makes the client hand back a 3xx response instead of following it.
  request.max_redirects = std::nullopt;
  return request;
}

// A lookup by string_view needs no temporary string, because the map's comparator is std::less<>.
std::optional<std::string> Account::dpop_nonce(std::string_view origin) const {
  bv::MutexLock lock(nonce_mutex_);
  if (auto it = origins_.find(origin); it != origins_.end()) return it->second.nonce;
  return std::nullopt;
}

void Account::store_dpop_nonce(std::string origin, std::string nonce) {
  bv::MutexLock lock(nonce_mutex_);
  // operator[] creates a missing origin with offset 0 and replaces only the nonce.
  origins_[std::move(origin)].nonce = std::move(nonce);
}

std::chrono::seconds Account::clock_offset(std::string_view origin) const {
  bv::MutexLock lock(nonce_mutex_);
  if (auto it = origins_.find(origin); it != origins_.end()) return it->second.clock_offset;
  return std::chrono::seconds{0};
}

void Account::store_clock_offset(std::string origin, std::chrono::seconds offset) {
  bv::MutexLock lock(nonce_mutex_);
  // Keeps any nonce already stored for the origin.
  origins_[std::move(origin)].clock_offset = offset;
}

void Account::set_pending_sign_in(PendingSignIn pending) {
  bv::MutexLock lock(pending_mutex_);
  pending_ = std::move(pending);
}

std::optional<PendingSignIn> Account::take_pending_sign_in() {
  bv::MutexLock lock(pending_mutex_);
  // Reading and emptying the slot happen under one hold, so a second caller gets nullopt.
  return std::exchange(pending_, std::nullopt);
}

std::optional<PendingSignIn> Account::take_pending_sign_in_if(
    const std::function<bool(const PendingSignIn&)>& matches) {
  bv::MutexLock lock(pending_mutex_);
  // matches runs while pending_mutex_ is held. A rejected or absent attempt leaves the slot
  // unchanged.
  if (!pending_ || !matches(*pending_)) return std::nullopt;
  return std::exchange(pending_, std::nullopt);
}

std::optional<std::string> Account::sign_in_error() const {
  bv::MutexLock lock(sign_in_error_mutex_);
  return sign_in_error_;
}

void Account::set_sign_in_error(std::optional<std::string> text) {
  bv::MutexLock lock(sign_in_error_mutex_);
  sign_in_error_ = std::move(text);
}

}  // namespace bv::account
