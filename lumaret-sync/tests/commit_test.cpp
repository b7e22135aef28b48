// The commit: approval checks, apply_commit on hand-made commits, and the commit phase of real
// installs where the disk changes between the first plan and the commit.
#include "lumaret/commit.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "commit_checks.h"
#include "faulty_fs_testutil.h"
#include "forwarding_fs_testutil.h"
#include "fs.h"
#include "game_folder_testutil.h"
#include "lumaret/install.h"
#include "lumaret/locks.h"
#include "lumaret/paths.h"
#include "lumaret/records.h"
#include "lumaret/uninstall.h"
#include "peers_testutil.h"
#include "release_testutil.h"
#include "sync_folders.h"

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;
using test::FileSpec;

#define ASSERT_OK(expr)                           \
  do {                                            \
    auto _r = (expr);                             \
    ASSERT_TRUE(_r) << _r.error().debug_string(); \
  } while (0)

TEST(Approvals, MatchFoldedPathsAndExactOwners) {
  const std::vector<OwnedPath> conflicts = {{"Content/A.txt", "mod-b"}, {"content/b.txt", "mod-c"}};
  EXPECT_TRUE(check_conflicts_approved(
      conflicts, std::vector<OwnedPath>{{"content/a.TXT", "mod-b"}, {"CONTENT/B.TXT", "mod-c"}}));
  auto r = check_conflicts_approved(
      conflicts, std::vector<OwnedPath>{{"content/a.txt", "Mod-B"}, {"content/b.txt", "mod-c"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::conflict({{"Content/A.txt", "mod-b"}}));

  const std::vector<std::string> unmanaged = {"Content/X", "content/y", "content/z"};
  EXPECT_TRUE(check_unmanaged_approved(unmanaged, std::nullopt));
  r = check_unmanaged_approved(unmanaged, std::vector<std::string>{"content/x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::unmanaged({"content/y", "content/z"}));
  r = check_unmanaged_approved(unmanaged, std::vector<std::string>{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().paths().size(), 3u);
}

// A game folder with hand-made commits in the job folder of "demo".
class ApplyCommit : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(root_); }

  Rec stage(std::size_t index, const std::string& path, const std::string& content) {
    const stdfs::path staged = stage_path(job_, index);
    test::write_file(staged, content);
    struct stat st{};
    ::stat(staged.c_str(), &st);
    return Rec{path, content.size(), test::sha256_hex_of(content),
               fs::record_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  }
  Rec place(const std::string& path, const std::string& content) {
    test::write_file(join_game_path(root_, path), content);
    struct stat st{};
    ::stat(join_game_path(root_, path).c_str(), &st);
    return Rec{path, content.size(), test::sha256_hex_of(content),
               fs::record_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  }
  // A commit over many folders whose files go into one flush of the game folder's file system,
  // with a delete of `deleted` and a file moved into `other` (a folder that the caller puts on a
  // file system of its own).
  Commit many_folders_and(const std::string& other, const Rec& deleted) {
    Commit commit;
    commit.state = State{"f", "r", "1", {"content/demo"}, {}, {}};
    for (std::size_t i = 0; i < 2 * detail::kFolderFlushes; ++i) {
      const std::string path = "content/demo/d" + std::to_string(i) + "/f";
      commit.state.files.push_back(stage(i, path, "file " + std::to_string(i)));
    }
    const std::size_t next = commit.state.files.size();
    commit.state.files.push_back(stage(next, other + "/new.txt", "moved there"));
    for (std::size_t i = 0; i < commit.state.files.size(); ++i) {
      commit.renames.push_back({std::to_string(i), commit.state.files[i].path});
    }
    commit.deletes = {deleted};
    return commit;
  }
  void pend(const Commit& c) { ASSERT_TRUE(write_json_atomic(commit_path(job_), c)); }
  Result<void> apply(const GameProfile& p = BV_PROFILE) {
    auto lock = take_commit_lock();
    return apply_commit(p, root_, "demo", job_);
  }

  test::TempDir dir_;
  stdfs::path root_ = dir_ / "game";
  stdfs::path job_ = job_dir(root_, "demo");
};

TEST_F(ApplyCommit, WithoutCommitFileDoesNothing) {
  test::write_file(job_ / "job.json", "{}");
  ASSERT_OK(apply());
  EXPECT_TRUE(stdfs::exists(job_ / "job.json"));
}

TEST_F(ApplyCommit, RefusesBrokenCommitsBeforeChangingAnything) {
  const Rec other = place("content/b/x.txt", "b's file");
  State b{"f", "r", "1", {}, {other}, {}};
  ASSERT_TRUE(write_json_atomic(state_path(root_, "mod-b"), b));
  const Rec old = place("content/demo/old.txt", "old");
  struct Case {
    const char* name;
    std::string stage_name;
    std::vector<OwnedPath> takeovers;
    std::string text;
  };
  const Case cases[] = {
      {"digits only", "12a", {}, "invalid manifest: bad staged name 12a"},
      {"not empty", "", {}, "invalid manifest: bad staged name "},
      {"takeover from itself",
       "0",
       {{"content/demo/a.txt", "demo"}},
       "invalid manifest: invalid takeover"},
      {"takeover of another path",
       "0",
       {{"content/other.txt", "mod-b"}},
       "invalid manifest: invalid takeover"},
      {"owner id", "0", {{"content/demo/a.txt", "bad id"}}, "invalid manifest: bad mod id bad id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Commit commit;
    Rec a = stage(0, "content/demo/a.txt", "a");
    commit.renames = {{c.stage_name, "content/demo/a.txt"}};
    commit.deletes = {old};
    commit.state = State{"f", "r", "1", {}, {a}, {}};
    commit.takeovers = c.takeovers;
    pend(commit);
    auto r = apply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(stdfs::exists(root_ / "content/demo/old.txt"));
    EXPECT_FALSE(stdfs::exists(root_ / "content/demo/a.txt"));
    EXPECT_TRUE(stdfs::exists(commit_path(job_)));
  }
  // A file of another mod in the new state without a takeover naming that owner.
  Commit commit;
  commit.renames = {{"0", "content/b/x.txt"}};
  commit.state = State{"f", "r", "1", {}, {stage(0, "content/b/x.txt", "mine")}, {}};
  pend(commit);
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(test::read_file(root_ / "content/b/x.txt"), "b's file");
}

// Every record that names the taken file goes, once in displaced; on a case-sensitive folder a
// record spelled otherwise names another file, which the owner keeps.
TEST_F(ApplyCommit, TakesOverEveryRecordOfTheFileOnceAndRepeatsToTheSameEnd) {
  const Rec x1 = place("content/shared/a.txt", "b");
  const Rec x2 = place("Content/Shared/A.txt", "another file of b");
  const Rec keep = place("content/shared/keep.txt", "keep");
  State b{"f", "r", "1", {"content/shared"}, {x1, x2, keep, x1}, {}};
  ASSERT_TRUE(write_json_atomic(state_path(root_, "mod-b"), b));
  Commit commit;
  commit.renames = {{"0", "content/shared/a.txt"}};
  commit.state = State{"f2", "r2", "2", {}, {stage(0, "content/shared/a.txt", "demo")}, {}};
  commit.takeovers = {{"content/shared/a.txt", "mod-b"}, {"content/gone.txt", "mod-without-state"}};
  commit.state.files.push_back(place("content/gone.txt", "g"));
  pend(commit);
  ASSERT_OK(apply());
  auto after = read_state(BV_PROFILE, root_, "mod-b");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->files, (std::vector<Rec>{x2, keep}));
  EXPECT_EQ((*after)->displaced, std::vector<std::string>{"content/shared/a.txt"});
  EXPECT_EQ(test::read_file(root_ / "Content/Shared/A.txt"), "another file of b");
  EXPECT_FALSE(stdfs::exists(job_));
  EXPECT_EQ(test::read_file(root_ / "content/shared/a.txt"), "demo");

  // The same commit found pending again (as after a crash at its end) changes nothing more.
  const auto b_state = test::read_file(state_path(root_, "mod-b"));
  pend(commit);
  ASSERT_OK(apply());
  EXPECT_EQ(test::read_file(state_path(root_, "mod-b")), b_state);
  EXPECT_EQ(test::read_file(root_ / "content/shared/a.txt"), "demo");
  EXPECT_EQ(test::records_disagree(root_), "");
}

TEST_F(ApplyCommit, KeepsEditedDeletesAndWritesTheStateWithoutRenames) {
  const Rec edited = place("content/demo/edited.txt", "as installed");
  const Rec plain = place("content/demo/plain/x.txt", "x");
  test::write_file(root_ / "content/demo/edited.txt", "edited by the user!");
  Commit commit;
  commit.deletes = {edited, plain};
  commit.state = State{"f", "r", "1", {"content/demo"}, {}, {}};
  pend(commit);
  ASSERT_OK(apply());
  EXPECT_EQ(test::read_file(root_ / "content/demo/edited.txt"), "edited by the user!");
  EXPECT_FALSE(stdfs::exists(root_ / "content/demo/plain"));
  auto state = read_state(BV_PROFILE, root_, "demo");
  ASSERT_TRUE(state && *state);
  EXPECT_EQ(**state, commit.state);
  EXPECT_FALSE(stdfs::exists(job_));
}

// A staged file that an earlier run moved is skipped whatever now lies at its target; a file
// still staged goes into folders made for it.
TEST_F(ApplyCommit, SkipsMovedFilesAndMakesTheFoldersOfTheOthers) {
  const Rec a = stage(0, "content/demo/deep/new/a.txt", "a");
  const Rec b = place("content/demo/blocked/b.txt", "b");
  const Rec c = place("content/demo/linked/c.txt", "c");
  // Since the earlier run: a file took the place of one folder, a link that of the other.
  stdfs::remove_all(root_ / "content/demo/blocked");
  test::write_file(root_ / "content/demo/blocked", "a file now");
  stdfs::rename(root_ / "content/demo/linked", dir_ / "elsewhere");
  stdfs::create_directory_symlink(dir_ / "elsewhere", root_ / "content/demo/linked");
  Commit commit;
  commit.renames = {{"1", b.path}, {"0", a.path}, {"2", c.path}};
  commit.state = State{"f", "r", "1", {"content/demo"}, {b, a, c}, {}};
  pend(commit);
  ASSERT_OK(apply());
  EXPECT_EQ(test::read_file(root_ / a.path), "a");
  EXPECT_EQ(test::read_file(root_ / "content/demo/blocked"), "a file now");
  EXPECT_FALSE(stdfs::exists(job_));
}

// Files spread over many new folders: each folder is made once, before the folders inside it,
// and flushed together with the others by one flush of the whole file system where one is
// offered, or each once where none is.
TEST_F(ApplyCommit, MakesEachNewFolderOnceAndFlushesThemTogether) {
  using Flush = test::CrashingFileOps::WholeFlush;
  using Kind = test::CrashingFileOps::Kind;
  constexpr std::size_t kFolders = 2 * detail::kFolderFlushes;
  for (Flush mode : {Flush::Full, Flush::None}) {
    SCOPED_TRACE(mode == Flush::Full ? "whole" : "per-folder");
    stdfs::remove_all(root_);
    Commit commit;
    commit.state = State{"f", "r", "1", {"content/demo"}, {}, {}};
    for (std::size_t i = 0; i < 2 * kFolders; ++i) {
      const std::string path =
          "content/demo/d" + std::to_string(i % kFolders) + "/f" + std::to_string(i);
      commit.state.files.push_back(stage(i, path, "file " + std::to_string(i)));
      commit.renames.push_back({std::to_string(i), path});
    }
    pend(commit);
    test::CrashingFileOps ops(root_);
    ops.set_whole_file_system_flush(mode);
    {
      fs::ScopedFileOps scoped(ops);
      ASSERT_OK(apply());
    }
    std::map<std::string, std::size_t> made, flushed;
    std::size_t whole = 0;
    (void)ops.changes_through([&](const test::CrashingFileOps::Change& c) {
      if (c.kind == Kind::MakeDir) ++made[c.path];
      if (c.kind == Kind::FsyncDir && c.path.starts_with("content")) ++flushed[c.path];
      if (c.kind == Kind::SyncFileSystem) ++whole;
      return false;
    });
    std::erase_if(made, [](const auto& m) { return !m.first.starts_with("content"); });
    EXPECT_EQ(made.size(), kFolders + 2);
    EXPECT_TRUE(std::ranges::all_of(made, [](const auto& m) { return m.second == 1; }));
    EXPECT_LT(made.begin()->first, "content/demo");
    if (mode == Flush::Full) {
      EXPECT_EQ(whole, 1u);
      EXPECT_TRUE(flushed.empty());
    } else {
      EXPECT_EQ(whole, 0u);
      EXPECT_EQ(flushed.size(), kFolders + 2);
      EXPECT_TRUE(std::ranges::all_of(flushed, [](const auto& f) { return f.second == 1; }));
    }
    for (const Rec& rec : commit.state.files) {
      EXPECT_EQ(test::read_file(root_ / rec.path),
                "file " + rec.path.substr(rec.path.rfind('f') + 1));
    }
    EXPECT_FALSE(stdfs::exists(job_));
  }
}

// One flush of the game folder's file system does not reach a folder mounted inside the game
// folder from another one: that folder is flushed by itself, so that a power cut after the record
// is written keeps its delete and the file moved into it.
TEST_F(ApplyCommit, FlushesAFolderOnAnotherFileSystemByItself) {
  using Kind = test::CrashingFileOps::Kind;
  const std::string other = "content/demo/mnt";
  const Rec old = place(other + "/old.txt", "old");
  test::write_file(root_ / other / "keep.txt", "not the mod's");
  const Commit commit = many_folders_and(other, old);
  pend(commit);
  const test::TreeSnapshot before = test::TreeSnapshot::capture(root_);
  test::CrashingFileOps ops(root_);
  ops.set_other_file_system(other);
  {
    fs::ScopedFileOps scoped(ops);
    ASSERT_OK(apply());
  }
  std::set<std::string> flushed;
  std::size_t whole = 0;
  (void)ops.changes_through([&](const test::CrashingFileOps::Change& c) {
    if (c.kind == Kind::FsyncDir && c.path.starts_with("content")) flushed.insert(c.path);
    if (c.kind == Kind::SyncFileSystem) ++whole;
    return false;
  });
  EXPECT_EQ(whole, 1u);
  EXPECT_EQ(flushed, std::set<std::string>{other});

  const test::TreeSnapshot cut = ops.power_cut_view(before);
  EXPECT_FALSE(cut.nodes.contains(other + "/old.txt"));
  EXPECT_TRUE(cut.nodes.contains(other + "/keep.txt"));
  for (const Rec& rec : commit.state.files) EXPECT_TRUE(cut.nodes.contains(rec.path)) << rec.path;
  EXPECT_TRUE(cut.nodes.contains(state_path(root_, "demo").lexically_relative(root_).string()));
}

// The same with a real file system mounted inside the game folder, where the system allows a
// mount (in a mount namespace of this thread's own, so that nothing outside the test sees it).
TEST_F(ApplyCommit, FlushesAMountInsideTheGameFolderByItself) {
  const std::string other = "content/demo/mnt";
  stdfs::create_directories(root_ / other);
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", (root_ / other).c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no mount allowed here";
  }
  struct Unmount {
    stdfs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{root_ / other};
  const Rec old = place(other + "/old.txt", "old");
  // Files cannot be renamed across file systems: only the delete lies in the mount.
  Commit commit = many_folders_and(other, old);
  commit.renames.pop_back();
  commit.state.files.pop_back();
  pend(commit);

  struct Watching final : test::ForwardingFileOps {
    bool flushes_whole_file_system(fs::Fd) override { return true; }
    std::error_code sync_file_system(fs::Fd fd) override {
      ++whole;
      return ForwardingFileOps::sync_file_system(fd);
    }
    std::error_code fsync_dir(const stdfs::path& p) override {
      flushed.insert(p);
      return ForwardingFileOps::fsync_dir(p);
    }
    std::size_t whole = 0;
    std::set<stdfs::path> flushed;
  } ops;
  {
    fs::ScopedFileOps scoped(ops);
    ASSERT_OK(apply());
  }
  EXPECT_EQ(ops.whole, 1u);
  EXPECT_TRUE(ops.flushed.contains(root_ / other));
  EXPECT_FALSE(ops.flushed.contains(root_ / "content/demo/d0"));
  EXPECT_FALSE(stdfs::exists(root_ / other / "old.txt"));
  EXPECT_TRUE(stdfs::exists(root_ / "content/demo/d0/f"));
}

TEST_F(ApplyCommit, CleansTheLiveryFoldersOfBothReleasesFirst) {
  const std::string marker_a = "ExternalLiveries/Team A/external_livery.json";
  State old{"f", "r", "1", {}, {place(marker_a, "{}")}, {}};
  ASSERT_TRUE(write_json_atomic(state_path(root_, "demo"), old));
  test::write_file(root_ / "ExternalLiveries/Team A/skin.texture", "t");
  test::write_file(root_ / "ExternalLiveries/Team B/skin.TEXTUREMIPS", "t");
  test::write_file(root_ / "ExternalLiveries/Team B/keep.png", "png");
  Commit commit;
  commit.renames = {{"0", "ExternalLiveries/Team B/external_livery.json"}};
  commit.state = State{
      "f2", "r2", "2", {}, {stage(0, "ExternalLiveries/Team B/external_livery.json", "{}")}, {}};
  commit.deletes = old.files;
  pend(commit);
  ASSERT_OK(apply(EVO_SAVED_GAMES_PROFILE));
  EXPECT_FALSE(stdfs::exists(root_ / "ExternalLiveries/Team A"));  // cleaned and pruned
  EXPECT_FALSE(stdfs::exists(root_ / "ExternalLiveries/Team B/skin.TEXTUREMIPS"));
  EXPECT_TRUE(stdfs::exists(root_ / "ExternalLiveries/Team B/keep.png"));
}

// A link named like a texture in a livery folder would stop the clean-up inside the commit: the
// check before the commit is decided finds it, and a commit found pending anyway changes nothing
// before it stops on it.
TEST_F(ApplyCommit, LinkNamedLikeATextureIsFoundBeforeTheCommitIsDecided) {
  const std::string marker = "ExternalLiveries/Team A/external_livery.json";
  test::write_file(root_ / "ExternalLiveries/Team A/skin.texture", "t");
  test::write_file(dir_ / "elsewhere.texture", "not in the game folder");
  stdfs::create_symlink(dir_ / "elsewhere.texture", root_ / "ExternalLiveries/Team A/x.texture");
  Commit commit;
  commit.renames = {{"0", marker}};
  commit.state = State{"f", "r", "1", {}, {stage(0, marker, "{}")}, {}};
  const std::string refusal =
      "ExternalLiveries/Team A/x.texture passes through a link inside the game folder";
  auto checked = check_commit_targets(EVO_SAVED_GAMES_PROFILE, root_, "demo", commit);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), refusal);
  pend(commit);
  auto r = apply(EVO_SAVED_GAMES_PROFILE);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), refusal);
  EXPECT_TRUE(stdfs::exists(root_ / "ExternalLiveries/Team A/skin.texture"));
}

// Installs whose game folder changes while they download.
class CommitPhase : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(root_); }
  std::vector<Manifest> serve(const std::vector<test::Release>& releases) {
    auto shelf = test::shelve(releases);
    test::write_file(dir_ / "archive.bin", shelf.archive);
    server_ = std::make_unique<test::RangeServer>(dir_ / "archive.bin");
    return shelf.manifests;
  }
  InstallRequest request(
      std::vector<OwnedPath> takeovers = {},
      std::optional<std::vector<std::string>> overwrites = std::vector<std::string>{}) const {
    InstallRequest r;
    r.allowed_hosts = {"127.0.0.1"};
    r.approved_takeovers = std::move(takeovers);
    r.approved_overwrites = std::move(overwrites);
    return r;
  }
  Result<void> run(const Manifest& m, const InstallRequest& r) {
    return install(BV_PROFILE, root_, m.mod_id, m, server_->url(), r);
  }

  test::TempDir dir_;
  stdfs::path root_ = dir_ / "game";
  std::unique_ptr<test::RangeServer> server_;
};

test::Release named(test::Release r, const std::string& id) {
  r.manifest.release_id = "rel-" + id;
  r.manifest.file_id = "file-" + id;
  return r;
}

TEST_F(CommitPhase, AFileThatAnotherModTookOverMeanwhileIsNotDeleted) {
  const FileSpec gone{"content/shared/gone.txt", "obsolete in demo 2, wanted by mod-b"};
  auto ms = serve({named(test::build_release({{"content/demo/a.bin", "a1"}, gone}, "demo"), "1"),
                   named(test::build_release({{"content/demo/a.bin", "a2"}}, "demo"), "2"),
                   named(test::build_release({gone}, "mod-b"), "b")});
  ASSERT_OK(run(ms[0], request()));
  // While demo 2 downloads, mod-b takes the file over unchanged (adopted in place).
  InstallRequest update = request();
  std::once_flag once;
  update.progress = [&](std::uint64_t, std::uint64_t) {
    std::call_once(once, [&] {
      auto b = run(ms[2], request({{gone.path, "demo"}}));
      ASSERT_TRUE(b) << b.error().text();
    });
  };
  ASSERT_OK(run(ms[1], update));
  EXPECT_EQ(test::read_file(root_ / gone.path), gone.content);
  auto b = read_state(BV_PROFILE, root_, "mod-b");
  ASSERT_TRUE(b && *b);
  ASSERT_EQ((*b)->files.size(), 1u);
  EXPECT_EQ(test::records_disagree(root_), "");
}

// A reinstall that changes nothing commits on its first plan, unless its state file was
// rewritten before the commit: here another mod took one of its files over in between, and the
// reinstall needs that takeover approved instead of finishing as if nothing had happened.
TEST_F(CommitPhase, ANoOpCommitsOnItsFirstPlanOnlyWhileItsStateFileIsTheSame) {
  const FileSpec shared{"content/shared/s.txt", "shared"};
  auto ms = serve({named(test::build_release({{"content/demo/a.bin", "a1"}, shared}, "demo"), "1"),
                   named(test::build_release({shared}, "mod-b"), "b")});
  ASSERT_OK(run(ms[0], request()));
  const auto written = stdfs::last_write_time(state_path(root_, "demo"));
  auto noop = [&](const std::function<void()>& meanwhile) {
    StateCache cache;
    auto plan = build_plan(BV_PROFILE, root_, "demo", ms[0], cache);
    EXPECT_TRUE(plan && keeps_everything(*plan));
    meanwhile();
    return commit_install(BV_PROFILE, root_, "demo", job_dir(root_, "demo"), ms[0], *plan,
                          request(), cache);
  };
  ASSERT_OK(noop([] {}));
  EXPECT_EQ(stdfs::last_write_time(state_path(root_, "demo")), written);

  auto r = noop([&] { ASSERT_OK(run(ms[1], request({{shared.path, "demo"}}))); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Conflict) << r.error().text();
  auto b = read_state(BV_PROFILE, root_, "mod-b");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->files.size(), 1u);
  EXPECT_EQ(test::records_disagree(root_), "");
}

TEST_F(CommitPhase, AKeptFileTouchedMeanwhileStopsTheCommitAndTheJobResumes) {
  auto ms =
      serve({named(test::build_release(
                       {{"content/demo/kept.txt", "kept"}, {"content/demo/a.bin", "a1"}}, "demo"),
                   "1"),
             named(test::build_release(
                       {{"content/demo/kept.txt", "kept"}, {"content/demo/a.bin", "a2"}}, "demo"),
                   "2")});
  ASSERT_OK(run(ms[0], request()));
  InstallRequest update = request();
  update.progress = [&](std::uint64_t, std::uint64_t) {
    stdfs::last_write_time(root_ / "content/demo/kept.txt",
                           stdfs::file_time_type::clock::now() + std::chrono::hours(1));
  };
  auto r = run(ms[1], update);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "content/demo/kept.txt changed during installation; retry");
  EXPECT_TRUE(stdfs::exists(stage_path(job_dir(root_, "demo"), 1)));
  EXPECT_FALSE(stdfs::exists(commit_path(job_dir(root_, "demo"))));
  server_->clear_log();
  // The next plan adopts the touched (equal) file and commits the staged one.
  ASSERT_OK(run(ms[1], request()));
  EXPECT_TRUE(server_->ranges().empty());
  EXPECT_EQ(test::read_file(root_ / "content/demo/a.bin"), "a2");
}

struct TargetCase {
  const char* name;
  std::vector<FileSpec> first;  // release 1 of demo, or nothing
  std::vector<std::string> roots;
  std::vector<std::string> local_files;  // put in place by the user before release 2
  std::vector<FileSpec> second;
  std::string refusal;  // empty: the update succeeds
  std::string linked;   // a folder of release 1 that the user moves away and links back
};

TEST_F(CommitPhase, TargetsThatCannotBeMovedIntoPlaceAreRefusedBeforeTheCommitIsDecided) {
  const std::vector<std::string> roots = {"content/demo"};
  const std::string long_name = "content/demo/" + std::string(300, 'b');
  const std::string long_inner = "content/demo/new/" + std::string(300, 'c') + "/x.txt";
  const TargetCase cases[] = {
      {"a local folder where the release has a file",
       {},
       {},
       {"content/demo/x/user.txt"},
       {{"content/demo/x", "file"}},
       "content/demo/x is a folder and cannot be replaced by a file"},
      {"a local file where the release needs a folder",
       {},
       {},
       {"content/demo/sub"},
       {{"content/demo/sub/y.txt", "y"}},
       "content/demo/sub is a file and cannot hold content/demo/sub/y.txt"},
      {"a release whose file is also a folder of it",
       {},
       {},
       {},
       {{"content/demo/z", "z"}, {"content/demo/z/inner.txt", "i"}},
       "content/demo/z is both a file and a folder of the release"},
      {"an obsolete file where the new release needs a folder",
       {{"content/demo/sub", "old file"}},
       roots,
       {},
       {{"content/demo/sub/y.txt", "y"}},
       ""},
      {"an obsolete folder pruned where the new release has a file",
       {{"content/demo/x/old.txt", "old"}, {"content/demo/x/deeper/old2.txt", "old"}},
       roots,
       {},
       {{"content/demo/x", "file"}},
       ""},
      {"an obsolete folder outside the prune roots",
       {{"content/demo/x/old.txt", "old"}},
       {},
       {},
       {{"content/demo/x", "file"}},
       "content/demo/x is a folder and cannot be replaced by a file"},
      {"a name longer than its folder takes",
       {},
       {},
       {},
       {{"content/demo/ok.txt", "ok"}, {long_name, "x"}},
       long_name + " is a name or path too long for its folder"},
      {"a name too long inside a folder that is yet to be made",
       {},
       {},
       {},
       {{"content/demo/ok.txt", "ok"}, {long_inner, "x"}},
       long_inner + " is a name or path too long for its folder"},
      {"an obsolete file behind a link",
       {{"content/demo/data/a.bin", "a"}, {"content/demo/data/b.bin", "b"}},
       roots,
       {},
       {{"content/demo/data/a.bin", "a"}},
       "content/demo/data/b.bin passes through a link inside the game folder",
       "content/demo/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    std::vector<test::Release> releases;
    if (!c.first.empty())
      releases.push_back(named(test::build_release(c.first, "demo", c.roots), "1"));
    releases.push_back(named(test::build_release(c.second, "demo", c.roots), "2"));
    auto ms = serve(releases);
    if (!c.first.empty()) ASSERT_OK(run(ms[0], request()));
    for (const auto& f : c.local_files) test::write_file(root_ / f, "the user's");
    const stdfs::path moved = dir_ / "elsewhere";
    if (!c.linked.empty()) {
      stdfs::rename(root_ / c.linked, moved);
      stdfs::create_directory_symlink(moved, root_ / c.linked);
    }
    // Every overwrite approved, as after the review dialog.
    auto preview = preview_install(BV_PROFILE, root_, "demo", ms.back());
    ASSERT_OK(preview);
    auto r = run(ms.back(), request({}, preview->unmanaged));
    if (c.refusal.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(test::game_files(root_), test::release_files(c.second));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(r.error().text(), c.refusal);
    // Nothing was decided, so nothing stays blocked: the mod can still be removed (once the
    // user has put a linked folder back).
    EXPECT_FALSE(stdfs::exists(commit_path(job_dir(root_, "demo"))));
    if (!c.linked.empty()) {
      stdfs::remove(root_ / c.linked);
      stdfs::rename(moved, root_ / c.linked);
    }
    ASSERT_OK(uninstall(BV_PROFILE, root_, "demo"));
    EXPECT_FALSE(stdfs::exists(job_dir(root_, "demo")));
  }
}

// A commit of many files moves them on several threads. When moves fail, the install reports
// the failure of the first file in manifest order, as one thread would, and the pending commit
// completes on the next run.
TEST_F(CommitPhase, AFailedMoveAmongManyReportsTheFirstInOrderAndTheNextRunCompletes) {
  struct Spread {
    Spread() { detail::commit_items_per_run = 3; }
    ~Spread() { detail::commit_items_per_run = detail::kCommitItemsPerRun; }
  } spread;
  std::vector<FileSpec> files;
  for (int i = 0; i < 60; ++i) {
    files.push_back({"content/demo/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
                     "file " + std::to_string(i)});
  }
  auto ms = serve({named(test::build_release(files, "demo"), "1")});
  // Moves into place of the 13th and the 41st file fail, each with an error of its own.
  struct FailingMoves final : test::ForwardingFileOps {
    std::error_code rename(const stdfs::path& from, const stdfs::path& to) override {
      if (to.filename() == "f13.txt") return fs::errno_code(EDQUOT);
      if (to.filename() == "f41.txt") return fs::errno_code(EIO);
      return ForwardingFileOps::rename(from, to);
    }
  } failing;
  // The files moved before the failure and those moved beside it stay moved; the next run
  // completes the pending commit from commit.json.
  {
    fs::ScopedFileOps scoped(failing);
    for (int attempt = 0; attempt < 5; ++attempt) {
      stdfs::remove_all(root_);
      stdfs::create_directories(root_);
      auto r = run(ms[0], request());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), Error::io(IoError::from_os(EDQUOT)).text());
      EXPECT_TRUE(stdfs::exists(commit_path(job_dir(root_, "demo"))));
    }
  }
  ASSERT_OK(run(ms[0], request()));
  for (const FileSpec& f : files) EXPECT_EQ(test::read_file(root_ / f.path), f.content) << f.path;
  EXPECT_FALSE(stdfs::exists(job_dir(root_, "demo")));
  EXPECT_EQ(test::records_disagree(root_), "");
}

// A failure that carries a text of its own (a link refusal) reaches the caller with that text,
// however many threads the moves are spread over and whichever of them met it first.
TEST_F(CommitPhase, AFailedMoveKeepsItsTextOnAnyNumberOfThreads) {
  std::vector<FileSpec> files;
  for (int i = 0; i < 60; ++i) {
    files.push_back({"content/demo/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
                     "file " + std::to_string(i)});
  }
  auto ms = serve({named(test::build_release(files, "demo"), "1")});
  // content/demo/d3 turns out to be a link when the moves make it, after every check has passed:
  // each of its files is refused, and f3 is the first of them in manifest order.
  struct LinkedFolder final : test::ForwardingFileOps {
    stdfs::path folder, elsewhere;
    std::error_code make_dir(const stdfs::path& p) override {
      if (p != folder) return ForwardingFileOps::make_dir(p);
      // The link stands where the folder would be made; without the folder above it, neither
      // can be made.
      std::error_code ec;
      stdfs::create_directory_symlink(elsewhere, p, ec);
      if (ec && ec != std::errc::file_exists) return ec;
      return fs::errno_code(EEXIST);
    }
  } linked;
  linked.folder = root_ / "content/demo/d3";
  linked.elsewhere = dir_ / "elsewhere";
  stdfs::create_directories(linked.elsewhere);
  struct Restore {
    ~Restore() { detail::commit_items_per_run = detail::kCommitItemsPerRun; }
  } restore;
  // Items per run that give the 60 moves 1 (the caller's), 2 and 8 threads.
  for (const auto& [threads, per_run] : {std::pair{1, 60}, {2, 15}, {8, 3}}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    detail::commit_items_per_run = per_run;
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    fs::ScopedFileOps scoped(linked);
    auto r = run(ms[0], request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(r.error().text(),
              "content/demo/d3/f3.txt passes through a link inside the game folder");
  }
}

}  // namespace
}  // namespace lumaret
