// The install command against the identity server, the mod API stand-in and the range server,
// into a game folder of its own through the real engine.
#include "updates/install_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/poll_testutil.h"
#include "base/temp_dir_testutil.h"
#include "peers_testutil.h"
#include "release_testutil.h"
#include "runtime/executor.h"
#include "updates/testing/signed_in_api_test.h"

namespace bv::updates {
namespace {

namespace fs = std::filesystem;
using account::Environment;
using library::Simulator;

// Each case signs a user of its own in (see SignedInApiTest).
class InstallCommand : public testing::SignedInApiTest {
 protected:
  void SetUp() override {
    testing::SignedInApiTest::SetUp();
    if (HasFatalFailure()) return;
    bv_ = fs::canonical(tmp_.path()) / "bv";
    fs::create_directories(bv_ / "content");
    library_ = std::make_unique<library::Library>(tmp_.path() / "game-folders.json",
                                                  library::Roots{{Simulator::bv, bv_}});
    services_.blocking = &blocking_;
    services_.allowed_hosts = {"127.0.0.1"};
    release_ = lumaret::test::build_release({{"content/cars/a/x", "the car"}}, "car-a");
    lumaret::test::write_release(release_, tmp_.path() / "archive.bin");
    server_ = std::make_unique<lumaret::test::RangeServer>(tmp_.path() / "archive.bin");
    api_->set_release("car-a", release_.manifest.release_id,
                      lumaret::write_manifest(release_.manifest), server_->url());
  }

  Result<void> install(InstallArgs args, Environment environment = Environment::production) {
    return sync_install(
        *account_, *library_, services_, environment,
        environment == Environment::local ? std::nullopt : std::optional(api_->base()), args);
  }
  InstallArgs args() const {
    return {Simulator::bv, "car-a", release_.manifest.release_id, std::nullopt, false};
  }

  std::optional<library::LibraryJob> job() {
    MutexLock lock(library_->jobs_mutex);
    auto it = library_->jobs.find({Simulator::bv, "car-a"});
    if (it == library_->jobs.end()) return std::nullopt;
    return it->second;
  }

  bv::testutil::TempDir tmp_{"bv-install-command"};
  fs::path bv_;
  std::unique_ptr<library::Library> library_;
  runtime::Executor blocking_{{.name = "bv-test-jobs"}};
  library::InstallServices services_;
  lumaret::test::Release release_;
  std::unique_ptr<lumaret::test::RangeServer> server_;
};

TEST_F(InstallCommand, StartsTheJobThatInstallsTheRelease) {
  ASSERT_TRUE(install(args()));
  // The job exists once the command has answered.
  ASSERT_TRUE(job());
  bv::testutil::poll_until([&] { return !job()->running; });
  EXPECT_EQ(job()->phase, library::JobPhase::complete);
  EXPECT_TRUE(fs::exists(bv_ / "content/cars/a/x"));
  auto log = api_->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].query, "releaseId=" + release_.manifest.release_id);
}

TEST_F(InstallCommand, RejectionsBeforeAndAfterTheApi) {
  auto r = install(args(), Environment::local);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Sign in to install mods.");
  r = install(args(), Environment::staging);  // nobody signed in there
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Sign in to install mods.");
  EXPECT_TRUE(api_->log().empty());

  InstallArgs other_file = args();
  other_file.file_id = "another-file";
  r = install(other_file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The release file changed. Start the install again.");
  EXPECT_EQ(api_->log().size(), 1u);  // no ticket asked for

  // Another install runs: the release is still fetched, then the job start refuses.
  {
    MutexLock lock(library_->jobs_mutex);
    library_->jobs[{Simulator::bv, "other"}] = library::LibraryJob{
        .mod_id = "other", .phase = library::JobPhase::downloading, .running = true};
  }
  api_->clear_log();
  InstallArgs resumed = args();
  resumed.resume = true;
  r = install(resumed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Another library operation is running.");
  EXPECT_EQ(r.error().code, ErrorCode::busy);
  auto log = api_->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].query, "releaseId=" + release_.manifest.release_id + "&resume=true");
  EXPECT_FALSE(job());
  {
    MutexLock lock(library_->jobs_mutex);
    library_->jobs.clear();
  }

  // A mod id the library refuses reaches the API; its answer decides.
  auto bad = release_.manifest;
  bad.mod_id = "bad id";
  api_->set_release("bad id", bad.release_id, lumaret::write_manifest(bad), server_->url());
  InstallArgs bad_args = args();
  bad_args.mod_id = "bad id";
  r = install(bad_args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Invalid mod id.");
  bad_args.mod_id = "gone";
  r = install(bad_args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The mod is no longer available.");
  EXPECT_EQ(r.error().code, ErrorCode::not_found);  // the mod API's kind, kept

  // A ticket for a plain-HTTP host that is not loopback.
  api_->set_release("car-a", release_.manifest.release_id,
                    lumaret::write_manifest(release_.manifest), "http://cdn.example/a.zip");
  r = install(args());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Download URLs must use HTTPS (or loopback HTTP for development).");
  EXPECT_FALSE(job());
}

}  // namespace
}  // namespace bv::updates
