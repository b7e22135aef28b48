// Passes against the identity server and the mod API stand-in, with the library's listing and
// install played by the test.
#include "updates/update_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/utf8.h"
#include "updates/schedule.h"
#include "updates/testing/pass_fixture.h"

namespace bv::updates {
namespace {

using account::Environment;
using account::UpdaterError;
using library::Simulator;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Every release the tests publish has version "2.0", which is the "to 2.0" in each expected
// diagnostic line.
lumaret::Manifest manifest_of(const std::string& mod_id, const std::string& release_id,
                              const std::string& file_id) {
  lumaret::Manifest m = testing::test_manifest(mod_id, release_id, file_id);
  m.version = "2.0";
  return m;
}

std::string latest_json(const std::vector<Latest>& records) { return json::write(records); }

// One call of the install hook, kept so a test can check which mod was installed, for which game
// and from which URL.
struct InstallCall {
  Simulator simulator;
  std::string mod_id;
  std::string url;
};

class Pass : public testing::PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    // The listing hands the pass a copy of installed_ as it is when the pass runs, so a test fills
    // installed_ before calling run.
    app_.list_installed_for_update = [this] { return installed_; };
    app_.install_for_update = [this](Simulator s, const lumaret::Manifest& m,
                                     const std::string& url) -> lumaret::Result<void> {
      // The lock keeps installs_ whole should the pass call the hook from another thread. The call
      // number given to on_install_ counts this call, so the first install of a pass is call 1.
      std::lock_guard lock(mutex_);
      installs_.push_back({s, m.mod_id, url});
      if (on_install_) return on_install_(m.mod_id, installs_.size());
      return {};
    };
  }
  // A release of `mod_id` whose ticket names `url`, and its latest record.
  Latest release(const std::string& mod_id, const std::string& url = "https://dl.test/a.zip") {
    // The release id and the file id are built from the mod id (r2-m and f2-m for mod "m"). An
    // installed entry with file "f1" is therefore out of date, and one with "f2-m" is current.
    api_->set_release(mod_id, "r2-" + mod_id,
                      lumaret::write_manifest(manifest_of(mod_id, "r2-" + mod_id, "f2-" + mod_id)),
                      url);
    return Latest{mod_id, "r2-" + mod_id, "f2-" + mod_id, "2.0", true};
  }
  // Returns the pass's delay. Everything the pass wrote to the standard error stream goes to *err
  // when one is given, and is dropped otherwise.
  milliseconds run(std::string* err = nullptr) {
    CaptureStderr();
    const milliseconds delay = run_update_pass(app_);
    const std::string text = GetCapturedStderr();
    if (err) *err = text;
    return delay;
  }

  std::vector<UpdatableMod> installed_;
  std::mutex mutex_;
  std::vector<InstallCall> installs_;
  std::function<lumaret::Result<void>(const std::string&, std::size_t)> on_install_;
};

TEST_F(Pass, SkippedPassesLeaveNoTrace) {
  installed_ = {{"m", "f1", std::nullopt, Simulator::bv}};
  api_->set_latest(latest_json({release("m")}));
  const Status before = status();

  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // An account whose credential store is empty has nobody signed in; the last case swaps it in.
  account::testing::MemoryStore empty_store;
  account::AccountOptions empty;
  empty.credentials = empty_store.store;
  auto other_account = account::testing::test_account(*identity_, std::move(empty));
  // Each case stops the pass before it does any work. The pass must return 21600 s, the pass
  // interval, with no diagnostic line, no request and no install.
  const Case cases[] = {
      {"local environment", [&] { environment_ = Environment::local; }},
      {"updates off", [&] { updater_set_enabled(*updater_, false); }},
      {"suspended",
       [&] {
         bv::MutexLock lock(updater_->status_mutex);
         updater_->status.suspended = "Refused.";
       }},
      {"nobody signed in", [&] { app_.account = other_account.get(); }},
  };
  for (const Case& c : cases) {
    c.arrange();
    std::string err;
    EXPECT_EQ(run(&err), seconds(21600)) << c.name;
    EXPECT_EQ(err, "") << c.name;
    // The switch and the suspension are what the cases themselves change, so they are set back
    // before the comparison. Anything else, such as lastRun or the results, must be untouched.
    Status now = status();
    now.enabled = before.enabled;
    now.suspended.reset();
    EXPECT_EQ(now, before) << c.name;
    EXPECT_TRUE(api_->log().empty()) << c.name;
    EXPECT_TRUE(installs_.empty()) << c.name;
    // Undo for the next case.
    environment_ = Environment::production;
    updater_set_enabled(*updater_, true);
    {
      bv::MutexLock lock(updater_->status_mutex);
      updater_->status.suspended.reset();
    }
    app_.account = account_.get();
  }
}

TEST_F(Pass, NoInstalledModsSendsNothing) {
  std::string err;
  const milliseconds delay = run(&err);
  // With no error the delay is the six-hour interval plus at most half an hour, so it lies between
  // 21,600,000 and 23,400,000 ms.
  EXPECT_GE(delay, seconds(21600));
  EXPECT_LT(delay, milliseconds(23'400'000));
  EXPECT_EQ(err, "Background update check finished: 0 update(s) attempted.\n");
  // An empty list of installed mods sends not even a latest request.
  EXPECT_TRUE(api_->log().empty());
  const Status s = status();
  EXPECT_TRUE(s.results.empty());
  EXPECT_EQ(s.last_error, std::nullopt);
  // A finished pass records lastRun from the fixture's wall clock, even when it has no results.
  EXPECT_EQ(s.last_run, 1'700'000'000'123u);
  EXPECT_FALSE(s.running);
}

TEST_F(Pass, LatestAskedInSortedGroupsOfAThousand) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2500; ++i) {
    char id[16];
    // 7919 shares no factor with 2500, so i*7919 mod 2500 visits each of 0..2499 once, in
    // scrambled order. For example, i = 1 gives 7919 - 3*2500 = 419, that is "mod-0419".
    std::snprintf(id, sizeof id, "mod-%04d", (i * 7919) % 2500);  // listed out of order
    ids.push_back(id);
    installed_.push_back({id, "f1", std::nullopt, Simulator::bv});
  }
  // The same id for both games is sent once.
  installed_.push_back({ids[0], "f1", std::nullopt, Simulator::bv_evo});
  std::string err;
  (void)run(&err);
  EXPECT_EQ(err, "Background update check finished: 0 update(s) attempted.\n");

  auto requests = latest_requests();
  ASSERT_EQ(requests.size(), 3u);
  // ids is sorted only here, after installed_ was filled in scrambled order. This gives the order
  // the requests must carry: 2500 ids split into groups of 1000, 1000 and 500.
  std::sort(ids.begin(), ids.end());
  const std::size_t sizes[] = {1000, 1000, 500};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    // Every body sets evoExternalLiveries to true and lists its group's ids in sorted order.
    std::string expected = R"({"evoExternalLiveries":true,"modIds":[)";
    for (std::size_t k = 0; k < sizes[i]; ++k) {
      expected += (k ? ",\"" : "\"") + ids[at + k] + "\"";
    }
    expected += "]}";
    EXPECT_EQ(requests[i].body, expected) << "request " << i;
    at += sizes[i];
  }
}

TEST_F(Pass, AnErrorOfTheSecondGroupStopsThePass) {
  for (int i = 0; i < 2500; ++i) {
    // The ids m10000 to m12499 all have five digits, so they sort in number order and make three
    // groups.
    installed_.push_back({"m" + std::to_string(10000 + i), "f1", std::nullopt, Simulator::bv});
  }
  api_->set_latest(latest_json({release("m10000")}));
  // The first group gets an empty answer and the second a 404. The third group is never asked and
  // no mod is installed, because a latest error ends the whole pass before any update.
  api_->script("/api/mods/latest", R"([{"status":200,"body":"[]"},{"status":404}])");
  std::string err;
  const milliseconds delay = run(&err);
  EXPECT_EQ(err, "Background update check stopped: The mod is no longer available.\n");
  EXPECT_EQ(latest_requests().size(), 2u);
  EXPECT_TRUE(installs_.empty());
  // A pass that stops on an error comes back in 30 to 60 minutes, not six hours.
  EXPECT_GE(delay, seconds(1800));
  EXPECT_LT(delay, seconds(3600));
  const Status s = status();
  EXPECT_EQ(s.last_error, "The mod is no longer available.");
  EXPECT_TRUE(s.results.empty());
}

TEST_F(Pass, EveryCandidateGetsAResultUntilAStopError) {
  // Each entry tests one outcome. d-current already has f2-d-current, which is the latest file, so
  // it is no candidate and gets neither a line nor a result.
  installed_ = {
      {"a-up", "f1", std::nullopt, Simulator::bv},
      {"b-evo", "f1", std::nullopt, Simulator::bv_evo},
      {"c-gone", "f1", std::nullopt, Simulator::bv},
      {"d-current", "f2-d-current", std::nullopt, Simulator::bv},
      {"e-wrong", "f1", std::nullopt, Simulator::bv},
      {"f-busy", "f1", std::nullopt, Simulator::bv},
      {"g-limited", "f1", std::nullopt, Simulator::bv},
      {"h-never", "f1", std::nullopt, Simulator::bv},
  };
  std::vector<Latest> latest = {release("a-up"),   release("b-evo"),     release("d-current"),
                                release("f-busy"), release("g-limited"), release("h-never")};
  // c-gone has a latest record but no release, so its request gets a 404 and the mod is Skipped.
  latest.push_back({"c-gone", "r2-c-gone", "f2-c-gone", "2.0", true});  // no release: 404
  // A manifest that names another release.
  api_->set_release("e-wrong", "r2-e-wrong",
                    lumaret::write_manifest(manifest_of("e-wrong", "other", "f2-e-wrong")),
                    "https://dl.test/e");
  latest.push_back({"e-wrong", "r2-e-wrong", "f2-e-wrong", "2.0", true});
  api_->set_latest(latest_json(latest));
  // The 429 with Retry-After 120 is a stop error. g-limited gets its Failed line, the pass stops
  // there, and the delay is exactly the 120 s the server asked for.
  api_->script("/api/mods/g-limited/download",
               R"([{"status":429,"headers":[["Retry-After","120"]]}])");
  // Only the EVO game reports running, so b-evo is deferred without a single request while the bv
  // mods go on.
  app_.game_running = [](const lumaret::GameProfile& p) { return p == lumaret::EVO_PROFILE; };
  on_install_ = [](const std::string& mod_id, std::size_t) -> lumaret::Result<void> {
    // An install that reports busy is deferred with the same game-running text.
    if (mod_id == "f-busy") return lumaret::fail(lumaret::Error::busy());
    return {};
  };

  std::string err;
  const milliseconds delay = run(&err);
  EXPECT_EQ(delay, seconds(120));
  EXPECT_EQ(err,
            "Background update of a-up to 2.0: Updated \n"
            "Background update of b-evo to 2.0: Deferred The game is running. Retrying at the "
            "next check.\n"
            "Background update of c-gone to 2.0: Skipped The mod is no longer available.\n"
            "Background update of e-wrong to 2.0: Failed The server returned an install manifest "
            "for a different mod or release.\n"
            "Background update of f-busy to 2.0: Deferred The game is running. Retrying at the "
            "next check.\n"
            "Background update of g-limited to 2.0: Failed Too many downloads right now. Retrying "
            "later.\n"
            "Background update check stopped: Too many downloads right now. Retrying later.\n");
  // Only a-up and f-busy reached the install hook. e-wrong failed on its manifest, and g-limited
  // failed on its ticket before any install.
  ASSERT_EQ(installs_.size(), 2u);
  EXPECT_EQ(installs_[0].mod_id, "a-up");
  EXPECT_EQ(installs_[0].url, "https://dl.test/a.zip");
  EXPECT_EQ(installs_[1].mod_id, "f-busy");
  const Status s = status();
  // There are six results, in candidate order: a-up, b-evo, c-gone, e-wrong, f-busy and g-limited.
  // The deferred b-evo is therefore at index 1; d-current and h-never have no result.
  ASSERT_EQ(s.results.size(), 6u);
  EXPECT_EQ(s.results[1], (ModResult{Simulator::bv_evo, "b-evo", "2.0", UpdateOutcome::deferred,
                                     std::string(kGameRunningText)}));
  EXPECT_EQ(s.last_error, "Too many downloads right now. Retrying later.");
  // Nothing at all was asked for the deferred mod or the one after the stop.
  for (const auto& r : api_->log()) {
    EXPECT_EQ(r.path.find("b-evo"), std::string::npos) << r.path;
    EXPECT_EQ(r.path.find("h-never"), std::string::npos) << r.path;
  }
}

TEST_F(Pass, AnExpiredLinkIsAskedForOnceMoreWithResume) {
  installed_ = {{"m", "f1", std::nullopt, Simulator::bv}, {"n", "f1", std::nullopt, Simulator::bv}};
  api_->set_latest(latest_json({release("m"), release("n")}));
  // call counts across the whole pass. Call 1 is m's first install, which expires; m's retry is
  // call 2 and succeeds.
  on_install_ = [](const std::string& mod_id, std::size_t call) -> lumaret::Result<void> {
    // m expires once, n every time.
    if (mod_id == "m" && call == 1) return lumaret::fail(lumaret::Error::url_expired());
    if (mod_id == "n") return lumaret::fail(lumaret::Error::url_expired());
    return {};
  };
  std::string err;
  (void)run(&err);
  // "2 update(s) attempted" counts mods, not the four installs.
  EXPECT_EQ(err,
            "Background update of m to 2.0: Updated \n"
            "Background update of n to 2.0: Failed download URL expired\n"
            "Background update check finished: 2 update(s) attempted.\n");
  // Each mod gets its first install and one retry after the expired link, and n gets no third.
  EXPECT_EQ(installs_.size(), 4u);
  std::vector<std::string> tickets;
  std::size_t manifests = 0;
  for (const auto& r : api_->log()) {
    if (r.path.ends_with("/download")) tickets.push_back(r.path + "?" + r.query);
    if (r.path.ends_with("/manifest")) ++manifests;
  }
  // The manifest is asked for again with each new ticket, and only the retry's ticket carries
  // resume=true.
  EXPECT_EQ(manifests, 4u);
  EXPECT_EQ(tickets, (std::vector<std::string>{"/api/mods/m/download?releaseId=r2-m",
                                               "/api/mods/m/download?releaseId=r2-m&resume=true",
                                               "/api/mods/n/download?releaseId=r2-n",
                                               "/api/mods/n/download?releaseId=r2-n&resume=true"}));
}

TEST_F(Pass, AFailureTextCannotForgeALineOfTheLog) {
  installed_ = {{"m", "f1", std::nullopt, Simulator::bv}};
  api_->set_latest(latest_json({release("m")}));
  on_install_ = [](const std::string&, std::size_t) -> lumaret::Result<void> {
    return lumaret::fail(
        lumaret::Error::corrupt("bad\nBackground update check finished: 9 update(s) attempted."));
  };
  std::string err;
  (void)run(&err);
  // The newline inside the failure text is written as a backslash and an n, so the text stays on
  // its own line: there are exactly the mod's line and the closing line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("bad\\nBackground update check finished: 9"), std::string::npos) << err;
}

TEST_F(Pass, SwitchedOffDuringAnInstallEndsAfterIt) {
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    installed_.push_back({id, "f1", std::nullopt, Simulator::bv});
  }
  api_->set_latest(
      latest_json({release("a"), release("b"), release("c"), release("d"), release("e")}));
  on_install_ = [this](const std::string& mod_id, std::size_t) -> lumaret::Result<void> {
    // The switch goes off inside b's install. b's result still counts, but c, d and e are not
    // tried.
    if (mod_id == "b") updater_set_enabled(*updater_, false);
    return {};
  };
  std::string err;
  const milliseconds delay = run(&err);
  // Being switched off is no error, so the pass ends with the ordinary long delay.
  EXPECT_GE(delay, seconds(21600));
  EXPECT_EQ(err,
            "Background update of a to 2.0: Updated \n"
            "Background update of b to 2.0: Updated \n"
            "Background update check finished: 2 update(s) attempted.\n");
  EXPECT_EQ(status().results.size(), 2u);
}

TEST_F(Pass, SignInNeededStopsAfterThatModsResult) {
  installed_ = {{"a", "f1", std::nullopt, Simulator::bv},
                {"b", "f1", std::nullopt, Simulator::bv},
                {"c", "f1", std::nullopt, Simulator::bv},
                {"d", "f1", std::nullopt, Simulator::bv}};
  api_->set_latest(latest_json({release("a"), release("b"), release("c"), release("d")}));
  // Two 401s for the third manifest, the second for an invalid token: the account gives up the
  // sign-in.
  api_->script(
      "/api/mods/c/releases/r2-c/manifest",
      R"([{"status":401},{"status":401,"headers":[["WWW-Authenticate","DPoP error=\"invalid_token\""]]}])");
  std::string err;
  const milliseconds delay = run(&err);
  // A stop for sign-in comes back after the ordinary interval, not after 30 to 60 minutes.
  EXPECT_GE(delay, seconds(21600));
  EXPECT_EQ(err,
            "Background update of a to 2.0: Updated \n"
            "Background update of b to 2.0: Updated \n"
            "Background update of c to 2.0: Failed Sign in again to keep mods up to date.\n"
            "Background update check stopped: Sign in again to keep mods up to date.\n");
  // a, b and c have results; d is never tried.
  EXPECT_EQ(status().results.size(), 3u);
}

// A refusal whose detail runs to 3 MB is kept, in the result, as `lastError` and as the
// suspension, cut to a few KiB on a character boundary; the saved status reads back at the next
// start with the user's switch as it was set.
TEST_F(Pass, AHugeRefusalTextIsCutWhereverItIsKeptOrShown) {
  installed_ = {{"a", "f1", std::nullopt, Simulator::bv}};
  api_->set_latest(latest_json({release("a")}));
  // 3 MB of two-byte characters: a cut may fall inside one. The stand-in grows the answer.
  const std::size_t repeats = 1'500'000;
  api_->script("/api/mods/a/download", R"([{"status":403,"body":"{\"detail\":\"Refused:@\"}",)"
                                       R"("grow":{"at":"@","text":"\u00e9","times":)" +
                                           std::to_string(repeats) + "}}]");
  std::string detail = "Refused:";  // eight bytes: the cut falls inside a character
  for (std::size_t i = 0; i < repeats; ++i) detail += "\xC3\xA9";
  std::string err;
  (void)run(&err);
  // Switching off saves the status once more with enabled false, so the Updater created again at
  // the end has a known switch to read back.
  updater_set_enabled(*updater_, false);

  // The expected text is the detail cut to at most kMaxServerTextBytes bytes on a character
  // boundary, with a fixed ending added.
  const std::string kept = utf8_truncate(detail, kMaxServerTextBytes);
  ASSERT_LE(kept.size(), kMaxServerTextBytes);
  ASSERT_TRUE(kept.ends_with("\xE2\x80\xA6"));
  EXPECT_TRUE(utf8_valid(kept));
  const Status s = status();
  EXPECT_TRUE(s.last_error == kept) << s.last_error.value_or("(none)").substr(0, 200);
  // The 403 refusal both sets lastError and suspends later passes, with the same cut text in each.
  EXPECT_TRUE(s.suspended == kept);
  ASSERT_EQ(s.results.size(), 1u);
  EXPECT_TRUE(s.results[0].message == kept) << s.results[0].message.value_or("").substr(0, 200);
  // Neither the saved file nor the captured lines hold anything near the 3 MB detail.
  EXPECT_LT(status_file().size(), 4 * kMaxServerTextBytes);
  EXPECT_LT(err.size(), 3 * kMaxServerTextBytes) << "the lines are cut too";

  // A new start resets the suspension, so only the switch, lastError and results are compared.
  auto restarted = Updater::create(dir_.path() / "app");
  ASSERT_TRUE(restarted);
  bv::MutexLock lock((*restarted)->status_mutex);
  EXPECT_FALSE((*restarted)->status.enabled);
  EXPECT_TRUE((*restarted)->status.last_error == kept);
  EXPECT_TRUE((*restarted)->status.results == s.results);
}

TEST_F(Pass, AFailedListingIsThePassError) {
  // A listing that throws ends the pass before any request. Its message becomes the pass error,
  // after "task failed: ".
  app_.list_installed_for_update = []() -> std::vector<UpdatableMod> {
    throw std::runtime_error("listing fault");
  };
  std::string err;
  (void)run(&err);
  EXPECT_EQ(err, "Background update check stopped: task failed: listing fault\n");
  const Status s = status();
  EXPECT_EQ(s.last_error, "task failed: listing fault");
  EXPECT_FALSE(s.running);
}

TEST_F(Pass, AnExceptionEscapingThePassStillFinishesIt) {
  installed_ = {{"m", "f1", std::nullopt, Simulator::bv}};
  api_->set_latest(latest_json({release("m")}));
  app_.game_running = [](const lumaret::GameProfile&) -> bool {
    throw std::runtime_error("process scan fault");
  };
  // This throwing install hook is never reached in this run, because the pass fails on
  // game_running first.
  app_.install_for_update = [](Simulator, const lumaret::Manifest&,
                               const std::string&) -> lumaret::Result<void> {
    throw std::runtime_error("never reached");
  };
  std::string err;
  const milliseconds delay = run(&err);
  EXPECT_EQ(err, "Background update check stopped: task failed: process scan fault\n");
  // An escaped exception counts as an error, so the next pass comes in 30 to 60 minutes.
  EXPECT_GE(delay, seconds(1800));
  EXPECT_LT(delay, seconds(3600));
  const Status s = status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.last_error, "task failed: process scan fault");

  // An install task that throws is that mod's failure; the pass goes on.
  app_.game_running = [](const lumaret::GameProfile&) { return false; };
  (void)run(&err);
  // The second run overwrites err. The same throwing install hook now fails only that mod, and the
  // pass finishes normally.
  EXPECT_EQ(err,
            "Background update of m to 2.0: Failed task failed: never reached\n"
            "Background update check finished: 1 update(s) attempted.\n");
}

}  // namespace
}  // namespace bv::updates
