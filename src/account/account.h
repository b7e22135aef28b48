#pragma once
// The account's managed state: created once at start-up from the application identifier and
// shared by the account commands, the install command and the background updates.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/http.h"

namespace bv::account {

// Every request of the account (identity server and mod API) is limited to 30 s in all, from
// connecting to the last body byte, and never follows a redirect.
inline constexpr std::chrono::seconds kRequestTimeout{30};

inline constexpr std::string_view kApiClientFailedText = "failed to create the API client";

// The credential names of an earlier naming, "{app id}/lumaret-id/{production|staging|local}",
// in the order in which start-up deletes them.
[[nodiscard]] std::vector<std::string> legacy_credential_targets(std::string_view app_id);

struct AccountOptions {
  // Deletes one saved credential; a missing one is success. The platform's credential store
  // unless a test puts a stand-in here.
  std::function<Result<void>(std::string_view target)> delete_credential;
  // Test code adds its certificate authority here; the program leaves it empty.
  net::HttpClientOptions http;
};

class Account {
 public:
  // Deletes the credentials of the older naming (each failure is one line with its text on the
  // standard error stream, and the next name follows), then builds the HTTP client. The only
  // failure is kApiClientFailedText, which the caller treats as fatal: start-up stops with that
  // message. The state starts with no sign-in error.
  [[nodiscard]] static Result<std::unique_ptr<Account>> create(std::string app_id,
                                                               AccountOptions options = {});

  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // A request with the account's limits (kRequestTimeout, redirects not followed).
  [[nodiscard]] static net::HttpRequest request(std::string method, std::string url);

  [[nodiscard]] const std::string& app_id() const { return app_id_; }
  // Shared by every request of the account; safe to use from any thread.
  [[nodiscard]] const std::shared_ptr<const net::HttpClient>& http() const { return http_; }

  // The text of the last failed sign-in, none when the last attempt did not fail or none was
  // made. Reported by `updater_status` as `accountError`.
  [[nodiscard]] std::optional<std::string> sign_in_error() const;
  void set_sign_in_error(std::optional<std::string> text);

 private:
  Account(std::string app_id, std::shared_ptr<const net::HttpClient> http);

  const std::string app_id_;
  const std::shared_ptr<const net::HttpClient> http_;

  // A plain mutex, held only to copy or replace the text.
  mutable std::mutex sign_in_error_mutex_;
  std::optional<std::string> sign_in_error_;
};

}  // namespace bv::account
