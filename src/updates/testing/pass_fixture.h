#pragma once
// For the background-update tests: a signed-in account against the suite's identity server and
// mod API stand-in, an Updater in a folder of its own, and the program's parts as an UpdaterApp
// that each test completes.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/temp_dir_testutil.h"
#include "runtime/executor.h"
#include "updates/candidates.h"
#include "updates/testing/signed_in_api_test.h"
#include "updates/updater.h"

namespace bv::updates::testing {

class PassTest : public SignedInApiTest {
 protected:
  void SetUp() override {
    SignedInApiTest::SetUp();
    if (HasFatalFailure()) return;
    updater_ = Updater::create(dir_.path() / "app").value();
    updater_->wall_clock = [] {
      return std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1'700'000'000'123);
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

  bv::testutil::TempDir dir_{"bv-updates"};
  std::unique_ptr<Updater> updater_;
  runtime::Executor blocking_{
      runtime::Executor::Options{"bv-test-block", 0, std::chrono::milliseconds(1000)}};
  account::Environment environment_ = account::Environment::production;
  UpdaterApp app_;
};

}  // namespace bv::updates::testing
