#pragma once
// A test suite that shares one identity server and one mod API stand-in; each case signs a user
// of its own in through the real provider, into an account whose saved sign-ins live in memory
// (production environment).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "account/testing/account_fixture.h"
#include "account/testing/memory_store.h"
#include "lumaret/manifest.h"
#include "updates/testing/mod_api_server.h"

namespace bv::updates::testing {

class SignedInApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    identity_ = new account::testing::IdentityServer();
    api_ = new ModApiServer(*identity_);
  }
  static void TearDownTestSuite() {
    delete api_;
    delete identity_;
  }
  void SetUp() override {
    ASSERT_TRUE(identity_->ok());
    ASSERT_TRUE(api_->ok());
    account::AccountOptions options;
    options.credentials = store_.store;
    account_ = account::testing::test_account(*identity_, std::move(options));
    auto tokens =
        account::testing::sign_in_tokens(*account_, *identity_, account::Environment::production,
                                         "user-" + std::to_string(++users_));
    ASSERT_TRUE(tokens && tokens->refresh_token);
    ASSERT_TRUE(account::store_saved_sign_in(
        "bv-test", account::Environment::production,
        account::Saved{*tokens->refresh_token, {"sub", "Name"}}, account_->credentials()));
    identity_->clear_log();
    api_->clear_log();
  }

  static inline account::testing::IdentityServer* identity_ = nullptr;
  static inline ModApiServer* api_ = nullptr;
  static inline int users_ = 0;
  account::testing::MemoryStore store_;
  std::unique_ptr<account::Account> account_;
};

// A one-file manifest of the given mod, release and file that the engine's reader accepts.
inline lumaret::Manifest test_manifest(std::string mod_id, std::string release_id,
                                       std::string file_id) {
  lumaret::Manifest m;
  m.format = 1;
  m.mod_id = std::move(mod_id);
  m.release_id = std::move(release_id);
  m.file_id = std::move(file_id);
  m.version = "1.0";
  m.archive_size = 3;
  m.roots = {"content/cars/x"};
  m.entries.push_back(lumaret::Entry{.path = "content/cars/x/a.txt",
                                     .size = 3,
                                     .sha256 = std::string(64, '0'),
                                     .crc32 = 0,
                                     .offset = 0,
                                     .csize = 3,
                                     .method = lumaret::Method::Store});
  return m;
}

}  // namespace bv::updates::testing
