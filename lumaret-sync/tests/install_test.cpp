// End-to-end installs from a real download host on loopback into temporary game folders: first
// installs with each profile, updates, repairs, resumes, refusals and the second pass.
#include "lumaret/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/poll_testutil.h"
#include "base/unique_fd.h"
#include "faulty_fs_testutil.h"
#include "game_folder_testutil.h"
#include "lumaret/commit.h"
#include "lumaret/locks.h"
#include "lumaret/plan.h"
#include "lumaret/records.h"
#include "lumaret/status.h"
#include "lumaret/uninstall.h"
#include "peers_testutil.h"
#include "process_testutil.h"
#include "release_testutil.h"

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;
using test::FileSpec;

// The mod id for every release unless a test names another one; job() and the status checks rely
// on it.
const std::string kMod = "demo-mod";

// Only loopback is an allowed host. An empty overwrite list approves no unmanaged file, so a local
// file in the way is refused; std::nullopt skips that check altogether.
InstallRequest approving(
    std::vector<OwnedPath> takeovers = {},
    std::optional<std::vector<std::string>> overwrites = std::vector<std::string>{}) {
  InstallRequest r;
  r.allowed_hosts = {"127.0.0.1"};
  r.approved_takeovers = std::move(takeovers);
  r.approved_overwrites = std::move(overwrites);
  return r;
}

// The ids come from `id`, so two releases of the same files still differ. Id "2" gives "rel-2",
// "file-2" and version "2", and mod_status later reports those back.
test::Release release(const std::vector<FileSpec>& files, const std::string& id,
                      const std::vector<std::string>& roots = {}, const std::string& mod = kMod) {
  auto r = test::build_release(files, mod, roots);
  r.manifest.release_id = "rel-" + id;
  r.manifest.file_id = "file-" + id;
  r.manifest.version = id;
  return r;
}

// A copy of `sleep` running under a name of its own, standing in for the game.
using FakeGame = test::NamedSleeper;

class InstallTest : public ::testing::Test {
 protected:
  // root_ lies inside the per-test TempDir, so each test starts with a fresh, existing game
  // folder.
  void SetUp() override { stdfs::create_directories(root_); }

  // Serves the releases from one archive; returns their manifests.
  std::vector<Manifest> serve(const std::vector<test::Release>& releases) {
    // Each call overwrites archive.bin and replaces the server, so only the manifests from the
    // latest call match what is served.
    auto shelf = test::shelve(releases);
    test::write_file(dir_ / "archive.bin", shelf.archive);
    server_ = std::make_unique<test::RangeServer>(dir_ / "archive.bin");
    return shelf.manifests;
  }
  // mode goes to RangeServer::url; the tests pass "short" to get an answer that breaks off
  // partway.
  Result<void> run(const Manifest& m, const InstallRequest& request = approving(),
                   const GameProfile& profile = BV_PROFILE, const std::string& mode = "ok") {
    return install(profile, root_, m.mod_id, m, server_->url(mode), request);
  }
  std::map<std::string, std::string> files() const { return test::game_files(root_); }
  // The download job's folder inside the game folder; its absence after a successful run shows the
  // job was cleared.
  stdfs::path job() const { return job_dir(root_, kMod); }

  test::TempDir dir_;
  stdfs::path root_ = dir_ / "game";
  std::unique_ptr<test::RangeServer> server_;
};

// The do-while makes the macro a single statement, and a failure prints the error's debug_string.
#define ASSERT_OK(expr)                           \
  do {                                            \
    auto _r = (expr);                             \
    ASSERT_TRUE(_r) << _r.error().debug_string(); \
  } while (0)

// One row per profile; zip selects build_zip_release instead of the plain release builder.
struct ProfileCase {
  const char* name;
  GameProfile profile;
  std::vector<FileSpec> files;
  std::vector<std::string> roots;
  bool zip;
};

TEST_F(InstallTest, InstallsWithEachProfile) {
  // The saved-car file installed under the saved-games profile.
  const std::string car =
      "ProfileData/OpenData/SavedCars/"
      "my_car_0123abcd-4567-89ab-cdef-0123456789ab.carFinalStateWithConsumable";
  const ProfileCase cases[] = {
      {"bv",
       BV_PROFILE,
       {{"content/cars/demo/data/car.ini", test::text_bytes(70000, 1), Method::Deflate},
        {"content/cars/demo/body.bin", test::random_bytes(200000, 2), Method::Store},
        {"content/cars/demo/empty.txt", "", Method::Store},
        {"apps/demo/readme.txt", test::text_bytes(3000, 3), Method::Deflate, 300000}},
       {"content/cars/demo", "apps/demo"},
       false},
      {"evo",
       EVO_PROFILE,
       {{"Demo.kspkg", test::random_bytes(150000, 4), Method::Store},
        {"demo.json", "{\"name\":\"demo\"}", Method::Store},
        {"UIResources/Branding/OEM/Demo/logo.texture", test::random_bytes(5000, 5),
         Method::Deflate}},
       {},
       true},
      {"evo-saved",
       EVO_SAVED_GAMES_PROFILE,
       {{"ExternalLiveries/Demo Livery/external_livery.json", "{\"car\":\"x\"}", Method::Store},
        {"ExternalLiveries/Demo Livery/side.png", test::random_bytes(40000, 6), Method::Store},
        {car, test::text_bytes(9000, 7), Method::Deflate}},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty game folder plus one user file that must survive untouched.
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    test::write_file(root_ / "user.txt", "the user's own file");
    // A texture left in the livery folder is cleaned by the commit.
    const bool saved = c.profile == EVO_SAVED_GAMES_PROFILE;
    // old.texture is missing from `want`, so the files() comparison proves that the commit removed
    // it.
    if (saved) test::write_file(root_ / "ExternalLiveries/Demo Livery/old.texture", "old");
    auto r =
        c.zip ? test::build_zip_release(c.files, kMod, c.roots) : release(c.files, "1", c.roots);
    auto m = serve({r})[0];
    ASSERT_OK(run(m, approving(), test::with_private_game(c.profile)));

    auto want = test::release_files(c.files);
    want["user.txt"] = "the user's own file";
    EXPECT_EQ(files(), want);
    EXPECT_FALSE(stdfs::exists(job()));
    EXPECT_EQ(test::records_disagree(root_), "");
    auto state = read_state(c.profile, root_, kMod);
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->file_id, m.file_id);
    EXPECT_EQ((*state)->roots, c.roots);
    // One record per release file.
    EXPECT_EQ((*state)->files.size(), c.files.size());
    EXPECT_EQ(mod_status_name(*mod_status(root_, kMod)), "Installed");
  }
}

TEST_F(InstallTest, UpdateFetchesOnlyTheChangedEntries) {
  std::vector<FileSpec> v1 = {
      {"content/cars/demo/a.bin", test::random_bytes(300000, 1), Method::Store},
      {"content/cars/demo/b.txt", test::text_bytes(80000, 2), Method::Deflate},
      {"content/cars/demo/c.bin", test::random_bytes(300000, 3), Method::Store},
      {"content/cars/demo/d.txt", test::text_bytes(50000, 4), Method::Deflate},
      {"content/cars/demo/e.bin", test::random_bytes(300000, 5), Method::Store},
      {"content/cars/demo/old/gone.txt", "obsolete", Method::Store},
      {"content/cars/demo/f.txt", test::text_bytes(40000, 6), Method::Deflate},
  };
  std::vector<FileSpec> v2 = v1;
  v2[1].content = test::text_bytes(81000, 20);  // changed
  v2[3].content = test::text_bytes(52000, 21);  // changed
  // Changed too, and a neighbour of d.txt and of the new file: the three share one request.
  v2[4].content = test::random_bytes(100000, 23);
  // The slot of gone.txt now holds a new file in a new folder, so the old folder must disappear.
  v2[5] = {"content/cars/demo/new/added.txt", test::text_bytes(9000, 22), Method::Deflate};
  v2[6].path = "content/cars/demo/renamed.txt";  // same content under a new name: copied locally
  const std::vector<std::string> roots = {"content/cars/demo"};
  auto ms = serve({release(v1, "1", roots), release(v2, "2", roots)});
  ASSERT_OK(run(ms[0]));
  server_->clear_log();

  ASSERT_OK(run(ms[1]));
  // Indexes 1, 3, 4 and 5 of v2 are b.txt, d.txt, e.bin and added.txt. a.bin, c.bin and the
  // renamed f.txt fetch nothing.
  const auto expected = test::expected_ranges(ms[1], {1, 3, 4, 5});
  // c.bin's 300000 stored bytes lie between b.txt and d.txt, so b.txt needs a request of its own.
  EXPECT_EQ(expected.size(), 2u);  // b.txt alone; d.txt, e.bin and added.txt merged
  EXPECT_EQ(server_->ranges(), expected);
  EXPECT_EQ(files(), test::release_files(v2));
  EXPECT_FALSE(stdfs::exists(root_ / "content/cars/demo/old"));
  EXPECT_EQ(test::records_disagree(root_), "");
  auto status = mod_status(root_, kMod);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ModStatus(mod_status_kind::Installed{"file-2", "2"}));
}

TEST_F(InstallTest, ReinstallChangesNothingAndRepairFetchesOnlyTheDeletedFile) {
  std::vector<FileSpec> v1 = {
      {"content/cars/demo/a.bin", test::random_bytes(300000, 1), Method::Store},
      {"content/cars/demo/b.txt", test::text_bytes(80000, 2), Method::Deflate, 400000},
      {"content/cars/demo/c.bin", test::random_bytes(100000, 3), Method::Store, 400000},
  };
  auto m = serve({release(v1, "1", {"content/cars/demo"})})[0];
  ASSERT_OK(run(m));
  const std::string state_before = test::read_file(state_path(root_, kMod));
  server_->clear_log();
  // Reading the inode shows whether the state file was replaced, even when its bytes come out
  // identical.
  auto state_inode = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(state_path(root_, kMod).c_str(), &st), 0);
    return st.st_ino;
  };
  const auto inode_before = state_inode();

  // Nothing changes, so no record is written: the state file is the one the first run wrote.
  ASSERT_OK(run(m));
  EXPECT_TRUE(server_->ranges().empty());
  EXPECT_EQ(test::read_file(state_path(root_, kMod)), state_before);
  EXPECT_EQ(state_inode(), inode_before);
  EXPECT_FALSE(stdfs::exists(job()));

  // A state that differs from what the commit would write is written again, though every file
  // stays where it is.
  auto state = read_json_file<State>(state_path(root_, kMod));
  ASSERT_TRUE(state && *state);
  (*state)->version = "0";
  ASSERT_TRUE(write_json_atomic(state_path(root_, kMod), **state));
  ASSERT_OK(run(m));
  EXPECT_TRUE(server_->ranges().empty());
  EXPECT_EQ(test::read_file(state_path(root_, kMod)), state_before);
  EXPECT_FALSE(stdfs::exists(job()));

  stdfs::remove(root_ / "content/cars/demo/b.txt");
  EXPECT_EQ(mod_status_name(*mod_status(root_, kMod)), "Installed");  // the root is still there
  ASSERT_OK(run(m));
  // The repair requests only b.txt's range.
  EXPECT_EQ(server_->ranges(), test::expected_ranges(m, {1}));
  EXPECT_EQ(files(), test::release_files(v1));
  EXPECT_EQ(test::records_disagree(root_), "");
}

TEST_F(InstallTest, ResumesAfterCancelFromWherePartFilesEnd) {
  // One 2 MiB entry, so a cancel lands partway through it.
  std::vector<FileSpec> v1 = {{"content/cars/demo/big.bin", test::random_bytes(2 << 20, 1)}};
  std::vector<FileSpec> v2 = {{"content/cars/demo/other.bin", test::random_bytes(300000, 2)}};
  auto ms = serve({release(v1, "1"), release(v2, "2")});
  InstallRequest cancelling = approving();
  // cancel is shared through a pointer; the flag is set once 200000 bytes are in, and the slow
  // mode's 65536-byte chunks with delays keep the rest from arriving first.
  cancelling.progress = [&](std::uint64_t done, std::uint64_t) {
    if (done >= 200000) cancelling.cancel->store(true);
  };
  auto r = install(BV_PROFILE, root_, kMod, ms[0], server_->url("slow", "chunk=65536&delay=5"),
                   cancelling);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(mod_status_name(*mod_status(root_, kMod)), "Interrupted");
  const Entry& e = ms[0].entries[0];
  // A part file is named after the archive range it fills, [offset, offset + csize).
  const auto part = job() / "dl" /
                    (std::to_string(e.offset) + "-" + std::to_string(e.offset + e.csize) + ".part");
  const auto have = stdfs::file_size(part);
  ASSERT_GT(have, 0u);
  ASSERT_LT(have, e.csize);
  server_->clear_log();

  ASSERT_OK(run(ms[0]));
  // The resume asks only for the bytes after those already in the part file, up to the entry's
  // last byte.
  EXPECT_EQ(server_->ranges(),
            std::vector<std::string>{"bytes=" + std::to_string(e.offset + have) + "-" +
                                     std::to_string(e.offset + e.csize - 1)});
  EXPECT_EQ(files(), test::release_files(v1));

  // A job of another release is cleared before planning: nothing of it is reused.
  cancelling.cancel->store(false);
  r = install(BV_PROFILE, root_, kMod, ms[1], server_->url("slow", "chunk=65536&delay=5"),
              cancelling);
  ASSERT_FALSE(r);
  ASSERT_TRUE(job_matches(job(), ms[1]));
  // With a different release id the leftover job no longer matches, so the whole entry is fetched
  // again instead of resumed.
  Manifest other = ms[1];  // the same bytes under another release id
  other.release_id = "rel-3";
  server_->clear_log();
  ASSERT_OK(run(other));
  EXPECT_EQ(server_->ranges(), test::expected_ranges(other, {0}));
}

// Verification runs beside the download: an entry is staged as soon as its bytes are in, so an
// answer that breaks off halfway leaves the entries of its first half staged, and the next run
// fetches only the rest.
TEST_F(InstallTest, EntriesWhoseBytesArrivedAreStagedWhenTheDownloadBreaksOff) {
  std::vector<FileSpec> v1;
  for (int i = 0; i < 8; ++i) {
    v1.push_back({"content/cars/demo/part" + std::to_string(i) + ".bin",
                  test::random_bytes(100000, 10 + i), i % 2 ? Method::Deflate : Method::Store});
  }
  v1[3].content = test::text_bytes(100000, 3);
  auto ms = serve({release(v1, "1")});
  const Manifest& m = ms[0];
  auto r = run(m, approving(), BV_PROFILE, "short");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);

  const std::uint64_t start = m.entries.front().offset;
  // The test expects "short" to deliver half the span from the first entry to the end of the last:
  // a span of 800000 gives 400000.
  const std::uint64_t arrived = (m.entries.back().offset + m.entries.back().csize - start) / 2;
  std::size_t staged = 0;
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    const Entry& e = m.entries[i];
    // An entry counts as staged only if its whole compressed range lies within the bytes that
    // arrived.
    const bool in = e.offset + e.csize - start <= arrived;
    EXPECT_EQ(stdfs::exists(stage_path(job(), i)), in) << i;
    staged += in ? 1 : 0;
  }
  EXPECT_GE(staged, 3u);
  EXPECT_EQ(mod_status_name(*mod_status(root_, kMod)), "Interrupted");

  server_->clear_log();
  ASSERT_OK(run(m));
  // Staged entries are skipped and the remaining ones merge into one request that starts exactly
  // where the broken answer stopped.
  EXPECT_EQ(server_->ranges(), std::vector<std::string>{"bytes=" + std::to_string(start + arrived) +
                                                        "-" + std::to_string(m.archive_size - 1)});
  EXPECT_EQ(files(), test::release_files(v1));
}

TEST_F(InstallTest, RefusesUnapprovedTakeoversAndOverwritesBeforeDownloading) {
  auto ms =
      serve({release({{"content/shared/x.ini", "mine"}}, "b", {}, "mod-b"),
             release({{"content/shared/x.ini", "theirs"}, {"content/cars/demo/y", "y"}}, "1")});
  ASSERT_OK(run(ms[0]));
  // A file that no mod records, lying in release 1's way.
  test::write_file(root_ / "content/cars/demo/y", "a local file");
  server_->clear_log();

  // With nullopt, only the takeover check can refuse, so the error names mod-b's file.
  auto r = run(ms[1], approving({}, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "1 file(s) belong to another mod, e.g. content/shared/x.ini (mod-b)");
  // The right path with another owner approves nothing.
  r = run(ms[1], approving({{"content/shared/x.ini", "mod-c"}}, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Conflict);
  // A path in other letter case still approves the takeover. The empty overwrite list then refuses
  // the local y.
  r = run(ms[1], approving({{"Content/Shared/X.INI", "mod-b"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::unmanaged({"content/cars/demo/y"}));
  // Every refusal comes before any download and before any job folder exists.
  EXPECT_TRUE(server_->ranges().empty());
  EXPECT_FALSE(stdfs::exists(job()));

  // Absent approvals of overwrites examine nothing; the approved takeover moves the file.
  ASSERT_OK(run(ms[1], approving({{"Content/Shared/X.INI", "mod-b"}}, std::nullopt)));
  EXPECT_EQ(test::read_file(root_ / "content/cars/demo/y"), "y");
  EXPECT_EQ(test::read_file(root_ / "content/shared/x.ini"), "theirs");
  auto b = read_state(BV_PROFILE, root_, "mod-b");
  ASSERT_TRUE(b && *b);
  // mod-b keeps a state with no files, listing the taken path as displaced.
  EXPECT_TRUE((*b)->files.empty());
  EXPECT_EQ((*b)->displaced, std::vector<std::string>{"content/shared/x.ini"});
  EXPECT_EQ(test::records_disagree(root_), "");
}

TEST_F(InstallTest, SecondPassFetchesAFailedRangeAgainOnce) {
  std::vector<FileSpec> spec = {
      {"content/cars/demo/a.txt", test::text_bytes(50000, 1), Method::Deflate},
      {"content/cars/demo/b.bin", test::random_bytes(100000, 2), Method::Store, 400000}};
  auto m = release(spec, "1").manifest;
  auto good = release(spec, "1").archive;
  std::string bad = good;
  // One byte of b.bin's compressed data is damaged in the archive on disk.
  bad[m.entries[1].offset + 10] ^= 0x55;
  test::write_file(dir_ / "www/archive.bin", bad);
  test::Nginx nginx(dir_ / "www");
  InstallRequest request = approving();
  std::once_flag repaired;
  request.progress = [&](std::uint64_t done, std::uint64_t total) {
    if (done == total)
      std::call_once(repaired, [&] {
        test::write_file(dir_ / "www/archive.tmp", good);
        stdfs::rename(dir_ / "www/archive.tmp", dir_ / "www/archive.bin");
      });
  };
  ASSERT_OK(install(BV_PROFILE, root_, kMod, m, nginx.url("archive.bin"), request));
  EXPECT_EQ(files(), test::release_files(spec));
  // substr(6) strips "bytes=", leaving the bare range that nginx logs.
  const auto b_range = test::expected_ranges(m, {1})[0].substr(6);
  const auto log = nginx.range_log(3);  // a, b, and b again
  EXPECT_EQ(std::count(log.begin(), log.end(), "206 bytes=" + b_range), 2)
      << ::testing::PrintToString(log);

  // Data that never verifies fails on the second pass.
  auto wrong = m;
  wrong.release_id = "rel-wrong";
  // A hash that the downloaded data does not match, so both passes fail.
  wrong.entries[1].sha256 = std::string(64, 'a');
  stdfs::remove_all(root_);
  stdfs::create_directories(root_);
  auto r = install(BV_PROFILE, root_, kMod, wrong, nginx.url("archive.bin"), approving());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "corrupt download: 1 byte range(s) failed verification twice");
}

TEST_F(InstallTest, BadUrlBeforeBusy) {
  auto m = serve({release({{"content/cars/demo/a", "a"}}, "1")})[0];
  auto held = lock_mod(root_, kMod);
  ASSERT_TRUE(held);
  // With the lock held, the bad URL still reports BadUrl and not Busy.
  auto r = install(BV_PROFILE, root_, kMod, m, "ftp://127.0.0.1/x", approving());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::BadUrl);
  r = run(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Busy);
  // Neither refusal leaves a .lumaret folder behind.
  EXPECT_FALSE(stdfs::exists(root_ / ".lumaret"));
}

TEST_F(InstallTest, GameStartedAfterTheDownloadKeepsTheStagedFiles) {
  // The process id makes the name unique, so no other running process matches it.
  const std::string exe = "LumaretInstallGame" + std::to_string(::getpid()) + ".exe";
  const std::string_view names[] = {exe};
  const GameProfile game{BV_PROFILE.allows, names};  // BV_PROFILE with a process of our own
  std::vector<FileSpec> spec = {{"content/cars/demo/a.bin", test::random_bytes(100000, 1)}};
  auto m = serve({release(spec, "1")})[0];
  std::optional<FakeGame> running;
  InstallRequest request = approving();
  request.progress = [&](std::uint64_t done, std::uint64_t total) {
    // The fake game starts only after every byte is in, so it is first seen after the download.
    if (done == total && !running) running.emplace(dir_.path(), exe);
  };
  auto r = run(m, request, game);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::GameRunning);
  EXPECT_TRUE(stdfs::exists(stage_path(job(), 0)));
  EXPECT_TRUE(files().empty());
  running.reset();
  server_->clear_log();
  ASSERT_OK(run(m, approving(), game));
  // The staged entry is reused and nothing is fetched.
  EXPECT_TRUE(server_->ranges().empty());
  EXPECT_EQ(files(), test::release_files(spec));
}

TEST_F(InstallTest, PendingCommitIsCompletedBeforeTheNextInstallPlans) {
  const std::string exe = "LumaretPendingGame" + std::to_string(::getpid()) + ".exe";
  const std::string_view names[] = {exe};
  const GameProfile game{BV_PROFILE.allows, names};
  std::vector<FileSpec> v1 = {
      {"content/cars/demo/a.bin", test::random_bytes(100000, 1)},
      {"content/cars/demo/b.txt", test::text_bytes(9000, 2), Method::Deflate, 300000}};
  std::vector<FileSpec> v2 = v1;
  v2[1].content = "changed";
  const std::vector<std::string> roots = {"content/cars/demo"};
  auto ms = serve({release(v1, "1", roots), release(v2, "2", roots)});

  // An install of release 1 that dies right after its commit was decided.
  {
    // A first, normal run records every file change it makes.
    test::CrashingFileOps probe(root_);
    {
      fs::ScopedFileOps scoped(probe);
      ASSERT_OK(run(ms[0]));
    }
    // The number of changes up to and including the rename onto commit.json.
    auto through = probe.changes_through([](const test::CrashingFileOps::Change& c) {
      return c.kind == test::CrashingFileOps::Kind::Rename && c.to.ends_with("commit.json");
    });
    ASSERT_TRUE(through);
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    // A replay on a fresh folder stops after that many changes, leaving the commit decided but not
    // applied.
    test::CrashingFileOps crash(root_, *through);
    fs::ScopedFileOps scoped(crash);
    ASSERT_FALSE(run(ms[0]));
  }
  ASSERT_TRUE(stdfs::exists(commit_path(job())));
  EXPECT_TRUE(files().empty());

  {
    // While the game runs, install and uninstall both refuse and leave the pending commit in
    // place.
    FakeGame running(dir_.path(), exe);
    auto r = run(ms[1], approving(), game);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::GameRunning);
    r = uninstall(game, root_, kMod);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::GameRunning);
    EXPECT_TRUE(stdfs::exists(commit_path(job())));
  }
  // Release 1 is committed first, so release 2 is planned against it: only b.txt is fetched.
  server_->clear_log();
  ASSERT_OK(run(ms[1], approving(), game));
  EXPECT_EQ(server_->ranges(), test::expected_ranges(ms[1], {1}));
  EXPECT_EQ(files(), test::release_files(v2));
  EXPECT_EQ(test::records_disagree(root_), "");
}

// Other mods' files follow the letter-case rule of the mod's own: on a case-sensitive folder
// content/shared/x.txt is not another mod's content/shared/X.txt, so installing it takes nothing
// from that mod, and each uninstall removes its own file.
TEST_F(InstallTest, OtherModsFileSpelledOtherwiseIsAnotherFile) {
  auto ms = serve({release({{"content/shared/X.txt", "X of other"}}, "1", {}, "other"),
                   release({{"content/shared/x.txt", "x of demo"}}, "2")});
  ASSERT_OK(run(ms[0]));
  auto preview = preview_install(BV_PROFILE, root_, kMod, ms[1]);
  ASSERT_OK(preview);
  // Both names are separate paths, so the preview sees no conflicting or unmanaged file.
  EXPECT_TRUE(preview->conflicts.empty());
  EXPECT_TRUE(preview->unmanaged.empty());
  ASSERT_OK(run(ms[1], approving()));
  EXPECT_EQ(mod_status_name(*mod_status(root_, "other")), "Installed");
  EXPECT_EQ(test::records_disagree(root_), "");
  ASSERT_OK(uninstall(BV_PROFILE, root_, kMod));
  // Uninstalling the demo mod removes only its x.txt; the other mod's X.txt stays.
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"content/shared/X.txt", "X of other"}}));
  ASSERT_OK(uninstall(BV_PROFILE, root_, "other"));
  EXPECT_TRUE(files().empty());
}

// What the engine writes it must read back: a release whose records would pass the reader's cap
// is refused before anything changes, and nothing is left pending.
TEST_F(InstallTest, ReleaseWhoseRecordsTheReaderWouldRefuseChangesNothing) {
  auto m = serve({release({{"content/cars/demo/a", "a"}}, "1")})[0];
  // The version alone is 1 MiB longer than kMaxRecordFileSize, so the state record could not be
  // read back.
  m.version.assign(kMaxRecordFileSize + (1u << 20), '9');
  auto r = run(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid manifest: manifest too large");
  EXPECT_FALSE(stdfs::exists(root_ / ".lumaret"));
  EXPECT_TRUE(files().empty());
}

// A FIFO among the records never blocks preview, install or status: the owner scan and the
// status query stop with an error that names it. (Should a call block, a writer opened after a
// bound lets it go and the test fails instead of hanging.)
TEST_F(InstallTest, FifoAmongTheRecordsIsAnErrorNamingIt) {
  auto m = serve({release({{"content/cars/demo/a", "a"}}, "1")})[0];
  const stdfs::path fifo = root_ / ".lumaret/mods/other.json";
  stdfs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string text = fifo.string() + " is not a regular file";
  // The call runs on its own thread and gets a 60-second wait, scaled by the test utility.
  auto bounded = [&](auto call) {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(bv::testutil::scaled(std::chrono::seconds(60))) !=
        std::future_status::ready) {
      // O_NONBLOCK keeps this open from waiting, and the FIFO gets a peer that can release a
      // blocked call.
      const bv::UniqueFd other_end(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      ADD_FAILURE() << "blocked on the FIFO";
    }
    // get() still waits for the call to finish before the result is checked.
    return result.get();
  };
  auto preview = bounded([&] { return preview_install(BV_PROFILE, root_, kMod, m); });
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().text(), text);
  auto installed = bounded([&] { return run(m); });
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), text);
  auto status = bounded([&] { return mod_status(root_, "other"); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), text);
}

}  // namespace
}  // namespace lumaret
