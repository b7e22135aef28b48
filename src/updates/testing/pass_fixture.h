#pragma once
// For the background-update tests: the identity server and the mod API stand-in shared by a
// suite, an account signed in through the real provider (saved sign-ins in memory), an Updater in
// a folder of its own, and the program's parts as an UpdaterApp that each test completes.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "account/testing/account_fixture.h"
#include "account/testing/memory_store.h"
#include "base/temp_dir_testutil.h"
#include "runtime/executor.h"
#include "updates/candidates.h"
#include "updates/testing/mod_api_server.h"
#include "updates/updater.h"

namespace bv::updates::testing {

class PassTest : public ::testing::Test {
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
    auto tokens = account::testing::sign_in_tokens(*account_, *identity_,
                                                   account::Environment::production,
                                                   "user-" + std::to_string(++users_));
    ASSERT_TRUE(tokens && tokens->refresh_token);
    ASSERT_TRUE(account::store_saved_sign_in(
        "bv-test", account::Environment::production,
        account::Saved{*tokens->refresh_token, {"sub", "Name"}}, account_->credentials()));
    updater_ = Updater::create(dir_.path() / "app").value();
    updater_->wall_clock = [] {
      return std::chrono::system_clock::time_point{} +
             std::chrono::milliseconds(1'700'000'000'123);
    };
    api_->set_latest("[]");
    api_->clear_log();

    app_.updater = updater_.get();
    app_.account = account_.get();
    app_.current_environment = [this] { return environment_; };
    app_.api_base_url = [](account::Environment e) -> std::optional<net::Url> {
      if (e == account::Environment::local) return std::nullopt;
      return api_->base();
    };
    app_.blocking = &blocking_;
    app_.game_running = [](const lumaret::GameProfile&) { return false; };
  }

  Status status() {
    bv::MutexLock lock(updater_->status_mutex);
    return updater_->status;
  }
  std::string status_file() {
    std::ifstream in(updater_->status_path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The api/mods/latest requests so far.
  std::vector<ApiRequest> latest_requests() {
    std::vector<ApiRequest> out;
    for (auto& r : api_->log()) {
      if (r.path == "/api/mods/latest") out.push_back(std::move(r));
    }
    return out;
  }

  static inline account::testing::IdentityServer* identity_ = nullptr;
  static inline ModApiServer* api_ = nullptr;
  static inline int users_ = 0;
  bv::testutil::TempDir dir_{"bv-updates"};
  account::testing::MemoryStore store_;
  std::unique_ptr<account::Account> account_;
  std::unique_ptr<Updater> updater_;
  runtime::Executor blocking_{runtime::Executor::Options{"bv-test-block", 0,
                                                         std::chrono::milliseconds(1000)}};
  account::Environment environment_ = account::Environment::production;
  UpdaterApp app_;
};

}  // namespace bv::updates::testing
