#pragma once
// An Account for tests against the identity server: its test CA trusted, its issuers pointed at
// the server, an in-memory device key, and no credentials touched at start-up.
#include <memory>

#include "account/account.h"
#include "account/device_key_testutil.h"
#include "account/testing/identity_server.h"

namespace bv::account::testing {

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

}  // namespace bv::account::testing
