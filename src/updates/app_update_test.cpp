/*
 * Tests the app update slot: how fresh the start-in-tray marker must be and that reading it
 * deletes it, the status and install commands, the idle install with its marker, and the install
 * on exit, which runs at most once. Tests fill and read the slot directly under its mutex through
 * set_ready and ready_of. A FakeInstaller records each call's version and restart flag, and
 * whether the marker existed at that moment, and it fails on demand. Markers get exact
 * modification times through utimensat, so ages can be tested at millisecond edges.
 */
#include "updates/app_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/temp_dir_testutil.h"

namespace bv::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using bv::testutil::TempDir;

// Fills the slot under its mutex and replaces any update already held, as a finished download
// would.
void set_ready(AppUpdate& app_update, ReadyUpdate update) {
  bv::MutexLock lock(app_update.mutex);
  app_update.ready = std::move(update);
}

// Returns a copy taken under the mutex, so a test can see whether an install took the update out.
std::optional<ReadyUpdate> ready_of(AppUpdate& app_update) {
  bv::MutexLock lock(app_update.mutex);
  return app_update.ready;
}

// Leaves a marker whose modification time is `modified`.
void make_marker(const fs::path& dir, std::chrono::system_clock::time_point modified) {
  fs::create_directories(dir);
  const fs::path marker = start_in_tray_marker_path(dir);
  std::ofstream(marker).close();
  // Splits the time into whole seconds and leftover nanoseconds, as timespec needs:
  // 1,700,000,000,250 ms gives 1,700,000,000 s and 250,000,000 ns. Both entries, the access time
  // and the modification time, get the same value.
  const auto since_epoch = modified.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const timespec times[2] = {
      {secs.count(), static_cast<long>(std::chrono::nanoseconds(since_epoch - secs).count())},
      {secs.count(), static_cast<long>(std::chrono::nanoseconds(since_epoch - secs).count())}};
  // A nonzero return means the times were not set, so the test stops instead of testing ages
  // against a wrong time.
  ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
}

TEST(StartInTray, FreshForLessThan600WholeSecondsAndAlwaysDeleted) {
  TempDir tmp;
  // A fixed moment with a fraction of a second, so whole-second rounding shows.
  const std::chrono::system_clock::time_point modified{1'700'000'000'250ms};
  struct Case {
    std::chrono::milliseconds age;
    bool fresh;
  };
  // The edges are 599,999 ms (fresh) and 600 s (stale), so freshness ends below 600 whole seconds.
  // A negative age means the marker is from the future, and it counts as stale.
  const Case cases[] = {{0ms, true},    {599s, true},  {599'999ms, true}, {600s, false},
                        {3600s, false}, {-1ms, false}, {-3600s, false}};
  for (const Case& c : cases) {
    // The marker is written again on each pass, because every call deletes it, whether it was
    // fresh or stale.
    make_marker(tmp.path(), modified);
    EXPECT_EQ(should_start_in_tray(tmp.path(), modified + c.age), c.fresh) << c.age.count();
    EXPECT_FALSE(fs::exists(start_in_tray_marker_path(tmp.path()))) << c.age.count();
  }
  // A missing marker, a missing folder and an empty path all answer false rather than failing.
  EXPECT_FALSE(should_start_in_tray(tmp.path())) << "no marker";
  EXPECT_FALSE(should_start_in_tray(tmp.path() / "missing-folder"));
  EXPECT_FALSE(should_start_in_tray(fs::path()));

  // A relative folder counts as unresolved: the marker beside the working folder stays.
  make_marker(tmp.path(), std::chrono::system_clock::now());
  const fs::path old = fs::current_path();
  // From the parent folder, the relative name would point at the real folder. The call must still
  // refuse it and leave the marker.
  fs::current_path(tmp.path().parent_path());
  EXPECT_FALSE(should_start_in_tray(tmp.path().filename()));
  fs::current_path(old);
  EXPECT_TRUE(fs::exists(start_in_tray_marker_path(tmp.path())));
  fs::remove(start_in_tray_marker_path(tmp.path()));

  // With the real clock: a marker written just now counts.
  std::ofstream(start_in_tray_marker_path(tmp.path())).close();
  // The one-argument form reads the current system time, so a marker written just now is fresh.
  EXPECT_TRUE(should_start_in_tray(tmp.path()));
  EXPECT_FALSE(should_start_in_tray(tmp.path())) << "deleted by the first call";
}

// Records the installer's calls; fails with `failure` when it is set.
struct FakeInstaller {
  std::vector<std::pair<std::string, bool>> calls;
  // One entry per call: whether the marker existed while the installer ran.
  std::vector<bool> marker_present;
  fs::path marker;
  std::optional<std::string> failure;

  Installer installer() {
    return [this](const ReadyUpdate& update, bool restart) -> Result<void> {
      calls.emplace_back(update.version, restart);
      marker_present.push_back(fs::exists(marker));
      // The call is recorded before it fails, so failed installs still show in `calls`.
      if (failure) return fail(*failure, ErrorCode::other);
      return {};
    };
  }
};

TEST(AppUpdate, StatusIsTheReadyVersionOrNull) {
  AppUpdate app_update("/nowhere");
  EXPECT_EQ(app_update_status(app_update), std::nullopt);
  // The command answers JSON: null for an empty slot, and a quoted version string when an update
  // is held.
  EXPECT_EQ(app_update_status_command(app_update).value(), "null");
  set_ready(app_update, ReadyUpdate{"1.4.0", "bytes"});
  EXPECT_EQ(app_update_status_command(app_update).value(), "\"1.4.0\"");
}

TEST(AppUpdate, InstallTakesTheUpdateOutAndRestartsForCommandAndIdle) {
  TempDir tmp;
  FakeInstaller fake;
  fake.marker = start_in_tray_marker_path(tmp.path());
  AppUpdate app_update(tmp.path(), fake.installer());

  // With an empty slot the command fails with its text and never reaches the installer.
  auto none = app_update_install_command(app_update);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "No app update is ready.");
  EXPECT_TRUE(fake.calls.empty());

  set_ready(app_update, ReadyUpdate{"2.0.0", "x"});
  CaptureStderr();
  // A command install restarts the app (the call records true), logs one line and answers JSON
  // null.
  EXPECT_EQ(app_update_install_command(app_update).value(), "null");
  EXPECT_EQ(GetCapturedStderr(), "Installing Brivano Vesk 2.0.0.\n");
  EXPECT_EQ(ready_of(app_update), std::nullopt);
  // The first install emptied the slot, so a second one finds nothing.
  auto again = install_ready_update(app_update, InstallMode::command);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "No app update is ready.");

  // Idle: the marker is there while the installer runs, and removed when it fails.
  set_ready(app_update, ReadyUpdate{"2.0.1", "x"});
  fake.failure = "the installer could not start";
  CaptureStderr();
  // The idle mode writes the marker before the installer runs. The failure then removes the marker
  // and still drops the update.
  auto failed = install_ready_update(app_update, InstallMode::idle);
  GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "the installer could not start");
  EXPECT_FALSE(fs::exists(fake.marker));
  EXPECT_EQ(ready_of(app_update), std::nullopt) << "a failed install discards the update";

  EXPECT_EQ(fake.calls,
            (std::vector<std::pair<std::string, bool>>{{"2.0.0", true}, {"2.0.1", true}}));
  // false for the command install, true for the idle one: only the idle mode leaves the marker for
  // the restarted app.
  EXPECT_EQ(fake.marker_present, (std::vector<bool>{false, true}));
}

TEST(AppUpdate, IdleInstallStopsWhenTheMarkerCannotBeWritten) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file").close();
  FakeInstaller fake;
  // The app folder sits under a regular file, so the marker cannot be created. The error carries
  // the OS text, the installer is never called, and the update is still dropped.
  AppUpdate app_update(tmp.path() / "file" / "app", fake.installer());
  set_ready(app_update, ReadyUpdate{"3.0.0", "x"});
  auto failed = install_ready_update(app_update, InstallMode::idle);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("(os error"), std::string::npos) << failed.error().text;
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(ready_of(app_update), std::nullopt);
}

TEST(InstallOnExit, DoesNothingWithAnEmptySlot) {
  TempDir tmp;
  FakeInstaller fake;
  AppUpdate app_update(tmp.path(), fake.installer());
  int asked = 0;
  CaptureStderr();
  // With an empty slot the shutdown question is never asked, nothing is logged and nothing is
  // written, yet the call is still counted.
  install_on_exit(app_update, [&] {
    ++asked;
    return false;
  });
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(app_update.install_on_exit_calls(), 1u);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(InstallOnExit, InstallsOnceWithoutRestartUnlessTheSystemShutsDown) {
  TempDir tmp;
  FakeInstaller fake;
  {
    AppUpdate shutting(tmp.path(), fake.installer());
    set_ready(shutting, ReadyUpdate{"4.0.0", "x"});
    // When the system shuts down there is no install. The scope destroys this slot before the next
    // one uses the same folder.
    install_on_exit(shutting, [] { return true; });
    EXPECT_TRUE(fake.calls.empty());
  }

  AppUpdate app_update(tmp.path(), fake.installer());
  set_ready(app_update, ReadyUpdate{"4.0.0", "x"});
  fake.failure = "no permission";
  CaptureStderr();
  // A failed exit install logs its install line and then the failure. Its call records a restart
  // of false.
  install_on_exit(app_update, [] { return false; });
  EXPECT_EQ(GetCapturedStderr(),
            "Installing Brivano Vesk 4.0.0.\nCould not install the app update: no permission\n");
  EXPECT_EQ(fake.calls, (std::vector<std::pair<std::string, bool>>{{"4.0.0", false}}));

  // A second exit event changes nothing, even with an update held again.
  set_ready(app_update, ReadyUpdate{"4.0.1", "x"});
  // The second exit event is counted but installs nothing, although an update is held.
  install_on_exit(app_update, [] { return false; });
  EXPECT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(app_update.install_on_exit_calls(), 2u);
}

}  // namespace
}  // namespace bv::updates
