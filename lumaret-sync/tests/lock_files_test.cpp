// The operation and commit locks between processes: a second process that works on the same mod
// gets Busy at once, a commit waits for another process's commit in the same game folder, and a
// process that dies holds nothing. Lock files are never taken for records.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/poll_testutil.h"
#include "base/unique_fd.h"
#include "game_folder_testutil.h"
#include "lumaret/install.h"
#include "lumaret/locks.h"
#include "lumaret/status.h"
#include "lumaret/uninstall.h"
#include "peers_testutil.h"
#include "release_testutil.h"
#include "tool_testutil.h"

extern char** environ;

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;

const std::string kMod = "demo-mod";

// Whether another open file holds the lock of `path` right now.
bool held_elsewhere(const stdfs::path& path) {
  const bv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

InstallRequest request() {
  InstallRequest r;
  r.allowed_hosts = {"127.0.0.1"};
  r.approved_overwrites.emplace();
  return r;
}

TEST(LockFiles, SecondProcessOnTheSameModIsBusyUntilTheFirstDies) {
  test::TempDir dir;
  const stdfs::path root = dir / "game";
  stdfs::create_directories(root);
  auto release = test::build_release({{"content/cars/demo/a.bin", test::random_bytes(200000, 1)}},
                                     kMod, {"content/cars/demo"});
  test::write_release(release, dir / "archive.bin", dir / "manifest.json");
  test::RangeServer server(dir / "archive.bin");

  // The tool's install stalls in its download, holding the mod's operation lock.
  test::RunningTool first(
      {"install", "--profile", "bv", "--root", root.string(), "--mod", kMod, "--url",
       server.url("stall"), "--allow-host", "127.0.0.1", (dir / "manifest.json").string()},
      dir.path());
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(bv::testutil::poll_until([&] { return !server.ranges().empty(); }))
      << "the tool never downloaded";

  auto busy = install(BV_PROFILE, root, kMod, release.manifest, server.url(), request());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), ErrorKind::Busy);
  auto busy_uninstall = uninstall(BV_PROFILE, root, kMod);
  ASSERT_FALSE(busy_uninstall);
  EXPECT_EQ(busy_uninstall.error().kind(), ErrorKind::Busy);
  // Another mod of the same game folder is not held up.
  EXPECT_TRUE(uninstall(BV_PROFILE, root, "other-mod"));

  // A process that dies holds nothing: the next install resumes its job.
  first.kill();
  auto done = install(BV_PROFILE, root, kMod, release.manifest, server.url(), request());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(test::records_disagree(root), "");

  // The lock files stay, and are never taken for records.
  EXPECT_TRUE(stdfs::exists(root / ".lumaret/locks"));
  auto ids = list_mods(root);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{kMod});
  auto status = mod_status(root, kMod);
  ASSERT_TRUE(status);
  EXPECT_EQ(mod_status_name(*status), "Installed");
}

// A process (util-linux flock) that holds a game folder's commit lock file.
class ForeignCommitLock {
 public:
  explicit ForeignCommitLock(const stdfs::path& root) : path_(root / ".lumaret/locks/commit") {
    stdfs::create_directories(path_.parent_path());
    std::string flock = "flock", file = path_.string(), sleep = "sleep", secs = "60";
    char* argv[] = {flock.data(), file.data(), sleep.data(), secs.data(), nullptr};
    // In a process group of its own: the sleep that flock starts inherits the lock, and the
    // whole group ends together.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, "flock", nullptr, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~ForeignCommitLock() { end(); }
  bool holds() const {
    return pid_ > 0 && bv::testutil::poll_until([&] { return held_elsewhere(path_); });
  }
  void end() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  stdfs::path path_;
  pid_t pid_ = -1;
};

bool never_running(const GameProfile&) { return false; }

TEST(LockFiles, CommitWaitsForAnotherProcessCommittingInTheSameGameFolderOnly) {
  test::TempDir dir;
  const stdfs::path a = dir / "game-a", b = dir / "game-b";
  stdfs::create_directories(a);
  stdfs::create_directories(b);
  ForeignCommitLock other(a);
  ASSERT_TRUE(other.holds());

  // Another game folder commits at once.
  {
    auto lock = lock_commit(BV_PROFILE, b, &never_running);
    ASSERT_TRUE(lock) << lock.error().text();
  }
  auto waiting = std::async(std::launch::async, [&] {
    auto lock = lock_commit(BV_PROFILE, a, &never_running);
    return lock.has_value();
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the commit did not wait for the other process";
  other.end();
  EXPECT_TRUE(waiting.get());
}

}  // namespace
}  // namespace lumaret
