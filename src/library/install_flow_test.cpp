// Install jobs end to end through the real engine, downloading from the range server: website
// jobs with and without the review, cancel, discard and resume, uninstall, the background
// updates' installs and listing, and a job whose body throws.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "base/poll_testutil.h"
#include "base/unique_fd.h"
#include "forwarding_fs_testutil.h"
#include "library/background_installs.h"
#include "library/folder_selection.h"
#include "library/game_paths.h"
#include "library/install_jobs.h"
#include "library/install_review.h"
#include "library/library_home_testutil.h"
#include "library/listing.h"
#include "library/uninstall.h"
#include "peers_testutil.h"
#include "runtime/clock.h"
#include "runtime/executor.h"

namespace bv::library {
namespace {

namespace fs = std::filesystem;
using lumaret::test::Release;
using testutil::LibraryHome;
using testutil::small_release;

// A dialog the test answers: each request is queued until the test gives its answer.
class ScriptedDialog {
 public:
  // Each call of the returned dialog blocks its caller (the job's thread) until the test answers
  // that request.
  platform::ConfirmDialog function() {
    return [this](const platform::ConfirmRequest& request) -> Result<bool> {
      std::future<std::function<Result<bool>()>> answer;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // The promise is added under the same lock as the request, so promise n-1 always belongs
        // to the n-th dialog shown.
        answer = answers_.emplace_back().get_future();
      }
      shown_.notify_all();
      // The answer is a function run on the dialog's thread, so a test can return a value or throw
      // from inside the job.
      return answer.get()();
    };
  }
  // Waits until `n` dialogs have been shown.
  platform::ConfirmRequest wait_shown(std::size_t n = 1) {
    std::unique_lock lock(mutex_);
    // Scaled timeout; on expiry the expectation fails and an empty request is returned instead of
    // indexing past the end.
    EXPECT_TRUE(shown_.wait_for(lock, bv::testutil::scaled(std::chrono::seconds(60)),
                                [&] { return requests_.size() >= n; }));
    return requests_.size() >= n ? requests_[n - 1] : platform::ConfirmRequest{};
  }
  void answer(std::size_t n, std::function<Result<bool>()> how) {
    std::lock_guard lock(mutex_);
    // The n-th promise exists only after the n-th dialog was shown, so wait_shown(n) has to come
    // first.
    answers_[n - 1].set_value(std::move(how));
  }
  std::size_t shown() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable shown_;
  std::vector<platform::ConfirmRequest> requests_;
  std::deque<std::promise<std::function<Result<bool>()>>> answers_;
};

class InstallFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.make_proton_prefix();
    lib_ = home_.make_library();
    // Both simulators' folders must be detected here; the tests install into both.
    ASSERT_TRUE(detect_game_folders(*lib_));
    bv_ = home_.bv_install();
    evo_ = home_.proton_saved_games() / "BVE/mods";
    services_.blocking = &blocking_;
    services_.review_dialog = dialog_.function();
    // The range server listens on loopback, so it is the only allowed host unless a test narrows
    // this.
    services_.allowed_hosts = {"127.0.0.1"};
    // Background installs sleep on this manual clock, so they wait until a test advances it.
    services_.clock = clock_;
  }

  // Serves the release's archive; the URL stays valid for the test's life.
  std::string serve(const Release& release, const std::string& mode = "ok",
                    const std::string& extra = "") {
    // Each served archive gets its own file, numbered by the count of servers so far.
    const fs::path file = home_.scratch() / ("archive-" + std::to_string(servers_.size()) + ".bin");
    lumaret::test::write_release(release, file);
    servers_.push_back(std::make_unique<lumaret::test::RangeServer>(file));
    return servers_.back()->url(mode, extra);
  }

  // Returns a copy taken under jobs_mutex, so the test never holds the lock while it checks.
  std::optional<LibraryJob> job(Simulator simulator, const std::string& mod_id) {
    MutexLock lock(lib_->jobs_mutex);
    auto it = lib_->jobs.find({simulator, mod_id});
    if (it == lib_->jobs.end()) return std::nullopt;
    return it->second;
  }

  // Polls the job until it has ended, or none when it was forgotten; the byte count never goes
  // back meanwhile.
  std::optional<LibraryJob> wait_ended(Simulator simulator, const std::string& mod_id) {
    std::uint64_t seen = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + bv::testutil::scaled(std::chrono::seconds(60));
    while (std::chrono::steady_clock::now() < deadline) {
      auto j = job(simulator, mod_id);
      if (!j) return std::nullopt;
      EXPECT_GE(j->bytes_done, seen);
      // Progress must not go back between polls while the job runs.
      seen = j->bytes_done;
      if (!j->running) return *j;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the job did not end";
    // On timeout it returns an empty job, not nullopt, so callers do not report the job as
    // forgotten.
    return LibraryJob{};
  }
  LibraryJob wait_finished(Simulator simulator, const std::string& mod_id) {
    auto j = wait_ended(simulator, mod_id);
    if (!j) ADD_FAILURE() << "the job was forgotten";
    return j.value_or(LibraryJob{});
  }

  Result<void> start(Simulator simulator, const Release& release, const std::string& url) {
    return start_install_job(*lib_, services_, simulator, release.manifest,
                             release.manifest.file_id, url);
  }

  void install(Simulator simulator, const Release& release) {
    ASSERT_TRUE(start(simulator, release, serve(release)));
    EXPECT_EQ(wait_finished(simulator, release.manifest.mod_id).phase, JobPhase::complete);
  }

  LibraryHome home_;
  std::unique_ptr<Library> lib_;
  fs::path bv_, evo_;
  std::vector<std::unique_ptr<lumaret::test::RangeServer>> servers_;
  ScriptedDialog dialog_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  InstallServices services_;
  // Declared last, so it is destroyed before the members that its jobs use.
  runtime::Executor blocking_{{.name = "bv-test-jobs"}};
};

TEST_F(InstallFlow, AWebsiteJobDownloadsInstallsAndCompletes) {
  const Release release = small_release("car-a", {"content/cars/a/x", "content/cars/a/y"});
  ASSERT_TRUE(start(Simulator::bv, release, serve(release)));
  auto j = wait_finished(Simulator::bv, "car-a");
  EXPECT_EQ(j.phase, JobPhase::complete);
  EXPECT_GT(j.bytes_total, 0u);
  EXPECT_EQ(j.bytes_done, j.bytes_total);
  EXPECT_FALSE(j.error);
  EXPECT_TRUE(fs::exists(bv_ / "content/cars/a/y"));
  // A completed job leaves no job folder behind.
  EXPECT_FALSE(fs::exists(bv_ / ".lumaret/jobs/car-a"));
  // Nothing is overwritten or taken over, so no review is shown.
  EXPECT_EQ(dialog_.shown(), 0u);
  EXPECT_FALSE(lib_->is_busy());
}

// Holds the listing's read of a job manifest, once opened, until the job has completed; the rest
// of the file layer (the install's own calls) goes through untouched.
class JobCompletesDuringTheScan : public lumaret::test::ForwardingFileOps {
 public:
  explicit JobCompletesDuringTheScan(std::function<void()> wait) : wait_(std::move(wait)) {}
  std::thread::id listing;
  lumaret::fs::FsResult<lumaret::fs::Fd> open_read_at(lumaret::fs::Fd dir,
                                                      const char* name) override {
    // The real open happens first, and only the listing thread's open of "job.json" waits, so the
    // install's own file calls pass through.
    auto opened = ForwardingFileOps::open_read_at(dir, name);
    if (std::this_thread::get_id() == listing && std::string_view(name) == "job.json") wait_();
    return opened;
  }

 private:
  std::function<void()> wait_;
};

TEST_F(InstallFlow, AListingNeverShowsAJobCompleteBesideItsModStillInterrupted) {
  const Release release = small_release("car-a", {"content/cars/a/x", "content/cars/a/y"});
  // The slow server keeps the job running long enough for the listing to start first.
  ASSERT_TRUE(start(Simulator::bv, release, serve(release, "slow", "chunk=64&delay=50")));
  // The listing must find the manifest, which makes the mod read as interrupted.
  ASSERT_TRUE(
      bv::testutil::poll_until([&] { return fs::exists(bv_ / ".lumaret/jobs/car-a/job.json"); }));
  JobCompletesDuringTheScan ops([&] {
    // The job completes while the listing holds the opened manifest.
    EXPECT_TRUE(bv::testutil::poll_until([&] { return !job(Simulator::bv, "car-a")->running; }));
  });
  // Only reads made on this thread are held.
  ops.listing = std::this_thread::get_id();
  LibraryListing listing;
  {
    lumaret::fs::ScopedFileOps scoped(ops);
    listing = list_library(*lib_);
  }
  ASSERT_EQ(listing.jobs.size(), 1u);
  ASSERT_EQ(listing.installed.size(), 1u);
  // The job as it was before the folder was read, and the mod as that read found it.
  EXPECT_NE(listing.jobs[0].phase, JobPhase::complete);
  EXPECT_EQ(listing.installed[0].status, "interrupted");
  EXPECT_EQ(wait_finished(Simulator::bv, "car-a").phase, JobPhase::complete);
}

TEST_F(InstallFlow, TheEngineChecksTheDownloadHostAgain) {
  const Release release = small_release("car-a", {"content/cars/a/x"});
  services_.allowed_hosts = {"cdn.example"};
  // The start is accepted here; the engine's own host check fails the job, which is recorded as a
  // sync error.
  ASSERT_TRUE(start(Simulator::bv, release, serve(release)));
  auto j = wait_finished(Simulator::bv, "car-a");
  EXPECT_EQ(j.phase, JobPhase::failed);
  EXPECT_EQ(j.error, "download URL refused: host 127.0.0.1 is not allowed");
  EXPECT_EQ(j.error_code, JobErrorCode::sync);
}

TEST_F(InstallFlow, ATakeOverIsReviewedAndInstalledOnlyWhenAccepted) {
  // Installing owner first makes taker's content/shared/x a take-over.
  install(Simulator::bv, small_release("owner", {"content/shared/x"}));
  const Release taker = small_release("taker", {"content/shared/x", "content/taker/y"});
  const std::string url = serve(taker);

  ASSERT_TRUE(start(Simulator::bv, taker, url));
  auto request = dialog_.wait_shown(1);
  EXPECT_EQ(request.title, "Review mod install");
  EXPECT_EQ(request.accept_label, "Install");
  EXPECT_EQ(request.decline_label, "Cancel");
  EXPECT_EQ(request.message,
            "This install will overwrite 0 unmanaged or modified file(s), take over 1 file(s) "
            "from other mods, and delete 0 obsolete file(s) in " +
                bv_.string() +
                ".\n\u2022 content/shared/x (owned by owner)\n\nOther mods that lose files will "
                "need repair. Continue?");
  // While the dialog is open the job holds the slot at 0 of 0 bytes; listing and refusals go on.
  auto open = job(Simulator::bv, "taker");
  // While the review is open, the job holds the slot at 0 of 0 bytes.
  EXPECT_EQ(open->phase, JobPhase::downloading);
  EXPECT_EQ(open->bytes_total, 0u);
  EXPECT_EQ(list_library(*lib_).jobs.size(), 2u);
  // The second job is for the other simulator and is still refused: one slot serves both.
  auto second = start(Simulator::bv_evo, small_release("pack", {"pack.kspkg"}), url);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "Another library operation is running.");
  auto uninstall = uninstall_mod(*lib_, Simulator::bv, "owner");
  ASSERT_FALSE(uninstall);
  EXPECT_EQ(uninstall.error().text, "Wait for the current library operation to finish.");

  // Declining leaves the job paused and writes none of taker's files.
  dialog_.answer(1, [] { return Result<bool>(false); });
  EXPECT_EQ(wait_finished(Simulator::bv, "taker").phase, JobPhase::paused);
  EXPECT_FALSE(fs::exists(bv_ / "content/taker/y"));

  // A new start reviews again, so a second dialog opens.
  ASSERT_TRUE(start(Simulator::bv, taker, url));
  dialog_.wait_shown(2);
  dialog_.answer(2, [] { return Result<bool>(true); });
  EXPECT_EQ(wait_finished(Simulator::bv, "taker").phase, JobPhase::complete);
  EXPECT_TRUE(fs::exists(bv_ / "content/taker/y"));
}

TEST_F(InstallFlow, ACancelMadeWhileTheDialogIsOpenWins) {
  fs::create_directories(bv_ / "content/local");
  // A local file at a path the mod installs makes the install an overwrite that needs review.
  std::ofstream(bv_ / "content/local/x") << "mine";
  const Release release = small_release("mod", {"content/local/x"});
  ASSERT_TRUE(start(Simulator::bv, release, serve(release)));
  EXPECT_NE(dialog_.wait_shown(1).message.find("overwrite 1 unmanaged"), std::string::npos);
  // The cancel comes before the accept, and it wins: the job pauses and the local file keeps its
  // content.
  ASSERT_TRUE(cancel_job(*lib_, Simulator::bv, "mod", false));
  dialog_.answer(1, [] { return Result<bool>(true); });
  EXPECT_EQ(wait_finished(Simulator::bv, "mod").phase, JobPhase::paused);
  std::ifstream in(bv_ / "content/local/x");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
}

TEST_F(InstallFlow, CancelPausesResumeCompletesDiscardRemovesJobAndFolder) {
  const Release big =
      lumaret::test::build_release({{"content/big/a", lumaret::test::random_bytes(3 << 20, 1)},
                                    {"content/big/b", lumaret::test::random_bytes(3 << 20, 2)}},
                                   "big");
  // 64 KiB chunks every 30 ms spread the 6 MiB download out long enough for a cancel to land
  // mid-download.
  const std::string slow = serve(big, "slow", "chunk=65536&delay=30");
  auto wait_bytes = [&] {
    bv::testutil::poll_until([&] { return job(Simulator::bv, "big")->bytes_done > 0; });
  };
  ASSERT_TRUE(start(Simulator::bv, big, slow));
  wait_bytes();
  ASSERT_TRUE(cancel_job(*lib_, Simulator::bv, "big", false));
  auto paused = wait_finished(Simulator::bv, "big");
  EXPECT_EQ(paused.phase, JobPhase::paused);
  // Paused before all bytes arrived; the job folder is kept for resuming.
  EXPECT_LT(paused.bytes_done, paused.bytes_total);
  EXPECT_TRUE(fs::exists(bv_ / ".lumaret/jobs/big"));
  // Paused, nothing running: a cancel without discard changes nothing.
  ASSERT_TRUE(cancel_job(*lib_, Simulator::bv, "big", false));
  EXPECT_EQ(job(Simulator::bv, "big")->phase, JobPhase::paused);

  // A discard request withdrawn by a later cancel without discard: paused, folder kept.
  ASSERT_TRUE(start(Simulator::bv, big, slow));
  wait_bytes();
  // A later cancel without discard withdraws the discard request.
  ASSERT_TRUE(cancel_job(*lib_, Simulator::bv, "big", true));
  ASSERT_TRUE(cancel_job(*lib_, Simulator::bv, "big", false));
  EXPECT_EQ(wait_finished(Simulator::bv, "big").phase, JobPhase::paused);
  EXPECT_TRUE(fs::exists(bv_ / ".lumaret/jobs/big"));

  ASSERT_TRUE(start(Simulator::bv, big, slow));
  wait_bytes();
  ASSERT_TRUE(cancel_job(*lib_, Simulator::bv, "big", true));
  // A discard forgets the job entry and deletes its folder.
  EXPECT_FALSE(wait_ended(Simulator::bv, "big")) << "the job is forgotten";
  EXPECT_FALSE(fs::exists(bv_ / ".lumaret/jobs/big"));

  // Interrupted again, then discarded after the program "restarted" (no job entry).
  ASSERT_TRUE(start(Simulator::bv, big, slow));
  wait_bytes();
  ASSERT_TRUE(cancel_job(*lib_, Simulator::bv, "big", false));
  wait_finished(Simulator::bv, "big");
  {
    MutexLock lock(lib_->jobs_mutex);
    // Clearing the entries stands for a restart: only the state on disk is left.
    lib_->jobs.clear();
  }
  // A discard still works from disk alone, without a job entry.
  ASSERT_TRUE(cancel_job(*lib_, Simulator::bv, "big", true));
  EXPECT_FALSE(fs::exists(bv_ / ".lumaret/jobs/big"));

  // Resume from a fresh start: the whole release arrives.
  ASSERT_TRUE(start(Simulator::bv, big, serve(big)));
  auto done = wait_finished(Simulator::bv, "big");
  EXPECT_EQ(done.phase, JobPhase::complete);
  EXPECT_EQ(fs::file_size(bv_ / "content/big/b"), 3u << 20);
}

TEST_F(InstallFlow, CancelAndUninstallRefusalsAndNoOps) {
  // An invalid id is a no-op without discard, but is refused with it.
  auto r = cancel_job(*lib_, Simulator::bv, "bad id", false);
  EXPECT_TRUE(r);
  r = cancel_job(*lib_, Simulator::bv, "bad id", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Invalid mod id.");

  fs::create_directories(bv_ / ".lumaret/jobs/pending");
  lumaret::test::write_file(
      bv_ / ".lumaret/jobs/pending/job.json",
      lumaret::write_manifest(small_release("pending", {"content/p"}).manifest));
  // A commit.json in the job folder makes the discard refused, and the file is left in place.
  lumaret::test::write_file(bv_ / ".lumaret/jobs/pending/commit.json", "{}");
  r = cancel_job(*lib_, Simulator::bv, "pending", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Resume this interrupted install before removing it.");
  EXPECT_TRUE(fs::exists(bv_ / ".lumaret/jobs/pending/commit.json"));
  fs::remove_all(bv_ / ".lumaret/jobs/pending");

  // Nothing on disk: the uninstall only forgets a finished job entry.
  {
    MutexLock lock(lib_->jobs_mutex);
    // An entry with nothing on disk; the uninstall below just forgets it.
    lib_->jobs[{Simulator::bv, "ghost"}] = LibraryJob{.mod_id = "ghost", .phase = JobPhase::failed};
  }
  ASSERT_TRUE(uninstall_mod(*lib_, Simulator::bv, "ghost"));
  EXPECT_FALSE(job(Simulator::bv, "ghost"));

  install(Simulator::bv, small_release("car", {"content/cars/c/x", "content/cars/c/y"}));
  ASSERT_TRUE(uninstall_mod(*lib_, Simulator::bv, "car"));
  EXPECT_FALSE(fs::exists(bv_ / "content/cars/c/x"));
  EXPECT_FALSE(fs::exists(bv_ / "content/cars/c/y"));
  EXPECT_FALSE(fs::exists(bv_ / ".lumaret/mods/car.json"));
  EXPECT_FALSE(job(Simulator::bv, "car"));

  // A game folder that moved: even a running job's cancel is refused.
  fs::rename(bv_, bv_.string() + "-moved");
  // After the rename the folder check fails, whatever state the job is in.
  r = cancel_job(*lib_, Simulator::bv, "car", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The game folder moved or is unavailable. Select it again.");
}

TEST_F(InstallFlow, ABackgroundInstallRefusesWhatNeedsAReview) {
  install(Simulator::bv, small_release("owner", {"content/shared/x"}));
  fs::create_directories(bv_ / "content/local");
  std::ofstream(bv_ / "content/local/x") << "mine";

  const Release overwrite = small_release("over", {"content/local/x"});
  // An overwrite in a background install is refused without a dialog, and the refusal is recorded
  // on a failed job with the same text.
  auto r =
      install_for_update(*lib_, services_, Simulator::bv, overwrite.manifest, serve(overwrite));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "This update would overwrite 1 unmanaged or modified file(s). Update it from the "
            "library to review them.");
  auto j = job(Simulator::bv, "over");
  EXPECT_EQ(j->phase, JobPhase::failed);
  EXPECT_EQ(j->error_code, JobErrorCode::sync);
  EXPECT_EQ(j->error, r.error().text());

  // A take-over and an overwrite: the take-over is the answer.
  const Release both = small_release("both", {"content/shared/x", "content/local/x"});
  // With both a take-over and an overwrite, the take-over decides: the error is Conflict and lists
  // the taken file and its owner.
  r = install_for_update(*lib_, services_, Simulator::bv, both.manifest, serve(both));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), lumaret::ErrorKind::Conflict);
  EXPECT_EQ(r.error().conflicts(),
            (std::vector<lumaret::OwnedPath>{{"content/shared/x", "owner"}}));

  const Release plain = small_release("plain", {"content/plain/x"});
  // A plain-HTTP, non-loopback URL is refused before any job entry is made.
  r = install_for_update(*lib_, services_, Simulator::bv, plain.manifest,
                         "http://cdn.example/a.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Download URLs must use HTTPS (or loopback HTTP for development).");
  EXPECT_FALSE(job(Simulator::bv, "plain"));
  EXPECT_TRUE(install_for_update(*lib_, services_, Simulator::bv, plain.manifest, serve(plain)));
  EXPECT_EQ(job(Simulator::bv, "plain")->phase, JobPhase::complete);
  EXPECT_EQ(dialog_.shown(), 0u);
}

TEST_F(InstallFlow, AJobWhoseBodyThrowsFreesTheSlotForAWaitingBackgroundInstall) {
  fs::create_directories(bv_ / "content/local");
  std::ofstream(bv_ / "content/local/x") << "mine";
  const Release website = small_release("web", {"content/local/x"});
  // The website job holds the slot with its review open.
  ASSERT_TRUE(start(Simulator::bv, website, serve(website)));
  dialog_.wait_shown(1);

  const Release update = small_release("upd", {"content/upd/x"});
  const std::string update_url = serve(update);
  auto background = std::async(std::launch::async, [&] {
    return install_for_update(*lib_, services_, Simulator::bv, update.manifest, update_url);
  });
  // The background install sleeps on the clock; the slot stays with the website's job.
  ASSERT_TRUE(clock_->wait_for_waiters(1, bv::testutil::scaled(std::chrono::seconds(60))));
  EXPECT_FALSE(job(Simulator::bv, "upd"));

  // The answer throws inside the job; the job fails with "task failed:" text and frees the slot.
  dialog_.answer(1, []() -> Result<bool> { throw std::runtime_error("dialog broke"); });
  auto failed = wait_finished(Simulator::bv, "web");
  EXPECT_EQ(failed.phase, JobPhase::failed);
  EXPECT_EQ(failed.error, "task failed: dialog broke");
  EXPECT_EQ(failed.error_code, JobErrorCode::sync);
  EXPECT_FALSE(lib_->is_busy());

  // Five seconds matches kSlotRetryInterval, so the background install wakes, finds the slot free
  // and installs.
  clock_->advance(std::chrono::seconds(5));
  auto result = background.get();
  EXPECT_TRUE(result) << result.error().text();
  EXPECT_EQ(job(Simulator::bv, "upd")->phase, JobPhase::complete);
  EXPECT_TRUE(fs::exists(bv_ / "content/upd/x"));
}

TEST_F(InstallFlow, TheBackgroundListingHoldsInstalledModsAndInterruptedUpdates) {
  install(Simulator::bv, small_release("car-a", {"content/cars/a/x"}));
  // An update of car-a left interrupted by a refused download; a first install likewise.
  auto update = small_release("car-a", {"content/cars/a/x", "content/cars/a/new"});
  update.manifest.file_id = "file-2";
  // The "403" download leaves car-a's update to file-2 interrupted; a non-empty return is the
  // engine's failure text.
  ASSERT_NE(
      testutil::engine_install(home_.scratch(), "bv", bv_, update.manifest, update.archive, "403"),
      "");
  ASSERT_NE(testutil::engine_install(home_.scratch(), "bv", bv_,
                                     small_release("first", {"content/first/x"}).manifest,
                                     small_release("first", {"content/first/x"}).archive, "403"),
            "");
  install(Simulator::bv_evo, small_release("livery", {"ExternalLiveries/l/external_livery.json",
                                                      "ExternalLiveries/l/skin.png"}));
  install(Simulator::bv_evo, small_release("pack", {"pack.kspkg"}));
  // The first-simulator mod comes first, carrying file-2 as its interrupted target. "first" is not
  // listed, since its interrupted job is a first install.
  EXPECT_EQ(list_installed_for_update(*lib_),
            (std::vector<UpdatableMod>{
                {"car-a", "file-1", "file-2", Simulator::bv},
                {"pack", "file-1", std::nullopt, Simulator::bv_evo},
                {"livery", "file-1", std::nullopt, Simulator::bv_evo},
            }));

  // A first-simulator folder that moved is skipped; the second simulator is still listed.
  fs::rename(bv_, bv_.string() + "-moved");
  // The moved first-simulator folder is skipped without an error; the two second-simulator mods
  // remain.
  EXPECT_EQ(list_installed_for_update(*lib_).size(), 2u);
}

// Runs `call` on a thread of its own and gives its answer, which must come within seconds. A call
// still held by the pipe is freed (its other end opened) so that the test ends all the same.
template <class F>
auto answers_in_time(F call, const fs::path& pipe) {
  // The call runs on its own thread so that a blocked open cannot hang the test thread.
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(bv::testutil::scaled(std::chrono::seconds(60))) != std::future_status::ready) {
    ADD_FAILURE() << "held by the pipe " << pipe;
    // Opening the other end of the pipe, without blocking, frees an open that waits for a peer;
    // UniqueFd closes it again.
    UniqueFd other_end(::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    done.wait();
  }
  return done.get();
}

// Both library locks are free: a caller on another thread can take them at once.
void expect_locks_free(Library& library) {
  // The locks are taken on another thread, so a lock left held times out the wait instead of
  // deadlocking the test.
  auto taken = std::async(std::launch::async, [&] {
    MutexLock roots(library.roots_mutex);
    MutexLock jobs(library.jobs_mutex);
  });
  EXPECT_EQ(taken.wait_for(bv::testutil::scaled(std::chrono::seconds(60))),
            std::future_status::ready);
}

TEST_F(InstallFlow, APipeAtAJobManifestHoldsNoLibraryOperation) {
  // Nothing writes to a planted pipe: an open or a read of it that waits, waits for good, with
  // the library's locks or its install slot held.
  const Release release = small_release("car-a", {"content/cars/a/x"});
  install(Simulator::bv, release);
  const fs::path pipe = bv_ / ".lumaret/jobs/car-a/job.json";
  fs::create_directories(pipe.parent_path());
  // A pipe in place of the job manifest of a mod that is already installed.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string refusal = pipe.string() + " is not a regular file";

  // The listing answers without error and shows the mod as installed.
  auto listing = answers_in_time([&] { return list_library(*lib_); }, pipe);
  EXPECT_EQ(listing.error, std::nullopt);
  ASSERT_EQ(listing.installed.size(), 1u);
  EXPECT_EQ(listing.installed[0].status, "installed");
  expect_locks_free(*lib_);

  auto uninstall =
      answers_in_time([&] { return uninstall_mod(*lib_, Simulator::bv, "car-a"); }, pipe);
  ASSERT_FALSE(uninstall);
  EXPECT_EQ(uninstall.error().text, refusal);
  expect_locks_free(*lib_);

  const std::string url = serve(release);
  // The start returns success and the job then fails with the same refusal, freeing the slot.
  ASSERT_TRUE(answers_in_time([&] { return start(Simulator::bv, release, url); }, pipe));
  auto failed = wait_finished(Simulator::bv, "car-a");
  EXPECT_EQ(failed.phase, JobPhase::failed);
  EXPECT_EQ(failed.error, refusal);
  EXPECT_FALSE(lib_->is_busy());
  // A discard takes the pipe away with the job folder, and the mod installs again.
  ASSERT_TRUE(
      answers_in_time([&] { return cancel_job(*lib_, Simulator::bv, "car-a", true); }, pipe));
  // symlink_status looks at the entry itself and does not open the pipe.
  EXPECT_FALSE(fs::exists(fs::symlink_status(pipe)));
  expect_locks_free(*lib_);
  install(Simulator::bv, release);
}

TEST_F(InstallFlow, APipeInTheSteamFilesOrAtTheOldTemporaryNameHoldsNoLibraryOperation) {
  const fs::path vdf = home_.steam() / "steamapps/libraryfolders.vdf";
  // A pipe replaces the library-folder list that detection reads.
  fs::remove(vdf);
  ASSERT_EQ(::mkfifo(vdf.c_str(), 0600), 0);
  auto lib = home_.make_library();
  // Without the list the first simulator's library is not known; detection goes on without it.
  auto listing = answers_in_time([&] { return list_library(*lib); }, vdf);
  EXPECT_EQ(listing.error, std::nullopt);
  // Detection finds no folder, yet it ends and gives no error.
  EXPECT_EQ(listing.roots, (Roots{}));
  expect_locks_free(*lib);

  const fs::path old_temp = lib_->config_path.parent_path() / "game-folders.json.tmp";
  fs::create_directories(old_temp.parent_path());
  ASSERT_EQ(::mkfifo(old_temp.c_str(), 0600), 0);
  const fs::path chosen = home_.scratch() / "Chosen";
  LibraryHome::make_bv_folder(chosen);
  platform::FolderPicker picker = [&](const std::string&) -> Result<std::optional<std::string>> {
    // The picker answers with a file URI, which select_game_folder converts to a local path.
    return "file://" + chosen.string();
  };
  auto selected =
      answers_in_time([&] { return select_game_folder(*lib_, Simulator::bv, picker); }, old_temp);
  ASSERT_TRUE(selected) << selected.error().text;
  EXPECT_EQ(*selected, chosen);
  // The pipe at the old temporary name is left as it was by the store.
  EXPECT_TRUE(fs::is_fifo(old_temp));
  expect_locks_free(*lib_);
}

}  // namespace
}  // namespace bv::library
