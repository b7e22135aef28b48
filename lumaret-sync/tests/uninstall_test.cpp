// Uninstall on hand-made records: what goes, what stays, and how folders are pruned.
#include "lumaret/uninstall.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fs.h"
#include "game_folder_testutil.h"
#include "lumaret/paths.h"
#include "lumaret/plan.h"
#include "lumaret/records.h"
#include "lumaret/status.h"
#include "peers_testutil.h"
#include "process_testutil.h"
#include "release_testutil.h"

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;

// Stops the test when the result holds an error and prints its debug_string; _r evaluates expr
// once, and do-while(0) makes the macro a single statement.
#define ASSERT_OK(expr)                           \
  do {                                            \
    auto _r = (expr);                             \
    ASSERT_TRUE(_r) << _r.error().debug_string(); \
  } while (0)

// Fixture whose game folder lies inside a temporary folder; files are placed on disk and recorded
// as a mod's state by hand, so uninstall is tested without a prior install.
class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(root_); }

  // Writes the file and returns the record uninstall compares it with: path, byte count, sha256 of
  // the content, and the modification time read back from disk after the write.
  Rec place(const std::string& path, const std::string& content = "data") {
    const stdfs::path file = join_game_path(root_, path);
    test::write_file(file, content);
    struct stat st{};
    ::stat(file.c_str(), &st);
    return Rec{path, content.size(), test::sha256_hex_of(content),
               fs::record_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  }
  // Saves a mod's state record atomically with a fixed file id, release and version; the last
  // field takes the displaced paths.
  void record(const std::string& mod, std::vector<std::string> roots, std::vector<Rec> files,
              std::vector<std::string> displaced = {}) {
    State s{"file-" + mod, "rel", "1", std::move(roots), std::move(files), std::move(displaced)};
    ASSERT_TRUE(write_json_atomic(state_path(root_, mod), s));
  }
  bool there(const std::string& path) const { return stdfs::exists(root_ / path); }

  test::TempDir dir_;
  // Declared after dir_, so the temporary folder exists when this member is initialised.
  stdfs::path root_ = dir_ / "game";
};

TEST_F(UninstallTest, RemovesTheFilesAndTheFoldersTheyLeaveEmptyInsideTheRoots) {
  record("demo", {"content/cars/mycar"},
         {place("content/cars/mycar/data/a.bin"), place("content/cars/mycar/b.bin"),
          place("content/cars/mycar/changed.txt"), place("content/cars/mycar/deleted.txt")});
  // After recording, the user changes one file and deletes another; uninstall must still succeed
  // and take the whole mod folder.
  test::write_file(root_ / "content/cars/mycar/changed.txt", "changed by the user");
  stdfs::remove(root_ / "content/cars/mycar/deleted.txt");
  // A leftover job folder of the mod has to go as well.
  test::write_file(job_dir(root_, "demo") / "job.json", "{}");
  ASSERT_OK(uninstall(BV_PROFILE, root_, "demo"));
  EXPECT_FALSE(there("content/cars/mycar"));
  // Only the record's root is pruned; the folder above it stays even when empty.
  EXPECT_TRUE(there("content/cars"));  // above the root, even when empty
  EXPECT_FALSE(stdfs::exists(job_dir(root_, "demo")));
  EXPECT_FALSE(stdfs::exists(state_path(root_, "demo")));
  EXPECT_EQ(std::get<mod_status_kind::NotInstalled>(*mod_status(root_, "demo")),
            mod_status_kind::NotInstalled{});
}

TEST_F(UninstallTest, LeavesUserFilesAndFoldersOutsideTheRoots) {
  record("demo", {"content/cars/mycar"}, {place("content/cars/mycar/data/a.bin")});
  // An unrecorded file inside the root keeps the root folder, while the emptied data subfolder is
  // still pruned.
  place("content/cars/mycar/user.txt");
  record("plain", {}, {place("apps/plain/x/y.txt")});
  ASSERT_OK(uninstall(BV_PROFILE, root_, "demo"));
  ASSERT_OK(uninstall(BV_PROFILE, root_, "plain"));
  EXPECT_EQ(test::game_files(root_),
            (std::map<std::string, std::string>{{"content/cars/mycar/user.txt", "data"}}));
  EXPECT_FALSE(there("content/cars/mycar/data"));
  // A record with no roots removes its files but no folders.
  EXPECT_TRUE(there("apps/plain/x"));  // no roots: no folder is removed
}

TEST_F(UninstallTest, NothingToRemoveIsSuccessUnlessTheGameRuns) {
  ASSERT_OK(uninstall(BV_PROFILE, root_, "never-installed"));
  // A mod with only a partial download and no record still gets its job folder removed.
  test::write_file(job_dir(root_, "job-only") / "dl" / "0-10.part", "0123");
  ASSERT_OK(uninstall(BV_PROFILE, root_, "job-only"));
  EXPECT_FALSE(stdfs::exists(job_dir(root_, "job-only")));

  // The pid in the executable name keeps test runs side by side from seeing each other's fake
  // game.
  const std::string exe = "LumaretUninstallGame" + std::to_string(::getpid()) + ".exe";
  const std::string_view names[] = {exe};
  // BV's allowed paths with this executable name, so the sleeper counts as the game running.
  const GameProfile game{BV_PROFILE.allows, names};
  test::NamedSleeper running(dir_.path(), exe);
  ASSERT_TRUE(running.started());
  // A running game makes uninstall fail even when there is nothing to remove.
  auto r = uninstall(game, root_, "never-installed");
  running.stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::GameRunning);

  // A bad mod id fails with the same text as manifest validation.
  r = uninstall(BV_PROFILE, root_, "bad id");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid manifest: bad mod id bad id");
}

TEST_F(UninstallTest, AppliesAPendingCommitFirst) {
  const stdfs::path job = job_dir(root_, "demo");
  // A staged file plus a pending commit that renames stage 0 to new.txt, deletes old.txt and
  // records version 2; uninstall must apply it first and then remove new.txt, leaving no files.
  test::write_file(stage_path(job, 0), "staged");
  struct stat st{};
  ::stat(stage_path(job, 0).c_str(), &st);
  Commit c;
  c.renames = {{"0", "content/demo/new.txt"}};
  c.deletes = {place("content/demo/old.txt")};
  c.state = State{"f",
                  "r",
                  "2",
                  {"content/demo"},
                  {Rec{"content/demo/new.txt", 6, test::sha256_hex_of("staged"),
                       fs::record_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)}},
                  {}};
  ASSERT_TRUE(write_json_atomic(commit_path(job), c));
  // The current record lists old.txt, the file the commit deletes.
  record("demo", {"content/demo"}, c.deletes);
  ASSERT_OK(uninstall(BV_PROFILE, root_, "demo"));
  EXPECT_TRUE(test::game_files(root_).empty());
  EXPECT_FALSE(there("content/demo"));
  EXPECT_FALSE(stdfs::exists(job));
}

TEST_F(UninstallTest, DeletesTakenOverFilesAndLeavesTheFormerOwnerDamaged) {
  const Rec shared = place("content/shared/x.ini");
  // mod-b lists x.ini among its displaced paths, while demo's record holds that file.
  record("mod-b", {"content/shared"}, {place("content/shared/y.ini")}, {"content/shared/x.ini"});
  record("demo", {"content/demo"}, {place("content/demo/a.txt"), shared});
  ASSERT_OK(uninstall(BV_PROFILE, root_, "demo"));
  // The file leaves with demo, and mod-b, which still names it, reports Damaged.
  EXPECT_FALSE(there("content/shared/x.ini"));
  EXPECT_TRUE(there("content/shared/y.ini"));
  EXPECT_EQ(mod_status_name(*mod_status(root_, "mod-b")), "Damaged");
}

TEST_F(UninstallTest, CleansAndRemovesTheLiveryFolder) {
  const std::string livery = "ExternalLiveries/Team A/";
  record("demo", {},
         {place(livery + "external_livery.json"), place(livery + "side.png"),
          place(livery + "top.png")});
  // Unrecorded texture files beside the livery, in either case of extension, are removed with the
  // Team A folder.
  place(livery + "skin.texture");
  place(livery + "skin.TEXTUREMIPS");
  // A second livery mod whose folder also gets an unrecorded subfolder with a file.
  record("kept", {}, {place("ExternalLiveries/Team B/external_livery.json")});
  place("ExternalLiveries/Team B/sub/file.bin");
  const GameProfile saved_games = test::with_private_game(EVO_SAVED_GAMES_PROFILE);
  ASSERT_OK(uninstall(saved_games, root_, "demo"));
  EXPECT_FALSE(there("ExternalLiveries/Team A"));
  EXPECT_TRUE(there("ExternalLiveries"));
  ASSERT_OK(uninstall(saved_games, root_, "kept"));
  // The unrecorded subfolder keeps Team B's folder and its file.
  EXPECT_TRUE(there("ExternalLiveries/Team B/sub/file.bin"));  // a subfolder keeps it
}

TEST_F(UninstallTest, ALinkOnTheWayStopsItAndTheRecordStays) {
  record("demo", {"content/demo"},
         {place("content/demo/a.txt"), place("content/demo/linked/b.txt")});
  // The subfolder is moved out and a symlink put in its place, so b.txt's recorded path now passes
  // through a link.
  stdfs::rename(root_ / "content/demo/linked", root_ / "elsewhere");
  stdfs::create_directory_symlink(root_ / "elsewhere", root_ / "content/demo/linked");
  auto r = uninstall(BV_PROFILE, root_, "demo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "content/demo/linked/b.txt passes through a link inside the game folder");
  // a.txt is already gone when the link stops the run, the file behind the link survives, and the
  // record stays.
  EXPECT_FALSE(there("content/demo/a.txt"));
  EXPECT_TRUE(there("elsewhere/b.txt"));
  EXPECT_TRUE(stdfs::exists(state_path(root_, "demo")));
}

}  // namespace
}  // namespace lumaret
