#include "account/account.h"

#include <cstdio>
#include <exception>

#include "platform/credentials.h"

namespace bv::account {

std::vector<std::string> legacy_credential_targets(std::string_view app_id) {
  std::vector<std::string> out;
  for (std::string_view word : {"production", "staging", "local"}) {
    out.push_back(std::string(app_id) + "/lumaret-id/" + std::string(word));
  }
  return out;
}

Account::Account(std::string app_id, std::shared_ptr<const net::HttpClient> http)
    : app_id_(std::move(app_id)), http_(std::move(http)) {}

Result<std::unique_ptr<Account>> Account::create(std::string app_id, AccountOptions options) {
  std::function<Result<void>(std::string_view)> remove = std::move(options.delete_credential);
  if (!remove) remove = [](std::string_view target) { return platform::delete_credential(target); };
  for (const std::string& target : legacy_credential_targets(app_id)) {
    if (auto removed = remove(target); !removed) {
      std::fprintf(stderr, "%s\n", removed.error().text.c_str());
    }
  }

  std::shared_ptr<const net::HttpClient> http;
  try {
    http = std::make_shared<const net::HttpClient>(std::move(options.http));
  } catch (const std::exception&) {
    return fail(std::string(kApiClientFailedText));
  }
  return std::unique_ptr<Account>(new Account(std::move(app_id), std::move(http)));
}

net::HttpRequest Account::request(std::string method, std::string url) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = kRequestTimeout;
  request.max_redirects = std::nullopt;
  return request;
}

std::optional<std::string> Account::sign_in_error() const {
  std::lock_guard lock(sign_in_error_mutex_);
  return sign_in_error_;
}

void Account::set_sign_in_error(std::optional<std::string> text) {
  std::lock_guard lock(sign_in_error_mutex_);
  sign_in_error_ = std::move(text);
}

}  // namespace bv::account
