// The install slot, the ticket check, progress and outcome of a job, the review message and the
// saved-car folder choice, over folders of their own.
#include "library/install_jobs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/ascii.h"
#include "base/temp_dir_testutil.h"
#include "base/unique_fd.h"
#include "library/game_paths.h"
#include "library/install_review.h"
#include "lumaret/manifest.h"

namespace bv::library {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first and writes in binary mode, so the file holds exactly `text`.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every manifest has file id "file-1", the id check_download is given first and the one begin_job
// copies into the new job; each path becomes an entry with its other fields left default.
lumaret::Manifest manifest_of(const std::string& mod_id, const std::vector<std::string>& paths) {
  lumaret::Manifest m;
  m.format = 1;
  m.mod_id = mod_id;
  m.release_id = "rel-1";
  m.file_id = "file-1";
  m.version = "1.0.0";
  for (const std::string& path : paths) m.entries.push_back({.path = path});
  return m;
}

// An empty refusal means the ticket must pass; the loopback cases include near misses such as
// "localhost2", "127.0.0.1.evil" and "[::2]".
TEST(CheckDownload, TicketFileAndUrlRules) {
  const std::string https_text(kHttpsOnlyText);
  struct Case {
    std::string expected_file;
    std::string url;
    std::string refusal;  // empty: passes
  } cases[] = {
      {"file-1", "https://cdn.example/a.zip", ""},
      {"file-2", "https://cdn.example/a.zip", std::string(kReleaseFileChangedText)},
      {"file-1", "http://127.0.0.5:8080/a.zip", ""},
      {"file-1", "http://127.255.0.1/a", ""},
      {"file-1", "http://localhost/a", ""},
      {"file-1", "http://LocalHost:9/a", ""},
      {"file-1", "http://[::1]:9/a", ""},
      {"file-1", "HTTPS://cdn.example/a", ""},
      {"file-1", "http://localhost.evil/a", https_text},
      {"file-1", "http://localhost2/a", https_text},
      {"file-1", "http://127.0.0.1.evil/a", https_text},
      {"file-1", "http://128.0.0.1/a", https_text},
      {"file-1", "http://[::2]/a", https_text},
      {"file-1", "http://cdn.example/a", https_text},
      {"file-1", "ftp://cdn.example/a", https_text},
      {"file-1", "https://user@cdn.example/a", https_text},
      {"file-1", "https://:secret@cdn.example/a", https_text},
      {"file-1", "http://user:pw@127.0.0.1/a", https_text},
  };
  // The manifest's file id is always "file-1", so only the "file-2" case refuses on the file.
  for (const Case& c : cases) {
    auto r = check_download("file-1", c.expected_file, c.url);
    EXPECT_EQ(r ? "" : r.error().text, c.refusal) << c.url;
  }
  // Not a URL: the parser's own text.
  for (const char* url : {"", "/relative/a.zip", "https://exa mple/"}) {
    // An empty string, a relative path and a host with a space fail at parsing, with a non-empty
    // text that is not the https text.
    auto r = check_download("file-1", "file-1", url);
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().text, https_text);
    EXPECT_FALSE(r.error().text.empty());
  }
  // A ticket may hold megabytes of host name in one-letter international labels, each of which
  // the host name mapping would turn into an A-label.
  std::string labels;
  while (labels.size() < (2u << 20)) labels += "\xC3\xA9.";
  // The long host is over 2 MiB (2u << 20 bytes) and is refused for its length; its first 60000
  // bytes are refused by the host name mapping.
  for (const auto& [host, text] :
       {std::pair{labels, "URL too long"},
        std::pair{labels.substr(0, 60000), "invalid international domain name"}}) {
    auto r = check_download("file-1", "file-1", "https://" + host + "cdn.example/a.zip");
    ASSERT_FALSE(r) << host.size();
    EXPECT_EQ(r.error().text, text);
  }
}

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder is canonicalized so the folders begin_job returns compare equal to
    // these.
    bv_ = fs::canonical(tmp_.path()) / "bv";
    // The evo root is a "mods" folder whose parent, "Saved Games/BVE", is what the tests expect as
    // the Saved Games target.
    evo_ = fs::canonical(tmp_.path()) / "Saved Games/BVE/mods";
    fs::create_directories(bv_ / "content");
    fs::create_directories(evo_);
    lib_ = std::make_unique<Library>(tmp_.path() / "game-folders.json",
                                     Roots{{Simulator::bv, bv_}, {Simulator::bv_evo, evo_}});
  }

  // Returns a copy taken under the jobs lock, so a test can inspect it without holding the lock.
  std::optional<LibraryJob> job(Simulator simulator, const std::string& mod_id) {
    MutexLock lock(lib_->jobs_mutex);
    auto it = lib_->jobs.find({simulator, mod_id});
    if (it == lib_->jobs.end()) return std::nullopt;
    return it->second;
  }

  // Puts a job straight into the map, bypassing begin_job; its file id "old" lets a test see
  // whether begin_job replaced it.
  void put_job(Simulator simulator, const std::string& mod_id, bool running,
               JobPhase phase = JobPhase::downloading) {
    MutexLock lock(lib_->jobs_mutex);
    LibraryJob j;
    j.simulator = simulator;
    j.mod_id = mod_id;
    j.file_id = "old";
    j.phase = phase;
    j.running = running;
    lib_->jobs[{simulator, mod_id}] = j;
  }

  testutil::TempDir tmp_{"bv-jobs"};
  fs::path bv_, evo_;
  std::unique_ptr<Library> lib_;
};

TEST_F(Jobs, TheBusyAnswerComesBeforeEveryOtherCheckAndChangesNothing) {
  // A running job of the other simulator must still block a begin_job for the first.
  put_job(Simulator::bv_evo, "running-mod", true);
  put_job(Simulator::bv, "finished", false, JobPhase::failed);
  // "bad id" would otherwise fail the mod id check and "finished" would otherwise be replaced, so
  // each case shows the busy answer comes first.
  for (const char* mod_id : {"other", "bad id", "finished"}) {
    auto r = begin_job(*lib_, Simulator::bv, manifest_of(mod_id, {"content/x"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, kAnotherOperationText);
    EXPECT_EQ(r.error().code, ErrorCode::busy);
  }
  // Nothing was inserted, the finished job kept its phase and the running one is untouched.
  EXPECT_FALSE(job(Simulator::bv, "other"));
  EXPECT_EQ(job(Simulator::bv, "finished")->phase, JobPhase::failed);
  EXPECT_TRUE(job(Simulator::bv_evo, "running-mod")->running);
  EXPECT_TRUE(lib_->is_busy());
}

TEST_F(Jobs, RefusalsCreateNoJob) {
  auto bad = begin_job(*lib_, Simulator::bv, manifest_of("bad id", {"content/x"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, kInvalidModIdText);
  EXPECT_NE(bad.error().code, ErrorCode::busy);

  {
    // Removing the root under its lock makes the first simulator look as if no folder had been
    // chosen.
    MutexLock lock(lib_->roots_mutex);
    lib_->roots.erase(Simulator::bv);
  }
  auto none = begin_job(*lib_, Simulator::bv, manifest_of("mod", {"content/x"}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, kChooseFolderFirstText);

  // An interrupted install in the mods folder; the new release is a livery for Saved Games.
  write(evo_ / ".lumaret/jobs/skin/job.json",
        lumaret::write_manifest(manifest_of("skin", {"skin.kspkg"})));
  // The existing state is in the mods folder while the livery entry sends the new release to Saved
  // Games.
  auto switched = begin_job(*lib_, Simulator::bv_evo,
                            manifest_of("skin", {"ExternalLiveries/l/external_livery.json"}));
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().text, kPackageFormatSwitchText);
  // The lock is held to the end of the test; none of the three refusals left a job behind.
  MutexLock lock(lib_->jobs_mutex);
  EXPECT_TRUE(lib_->jobs.empty());
}

// First path pieces in lower or upper case go to Saved Games; a bare "ProfileData", a longer first
// piece and the first simulator stay in the root.
TEST_F(Jobs, TheTargetFollowsTheFirstPieceOfTheEntries) {
  struct Case {
    Simulator simulator;
    std::vector<std::string> paths;
    fs::path folder;
    const lumaret::GameProfile* profile;
  } cases[] = {
      {Simulator::bv_evo,
       {"a.kspkg", "profiledata/OpenData/SavedCars/x"},
       evo_.parent_path(),
       &lumaret::EVO_SAVED_GAMES_PROFILE},
      {Simulator::bv_evo,
       {"EXTERNALLIVERIES/l/x.png"},
       evo_.parent_path(),
       &lumaret::EVO_SAVED_GAMES_PROFILE},
      {Simulator::bv_evo, {"ProfileData"}, evo_, &lumaret::EVO_PROFILE},
      {Simulator::bv_evo, {"ProfileDatax/y"}, evo_, &lumaret::EVO_PROFILE},
      {Simulator::bv, {"ProfileData/OpenData/SavedCars/x"}, bv_, &lumaret::BV_PROFILE},
  };
  for (const Case& c : cases) {
    // A finished job of the same key is put in first so the case can check it gets replaced.
    put_job(c.simulator, "mod", false, JobPhase::complete);
    auto target = begin_job(*lib_, c.simulator, manifest_of("mod", c.paths));
    ASSERT_TRUE(target) << target.error().text;
    EXPECT_EQ(target->folder, c.folder) << c.paths[0];
    EXPECT_EQ(target->profile, c.profile) << c.paths[0];
    // The finished job was replaced by a fresh running one sharing the target's cancel flag.
    auto j = job(c.simulator, "mod");
    EXPECT_TRUE(j->running);
    EXPECT_EQ(j->phase, JobPhase::downloading);
    EXPECT_EQ(j->file_id, "file-1");
    EXPECT_EQ(j->cancel, target->cancel);
    EXPECT_FALSE(j->error);
    MutexLock lock(lib_->jobs_mutex);
    // Clearing the map lets the next case start from a single finished job.
    lib_->jobs.clear();
  }
}

// Steps traced: 10 of 100 is kept, 5 leaves 10, 100 of 100 switches to installing, and a larger
// total of 200 afterwards does not switch back.
TEST_F(Jobs, ProgressNeverGoesBackAndSwitchesToInstallingAtTheTotal) {
  put_job(Simulator::bv, "mod", true);
  struct Step {
    std::uint64_t done, total, want_done;
    JobPhase phase;
  } steps[] = {{10, 100, 10, JobPhase::downloading},
               {5, 100, 10, JobPhase::downloading},
               {100, 100, 100, JobPhase::installing},
               {120, 200, 120, JobPhase::installing},
               {50, 200, 120, JobPhase::installing}};
  for (const Step& s : steps) {
    record_progress(*lib_, Simulator::bv, "mod", s.done, s.total);
    auto j = job(Simulator::bv, "mod");
    EXPECT_EQ(j->bytes_done, s.want_done);
    EXPECT_EQ(j->bytes_total, s.total);
    EXPECT_EQ(j->phase, s.phase);
  }
  put_job(Simulator::bv, "empty", true);
  // Zero of zero already meets the total.
  record_progress(*lib_, Simulator::bv, "empty", 0, 0);
  EXPECT_EQ(job(Simulator::bv, "empty")->phase, JobPhase::installing);

  // Four workers reporting out of order: the largest count stays.
  put_job(Simulator::bv, "many", true);
  // Each worker sends (i * 4 + w) % 1999 for i below 500; the largest value produced is 1998 (i =
  // 499, w = 2), since 1999 wraps to 0.
  std::vector<std::thread> workers;
  for (std::uint64_t w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (std::uint64_t i = 0; i < 500; ++i) {
        record_progress(*lib_, Simulator::bv, "many", (i * 4 + w) % 1999, 4000);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(job(Simulator::bv, "many")->bytes_done, 1998u);
}

// Each case starts from a running job at 7 of 9 bytes; the outcome must keep that count and free
// the slot.
TEST_F(Jobs, TheOutcomeMapsToPhaseAndErrorCode) {
  struct Case {
    lumaret::Result<void> result;
    JobPhase phase;
    std::optional<std::string> error;
    std::optional<JobErrorCode> code;
  } cases[] = {
      {{}, JobPhase::complete, std::nullopt, std::nullopt},
      {lumaret::fail(lumaret::Error::cancelled()), JobPhase::paused, std::nullopt, std::nullopt},
      {lumaret::fail(lumaret::Error::url_expired()), JobPhase::failed, "download URL expired",
       JobErrorCode::url_expired},
      {lumaret::fail(lumaret::Error::game_running()), JobPhase::failed, "the game is running",
       JobErrorCode::sync},
      {lumaret::fail(lumaret::Error::conflict({{"content/x", "other"}})), JobPhase::failed,
       "1 file(s) belong to another mod, e.g. content/x (other)", JobErrorCode::sync},
      {lumaret::fail(library_refusal(Error{"Invalid game-relative path."})), JobPhase::failed,
       "Invalid game-relative path.", JobErrorCode::sync},
  };
  for (const Case& c : cases) {
    put_job(Simulator::bv, "mod", true);
    record_progress(*lib_, Simulator::bv, "mod", 7, 9);
    finish_job(*lib_, Simulator::bv, bv_, "mod", c.result);
    auto j = job(Simulator::bv, "mod");
    ASSERT_TRUE(j);
    EXPECT_FALSE(j->running);
    EXPECT_EQ(j->phase, c.phase);
    EXPECT_EQ(j->error, c.error);
    EXPECT_EQ(j->error_code, c.code);
    EXPECT_EQ(j->bytes_done, 7u);
    EXPECT_FALSE(lib_->is_busy());
  }
}

TEST_F(Jobs, ADiscardRemovesTheJobAndItsFolderUnlessACommitIsPending) {
  const fs::path folder = bv_ / ".lumaret/jobs/mod";
  // Puts a running job and marks it for discard under the jobs lock, as a discard request would.
  auto discard_run = [&] {
    put_job(Simulator::bv, "mod", true);
    MutexLock lock(lib_->jobs_mutex);
    lib_->jobs.at({Simulator::bv, "mod"}).discard = true;
  };
  write(folder / "job.json", "{}");
  discard_run();
  // No commit is pending, so the cancelled run's folder and job are both removed.
  finish_job(*lib_, Simulator::bv, bv_, "mod", lumaret::fail(lumaret::Error::cancelled()));
  EXPECT_FALSE(job(Simulator::bv, "mod"));
  EXPECT_FALSE(fs::exists(folder));

  // The install succeeded meanwhile: its folder is gone already, only the entry goes.
  discard_run();
  finish_job(*lib_, Simulator::bv, bv_, "mod", {});
  EXPECT_FALSE(job(Simulator::bv, "mod"));

  // With a pending commit the discard is ignored: the job is "paused" and the folder stays.
  write(folder / "commit.json", "{}");
  discard_run();
  finish_job(*lib_, Simulator::bv, bv_, "mod", lumaret::fail(lumaret::Error::cancelled()));
  EXPECT_EQ(job(Simulator::bv, "mod")->phase, JobPhase::paused);
  EXPECT_TRUE(fs::exists(folder / "commit.json"));
  // Direct removal is refused for the same pending commit.
  auto removed = remove_job_folder(bv_, "mod");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text, kResumeBeforeRemovingText);

  // A link below ".lumaret" keeps the folder and fails the job with the link text.
  fs::remove(folder / "commit.json");
  // A link inside the job folder fails the link check, so the folder stays and the job is kept as
  // "failed".
  fs::create_directory_symlink(tmp_.path(), folder / "elsewhere");
  discard_run();
  finish_job(*lib_, Simulator::bv, bv_, "mod", lumaret::fail(lumaret::Error::cancelled()));
  auto j = job(Simulator::bv, "mod");
  EXPECT_EQ(j->phase, JobPhase::failed);
  EXPECT_EQ(j->error, std::string(kLinksNotSupportedPrefix) + ".lumaret/jobs/mod/elsewhere");
  EXPECT_FALSE(j->running);
  // The link's target still holds the game folder, so the removal did not follow the link.
  EXPECT_TRUE(fs::exists(tmp_.path() / "bv"));
}

TEST_F(Jobs, AJobsFolderSwappedForALinkNeverLeadsTheRemovalOutOfTheGameFolder) {
  // Another process swaps ".lumaret/jobs" and a link to a folder outside, again and again, while
  // the job folder is removed: whatever the timing, the folder outside keeps its "mod".
  const fs::path outside = tmp_.path() / "outside";
  write(outside / "mod/keep", "x");
  const fs::path jobs = bv_ / ".lumaret/jobs";
  // Beside the game folder, so that the link check of ".lumaret" sees it only while swapped in.
  const fs::path link = tmp_.path() / "jobs-link";
  fs::create_directories(jobs);
  fs::create_directory_symlink(outside, link);
  // The real folder, whichever name it has at the moment.
  const UniqueFd real(::open(jobs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(real);
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names atomically, so at any moment one of them is the real
  // folder and the other is the link.
  std::thread swapper([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, jobs.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
  });
  int removed = 0;
  for (int round = 0; round < 5000; ++round) {
    ::mkdirat(real.get(), "mod", 0755);
    UniqueFd(::openat(real.get(), "mod/job.json", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (remove_job_folder(bv_, "mod")) ++removed;
    // Checked after every round, so the first round that reached outside is reported.
    if (!fs::exists(outside / "mod/keep")) {
      ADD_FAILURE() << "removed outside the game folder in round " << round;
      break;
    }
  }
  stop = true;
  swapper.join();
  // Some rounds found the real folder in place and removed it.
  EXPECT_GT(removed, 0);
}

// Conflict i gets path "content/f<i>" and owner "owner-<i>", matching the lines that lines()
// builds.
lumaret::Preview preview_with(std::uint64_t unmanaged, std::size_t conflicts,
                              std::uint64_t deletes) {
  lumaret::Preview p;
  p.unmanaged_count = unmanaged;
  p.delete_count = deletes;
  for (std::size_t i = 1; i <= conflicts; ++i) {
    p.conflicts.push_back({"content/f" + std::to_string(i), "owner-" + std::to_string(i)});
  }
  return p;
}

// Builds the bullet lines the review message lists for conflicts 1 to n.
std::string lines(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    out += "\n\u2022 content/f" + std::to_string(i) + " (owned by owner-" + std::to_string(i) + ")";
  }
  return out;
}

// With 12 conflicts only 10 lines are listed, followed by "... and 2 more"; exactly 10 shows no
// overflow line, and the repair note appears only when there are conflicts.
TEST(ReviewMessage, CountsFolderConflictLinesOverflowAndRepairNote) {
  const fs::path folder = "/games/Brivano Velta";
  EXPECT_EQ(review_message(preview_with(3, 0, 0), folder),
            "This install will overwrite 3 unmanaged or modified file(s), take over 0 file(s) "
            "from other mods, and delete 0 obsolete file(s) in /games/Brivano Velta.\n\n"
            "Continue?");
  EXPECT_EQ(review_message(preview_with(0, 12, 4), folder),
            "This install will overwrite 0 unmanaged or modified file(s), take over 12 file(s) "
            "from other mods, and delete 4 obsolete file(s) in /games/Brivano Velta." +
                lines(10) +
                "\n... and 2 more\n\nOther mods that lose files will need repair. Continue?");
  EXPECT_EQ(review_message(preview_with(1, 10, 0), folder),
            "This install will overwrite 1 unmanaged or modified file(s), take over 10 file(s) "
            "from other mods, and delete 0 obsolete file(s) in /games/Brivano Velta." +
                lines(10) + "\n\nOther mods that lose files will need repair. Continue?");
  EXPECT_EQ(background_overwrite_text(1),
            "This update would overwrite 1 unmanaged or modified file(s). Update it from the "
            "library to review them.");
}

class SavedCars : public ::testing::Test {
 protected:
  void SetUp() override {
    bve_ = fs::canonical(tmp_.path()) / "BVE";
    fs::create_directories(bve_ / "ProfileData");
  }

  // The entry path the car file is rewritten to (the roots follow the same rule).
  std::string rewritten(Simulator simulator = Simulator::bv_evo, fs::path folder = {}) {
    // A car entry under "ProfileData/OpenData/SavedCars" beside a livery entry, with the root in
    // lower case to show the rewrite ignores case.
    auto m = manifest_of("car", {"ProfileData/OpenData/SavedCars/car_x.carfinalstatewithconsumable",
                                 "ExternalLiveries/l/x.png"});
    m.roots = {"profiledata/opendata/savedcars/car_x.carfinalstatewithconsumable"};
    // Without a folder the rewrite looks below the fixture's "BVE" folder.
    auto r = rewrite_saved_cars(simulator, folder.empty() ? bve_ : folder, m);
    if (!r) return "refused: " + r.error().text;
    // The livery entry must never be rewritten.
    EXPECT_EQ(m.entries[1].path, "ExternalLiveries/l/x.png");
    const std::string entry = m.entries[0].path;
    const std::string root = m.roots[0];
    // The root must end up in the same folder as the rewritten entry, compared ignoring case.
    EXPECT_TRUE(ascii_equal_ignoring_case(entry.substr(0, entry.rfind('/')),
                                          root.substr(0, root.rfind('/'))))
        << entry << " " << root;
    return entry;
  }

  // Creates "ProfileData/<name>/OpenData", with or without "SavedCars", and sets its modification
  // time `age_seconds` into the past.
  void profile(const std::string& name, bool saved_cars, int age_seconds) {
    const fs::path open = bve_ / "ProfileData" / name / "OpenData";
    fs::create_directories(saved_cars ? open / "SavedCars" : open);
    fs::last_write_time(open, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }

  testutil::TempDir tmp_{"bv-saved-cars"};
  fs::path bve_;
};

// "1111" is older but has SavedCars, so it beats the newer "9999" without one.
TEST_F(SavedCars, TheProfileWithSavedCarsWinsWhateverTheTimes) {
  profile("1111", true, 500);
  profile("9999", false, 1);
  EXPECT_EQ(rewritten(), "ProfileData/1111/OpenData/SavedCars/car_x.carfinalstatewithconsumable");
}

// Both profiles have SavedCars, so the newer "aaa" wins first; with equal times the larger name
// "zzz" wins.
TEST_F(SavedCars, ThenTheLatestModifiedThenTheLargerName) {
  profile("aaa", true, 1);
  profile("zzz", true, 100);
  EXPECT_EQ(rewritten(), "ProfileData/aaa/OpenData/SavedCars/car_x.carfinalstatewithconsumable");
  profile("zzz", true, 0);
  profile("aaa", true, 0);
  // Copies the exact time so the two folders tie.
  fs::last_write_time(bve_ / "ProfileData/zzz/OpenData",
                      fs::last_write_time(bve_ / "ProfileData/aaa/OpenData"));
  EXPECT_EQ(rewritten(), "ProfileData/zzz/OpenData/SavedCars/car_x.carfinalstatewithconsumable");
}

TEST_F(SavedCars, NoRewriteWhereThePlainFolderOrNoCandidateExistsOrForOtherTargets) {
  const std::string plain = "ProfileData/OpenData/SavedCars/car_x.carfinalstatewithconsumable";
  EXPECT_EQ(rewritten(), plain);  // no profile folder at all
  // A link to a profile folder and a folder without OpenData are no candidates.
  fs::create_directories(tmp_.path() / "real/OpenData/SavedCars");
  fs::create_directory_symlink(tmp_.path() / "real", bve_ / "ProfileData/linked");
  fs::create_directories(bve_ / "ProfileData/empty");
  write(bve_ / "ProfileData/file", "x");
  EXPECT_EQ(rewritten(), plain);

  profile("1111", true, 0);
  // The first simulator never rewrites, even with a candidate present.
  EXPECT_EQ(rewritten(Simulator::bv), plain);
  // Given the "ProfileData" folder itself as the folder, nothing is rewritten.
  EXPECT_EQ(rewritten(Simulator::bv_evo, bve_ / "ProfileData"), plain);
  // An existing plain "ProfileData/OpenData" keeps the plain path even though "1111" is a
  // candidate.
  fs::create_directories(bve_ / "ProfileData/OpenData");
  EXPECT_EQ(rewritten(), plain);
  // Without "ProfileData" at all, nothing is rewritten.
  fs::remove_all(bve_ / "ProfileData");
  EXPECT_EQ(rewritten(), plain);
}

TEST_F(SavedCars, ALinkOnTheWayToThePlainFolderIsRefused) {
  fs::create_directories(tmp_.path() / "real");
  // A link at "ProfileData/OpenData" refuses the rewrite, and the text names the path down to
  // "SavedCars".
  fs::create_directory_symlink(tmp_.path() / "real", bve_ / "ProfileData/OpenData");
  EXPECT_EQ(rewritten(),
            "refused: " + std::string(kLinksNotSupportedPrefix) + "ProfileData/OpenData/SavedCars");
}

}  // namespace
}  // namespace bv::library
