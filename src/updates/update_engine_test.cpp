// Whole passes over real game folders: the library's listing and background install, the sync
// engine downloading from the range server, the mod API stand-in and the identity server, and a
// stand-in process that the second game's running check looks for.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/poll_testutil.h"
#include "library/background_installs.h"
#include "library/library.h"
#include "lumaret/install.h"
#include "lumaret/running.h"
#include "peers_testutil.h"
#include "process_testutil.h"
#include "release_testutil.h"
#include "updates/schedule.h"
#include "updates/testing/pass_fixture.h"
#include "updates/update_pass.h"

namespace bv::updates {
namespace {

namespace fs = std::filesystem;
using library::Simulator;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Pairs a built release with the range server that serves its archive. The server is held by a
// unique_ptr, so a Served can be moved but not copied.
struct Served {
  lumaret::test::Release release;
  std::unique_ptr<lumaret::test::RangeServer> server;
};

// A release of `mod_id` with `files` as (path, content), its ids named after `tag`.
Served serve(const fs::path& dir, const std::string& mod_id, const std::string& tag,
             const std::vector<std::pair<std::string, std::string>>& files,
             const std::vector<std::string>& roots) {
  std::vector<lumaret::test::FileSpec> specs;
  for (const auto& [path, content] : files) specs.push_back({path, content});
  // The release is built first and its ids are set afterwards, before the archive is written and
  // served. For tag "2.0" this gives release "r-2.0", file "f-2.0" and version "2.0", which are
  // the ids the latest answer in SetUp names.
  Served s{lumaret::test::build_release(specs, mod_id, roots), nullptr};
  s.release.manifest.release_id = "r-" + tag;
  s.release.manifest.file_id = "f-" + tag;
  s.release.manifest.version = tag;
  // Each mod and tag pair gets its own archive file, for example "alpha-2.0.bin", so the 1.0 and
  // 2.0 servers of one mod never share a file.
  const fs::path archive = dir / (mod_id + "-" + tag + ".bin");
  lumaret::test::write_release(s.release, archive);
  s.server = std::make_unique<lumaret::test::RangeServer>(archive);
  return s;
}

const lumaret::GameProfile& private_evo() {
  // This is a function-local static, so it is built once on first use. The running hook and the
  // sleeper process in the test both read this same profile.
  static const lumaret::GameProfile profile =
      lumaret::test::with_private_game(lumaret::EVO_PROFILE);
  return profile;
}

// Only the pass's own lines: the library and the engine may write theirs too.
std::string pass_lines(const std::string& err) {
  std::string out;
  std::size_t at = 0;
  // Each line is kept together with its '\n'. That is why the expected texts end in newlines. When
  // the last line has no '\n', `end` becomes the final index, so that line is still taken whole
  // and the loop ends.
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size() - 1;
    std::string line = err.substr(at, end - at + 1);
    if (line.starts_with("Background update")) out += line;
    at = end + 1;
  }
  return out;
}

class EnginePass : public testing::PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    // canonical resolves the temp folder's links and relative parts before the game roots and
    // expected file paths are built from it.
    const fs::path base = fs::canonical(dir_.path());
    bv_ = base / "bv";
    evo_ = base / "Saved Games/BVE/mods";
    fs::create_directories(bv_ / "content");
    fs::create_directories(evo_);
    lib_ = std::make_unique<library::Library>(
        base / "game-folders.json",
        library::Roots{{Simulator::bv, bv_}, {Simulator::bv_evo, evo_}});
    services_.blocking = &blocking_;
    // The same allowed-host list as the direct installs in `install` below, here for the installs
    // the library runs during a pass.
    services_.allowed_hosts = {"127.0.0.1"};
    app_.list_installed_for_update = [this] { return library::list_installed_for_update(*lib_); };
    app_.install_for_update = [this](Simulator s, const lumaret::Manifest& m,
                                     const std::string& url) {
      return library::install_for_update(*lib_, services_, s, m, url);
    };
    // The second game's processes under a name of this test program's own: every test run on the
    // machine shares one process list.
    app_.game_running = [](const lumaret::GameProfile& p) {
      return p == lumaret::EVO_PROFILE && lumaret::game_running(private_evo());
    };

    // Three mods installed by the engine: two for the first game, one for the second.
    alpha1_ = serve(dir_.path(), "alpha", "1.0", {{"content/cars/alpha/body.txt", "alpha one"}},
                    {"content/cars/alpha"});
    gamma1_ = serve(dir_.path(), "gamma", "1.0", {{"content/cars/gamma/x.txt", "gamma"}},
                    {"content/cars/gamma"});
    beta1_ = serve(dir_.path(), "beta", "1.0", {{"beta.kspkg", "beta one"}}, {});
    install(lumaret::BV_PROFILE, bv_, alpha1_);
    install(lumaret::BV_PROFILE, bv_, gamma1_);
    install(lumaret::EVO_PROFILE, evo_, beta1_);

    // 2.0 lengthens body.txt and adds new.txt, so reading both files shows whether the new release
    // replaced the old one.
    alpha2_ = serve(dir_.path(), "alpha", "2.0",
                    {{"content/cars/alpha/body.txt", "alpha two, longer"},
                     {"content/cars/alpha/new.txt", "new file"}},
                    {"content/cars/alpha"});
    api_->set_release("alpha", "r-2.0", lumaret::write_manifest(alpha2_.release.manifest),
                      alpha2_.server->url());
    beta2_ = serve(dir_.path(), "beta", "2.0", {{"beta.kspkg", "beta two"}}, {});
    api_->set_release("beta", "r-2.0", lumaret::write_manifest(beta2_.release.manifest),
                      beta2_.server->url());
    // All three records say a newer release exists. No set_release call is made for gamma, so its
    // ticket request fails, and the pass reports gamma as skipped.
    api_->set_latest(json::write(std::vector<Latest>{
        {"alpha", "r-2.0", "f-2.0", "2.0", true},
        {"beta", "r-2.0", "f-2.0", "2.0", true},
        {"gamma", "r-2.0", "f-2.0", "2.0", true},  // no such release: 404
    }));
    // This overrides the "[]" answer from PassTest::SetUp. The log is cleared so it holds only the
    // requests of the test's own passes.
    api_->clear_log();
  }

  void install(const lumaret::GameProfile& profile, const fs::path& root, const Served& s) {
    lumaret::InstallRequest request;
    request.allowed_hosts = {"127.0.0.1"};
    auto done = lumaret::install(profile, root, s.release.manifest.mod_id, s.release.manifest,
                                 s.server->url(), request);
    ASSERT_TRUE(done) << done.error().text();
  }

  // Captures stderr for exactly one pass. It returns only the "Background update" lines and, when
  // asked, the delay the pass chose for the next run.
  std::string run(milliseconds* delay = nullptr) {
    CaptureStderr();
    const milliseconds d = run_update_pass(app_);
    if (delay) *delay = d;
    return pass_lines(GetCapturedStderr());
  }

  fs::path bv_, evo_;
  std::unique_ptr<library::Library> lib_;
  library::InstallServices services_;
  Served alpha1_, gamma1_, beta1_, alpha2_, beta2_;
};

TEST_F(EnginePass, UpdatesOneDefersOneSkipsOne) {
  // A process carrying the private profile's first process name makes the second game look as if
  // it is running. The poll waits until the process list shows it.
  lumaret::test::NamedSleeper game(dir_.path(), std::string(private_evo().processes[0]));
  ASSERT_TRUE(game.started());
  bv::testutil::poll_until([&] { return lumaret::game_running(private_evo()); });
  ASSERT_TRUE(lumaret::game_running(private_evo()));

  milliseconds delay{};
  // Lines follow the installed list's order: the first game's mods come before the second's. The
  // count is the number of results, so skipped and deferred mods count too.
  EXPECT_EQ(run(&delay),
            "Background update of alpha to 2.0: Updated \n"
            "Background update of gamma to 2.0: Skipped The mod is no longer available.\n"
            "Background update of beta to 2.0: Deferred The game is running. Retrying at the "
            "next check.\n"
            "Background update check finished: 3 update(s) attempted.\n");
  // The next run is due between 6 h (21,600 s) and 6.5 h (23,400,000 ms) later.
  EXPECT_GE(delay, seconds(21600));
  EXPECT_LT(delay, milliseconds(23'400'000));

  EXPECT_EQ(lumaret::test::read_file(bv_ / "content/cars/alpha/body.txt"), "alpha two, longer");
  EXPECT_EQ(lumaret::test::read_file(bv_ / "content/cars/alpha/new.txt"), "new file");
  EXPECT_EQ(lumaret::test::read_file(evo_ / "beta.kspkg"), "beta one");
  // lastRun is PassTest's fixed wall clock in milliseconds. nextRun stays null because only a pass
  // ran here, without the loop that publishes it.
  EXPECT_EQ(
      status_file(),
      R"({"enabled":true,"lastRun":1700000000123,"lastError":null,"results":[)"
      R"({"simulator":"BV","modId":"alpha","version":"2.0","outcome":"updated","message":null},)"
      R"({"simulator":"BV","modId":"gamma","version":"2.0","outcome":"skipped",)"
      R"("message":"The mod is no longer available."},)"
      R"({"simulator":"BV_EVO","modId":"beta","version":"2.0","outcome":"deferred",)"
      R"("message":"The game is running. Retrying at the next check."}],)"
      R"("running":false,"nextRun":null,"suspended":null,"accountError":null})");

  // Nothing of the deferred mod's release was asked for.
  for (const auto& r : api_->log()) EXPECT_EQ(r.path.find("beta"), std::string::npos) << r.path;

  // With the game gone the next pass updates it, and alpha is current.
  game.stop();
  bv::testutil::poll_until([&] { return !lumaret::game_running(private_evo()); });
  // alpha no longer shows up because its installed release now matches the latest record. gamma is
  // still at 1.0, so it is skipped again on every pass.
  EXPECT_EQ(run(),
            "Background update of gamma to 2.0: Skipped The mod is no longer available.\n"
            "Background update of beta to 2.0: Updated \n"
            "Background update check finished: 2 update(s) attempted.\n");
  EXPECT_EQ(lumaret::test::read_file(evo_ / "beta.kspkg"), "beta two");
}

// Builds a one-answer script: status 200 with the ticket JSON as the body text, escaped by
// json::write. It has no "repeat", so the next request to the path gets the set_release ticket.
std::string ticket(const std::string& url) {
  return R"([{"status":200,"body":)" +
         json::write(json::Value::string(R"({"downloadUrl":")" + url + R"(","fileId":"f-2.0"})")) +
         "}]";
}

// Only alpha is listed, so the download requests in the log all belong to this one update.
TEST_F(EnginePass, AnExpiredLinkResumesWithANewTicket) {
  api_->set_latest(json::write(std::vector<Latest>{{"alpha", "r-2.0", "f-2.0", "2.0", true}}));
  // The first ticket's host answers 403; the second ticket (asking to resume) is good.
  api_->script("/api/mods/alpha/download", ticket(alpha2_.server->url("403")));
  EXPECT_EQ(run(),
            "Background update of alpha to 2.0: Updated \n"
            "Background update check finished: 1 update(s) attempted.\n");
  EXPECT_EQ(lumaret::test::read_file(bv_ / "content/cars/alpha/new.txt"), "new file");
  std::vector<std::string> queries;
  for (const auto& r : api_->log()) {
    if (r.path == "/api/mods/alpha/download") queries.push_back(r.query);
  }
  // The first request takes the scripted ticket, whose URL answers 403. The retry adds resume=true
  // and is served the good ticket from set_release.
  EXPECT_EQ(queries, (std::vector<std::string>{"releaseId=r-2.0", "releaseId=r-2.0&resume=true"}));
}

TEST_F(EnginePass, AnExpiredLinkTwiceFails) {
  api_->set_latest(json::write(std::vector<Latest>{{"alpha", "r-2.0", "f-2.0", "2.0", true}}));
  // Every ticket now points at the 403 URL, so the resumed request gets an expired link as well.
  api_->set_release("alpha", "r-2.0", lumaret::write_manifest(alpha2_.release.manifest),
                    alpha2_.server->url("403"));
  EXPECT_EQ(run(),
            "Background update of alpha to 2.0: Failed download URL expired\n"
            "Background update check finished: 1 update(s) attempted.\n");
  // The failed update leaves the 1.0 files in place.
  EXPECT_EQ(lumaret::test::read_file(bv_ / "content/cars/alpha/body.txt"), "alpha one");
}

}  // namespace
}  // namespace bv::updates
