#pragma once
// An Account for tests against the identity server: its test CA trusted, its issuers pointed at
// the server, an in-memory device key, and no credentials touched at start-up.
#include <gtest/gtest.h>

#include <memory>

#include "account/account.h"
#include "account/device_key_testutil.h"
#include "account/discovery.h"
#include "account/dpop.h"
#include "account/testing/identity_server.h"
#include "account/token_request.h"

namespace bv::account::testing {

// A test suite that shares one identity server; each case uses issuers or paths of its own.
class IdentityServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new IdentityServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok());
    server_->clear_log();
  }
  static inline IdentityServer* server_ = nullptr;
};

inline std::unique_ptr<Account> test_account(const IdentityServer& server,
                                             AccountOptions options = {}) {
  options.delete_credential = [](std::string_view) -> Result<void> { return {}; };
  options.http = server.client_options();
  if (!options.issuer) options.issuer = server.issuer_function();
  auto provider = std::make_shared<ScriptedProvider>();
  provider->name = "memory";
  provider->open = memory_key();
  provider->create = memory_key();
  options.device_key.open_providers = [provider](std::string_view) {
    auto storage = std::make_unique<ScriptedStorage>();
    storage->list = {provider.get()};
    return std::unique_ptr<platform::KeyStorage>(std::move(storage));
  };
  return Account::create("bv-test", std::move(options)).value();
}

// A whole browser sign-in without the browser: an authorization request bound to the account's
// device key (PKCE S256, "openid offline_access"), the server's login form walked as `login`,
// and the code exchanged through request_tokens.
inline UpdaterResult<TokenResponse> sign_in_tokens(Account& account, IdentityServer& server,
                                                   Environment environment,
                                                   const std::string& login) {
  auto endpoints =
      discover_endpoints(*account.http(), account.discovery, account.issuer(environment));
  if (!endpoints) return updater_fail(UpdaterError::other(endpoints.error().text));
  auto key = account.device_key();
  if (!key) return updater_fail(UpdaterError::other(key.error().text));
  const std::string verifier = random_token(32).value();
  const std::string challenge = base64url_encode(sha256(as_bytes(verifier)));
  const net::FormPairs query = {{"response_type", "code"},
                                {"client_id", "brivano-vesk-desktop"},
                                {"redirect_uri", "brivano-vesk://oauth/callback"},
                                {"scope", "openid offline_access"},
                                {"state", random_token(32).value()},
                                {"nonce", random_token(32).value()},
                                {"code_challenge", challenge},
                                {"code_challenge_method", "S256"},
                                {"dpop_jkt", jwk_thumbprint(**key)}};
  auto callback = server.login(
      endpoints->authorization_endpoint.href() + "?" + net::form_urlencoded_serialize(query),
      login);
  if (!callback) return updater_fail(UpdaterError::other(callback.error().text));
  auto url = net::Url::parse(*callback);
  std::string code;
  if (url && url->query()) {
    for (auto& [name, value] : net::form_urlencoded_parse(*url->query())) {
      if (name == "code") code = value;
    }
  }
  return request_tokens(account, environment,
                        {{"grant_type", "authorization_code"},
                         {"code", code},
                         {"redirect_uri", "brivano-vesk://oauth/callback"},
                         {"client_id", "brivano-vesk-desktop"},
                         {"code_verifier", verifier}});
}

}  // namespace bv::account::testing
