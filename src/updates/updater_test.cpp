/*
 * Checks the updater.json reader and writer, Updater::create and the three status commands against
 * real files in a temporary folder. The reader keeps only enabled, lastRun, lastError and results,
 * and rejects any file it cannot fully parse. Create never writes, and falls back to the default
 * status when the file is missing or bad. Saving goes through a link when there is one and refuses
 * a status that would not read back. The command tests see the notifier only through woken, which
 * consumes a stored wake-up, and see the status only through copies taken under status_mutex.
 */
#include "updates/updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "account/account.h"
#include "base/temp_dir_testutil.h"
#include "runtime/clock.h"

namespace bv::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using bv::testutil::TempDir;

// Creates the parent folders first, so a test can place a file in a folder that does not exist
// yet.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An account whose credential deletion always succeeds; these tests use it only for its sign-in
// error.
std::unique_ptr<account::Account> test_account() {
  account::AccountOptions options;
  options.delete_credential = [](std::string_view) -> Result<void> { return {}; };
  return account::Account::create("app", std::move(options)).value();
}

// A copy of the status, taken under its lock.
Status status_of(Updater& updater) {
  bv::MutexLock lock(updater.status_mutex);
  return updater.status;
}

// Changes the status under its lock, as the loop and the pass do.
template <class F>
void edit_status(Updater& updater, F change) {
  bv::MutexLock lock(updater.status_mutex);
  change(updater.status);
}

// True when a wake-up is stored in the notifier (consumes it).
bool woken(Updater& updater) {
  // A deadline equal to the clock's own now never waits, so the answer is only whether a wake-up
  // was already stored.
  runtime::ManualClock clock;
  return updater.run_now.wait_until(clock, clock.now());
}

// The default status as written: all eight keys in this fixed order, with null for each empty
// optional.
constexpr std::string_view kDefaultJson =
    R"({"enabled":true,"lastRun":null,"lastError":null,"results":[],"running":false,)"
    R"("nextRun":null,"suspended":null,"accountError":null})";

TEST(StatusFile, ReadsOnlyTheKeptKeys) {
  // The file also holds the four keys that start afresh in each run, unknown keys inside a result
  // and at the top level, and trailing whitespace. None of these makes the file invalid.
  const std::string full =
      R"({"enabled":false,"lastRun":1700000000123,"lastError":"Sign in again.","results":[)"
      R"({"simulator":"BV_EVO","modId":"m-1","version":"1.2","outcome":"deferred",)"
      R"("message":"the game is running","extra":1},)"
      R"({"simulator":"BV","modId":"m2","version":"3","outcome":"updated"}],)"
      R"("running":true,"nextRun":5,"suspended":"Refused","accountError":"x","other":[1]})"
      "\n\t ";
  auto status = read_status_file(full);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->enabled);
  EXPECT_EQ(status->last_run, 1700000000123u);
  EXPECT_EQ(status->last_error, "Sign in again.");
  ASSERT_EQ(status->results.size(), 2u);
  EXPECT_EQ(status->results[0].simulator, library::Simulator::bv_evo);
  EXPECT_EQ(status->results[0].outcome, UpdateOutcome::deferred);
  EXPECT_EQ(status->results[0].message, "the game is running");
  // A result without a message reads as none.
  EXPECT_EQ(status->results[1].message, std::nullopt);
  // running, nextRun, suspended and accountError are not read back, even when present.
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->next_run, std::nullopt);
  EXPECT_EQ(status->suspended, std::nullopt);
  EXPECT_EQ(status->account_error, std::nullopt);

  auto only_enabled = read_status_file(R"({"enabled":false})");
  ASSERT_TRUE(only_enabled);
  Status expected;
  expected.enabled = false;
  // Every missing key takes its default.
  EXPECT_EQ(*only_enabled, expected);

  // Repeating a key that is not read back is no fault.
  EXPECT_TRUE(read_status_file(R"({"running":true,"running":false})"));
}

TEST(StatusFile, InvalidFilesCountAsNone) {
  const std::string_view result_head = R"({"results":[{"simulator":"BV","modId":"m","version":"1")";
  // Each of these must fail: empty input, text after the object, two objects, the array form, a
  // repeated key that is read, a wrong value type, a negative or fractional lastRun, null results,
  // an unknown or missing outcome, a lowercase simulator and a missing modId.
  const std::string invalid[] = {
      "",
      "{} x",
      "{}{}",
      "[true,null,null,[]]",  // the array form of the record
      R"({"enabled":false,"enabled":true})",
      R"({"enabled":"no"})",
      R"({"lastRun":-1})",
      R"({"lastRun":1.5})",
      R"({"results":null})",
      std::string(result_head) + R"(,"outcome":"updatd"}]})",
      std::string(result_head) + R"(}]})",
      R"({"results":[{"simulator":"bv","modId":"m","version":"1","outcome":"failed"}]})",
      R"({"results":[{"simulator":"BV","version":"1","outcome":"failed"}]})",
  };
  for (const std::string& text : invalid) {
    EXPECT_EQ(read_status_file(text), std::nullopt) << text;
  }
}

TEST(StatusFile, WritesAllKeysInOrder) {
  EXPECT_EQ(status_json(Status{}), kDefaultJson);
  Status s;
  s.last_run = 42;
  s.results.push_back(
      {library::Simulator::bv_evo, "m-1", "1.2", UpdateOutcome::failed, "the game \"x\""});
  s.running = true;
  s.next_run = 43;
  s.suspended = "Refused";
  EXPECT_EQ(status_json(s),
            R"({"enabled":true,"lastRun":42,"lastError":null,"results":[{"simulator":"BV_EVO",)"
            R"("modId":"m-1","version":"1.2","outcome":"failed","message":"the game \"x\""}],)"
            R"("running":true,"nextRun":43,"suspended":"Refused","accountError":null})");
  // Reading the written text back gives the same results and lastRun.
  auto back = read_status_file(status_json(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->results, s.results);
  EXPECT_EQ(back->last_run, 42u);
}

TEST(UpdaterCreate, FileIsReadButNeverWritten) {
  TempDir tmp;
  // A folder that does not exist gives the default status, and create does not make the folder.
  auto fresh = Updater::create(tmp.path() / "app");
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(status_of(**fresh), Status{});
  EXPECT_EQ((*fresh)->status_path, tmp.path() / "app" / "updater.json");
  EXPECT_FALSE(fs::exists(tmp.path() / "app"));

  write(
      tmp.path() / "kept" / "updater.json",
      R"({"enabled":false,"lastRun":7,"running":true,"nextRun":9,"suspended":"S","accountError":"A"})");
  auto kept = Updater::create(tmp.path() / "kept");
  ASSERT_TRUE(kept);
  Status expected;
  expected.enabled = false;
  expected.last_run = 7;
  // The file's running, nextRun, suspended and accountError are dropped, so only enabled and
  // lastRun survive.
  EXPECT_EQ(status_of(**kept), expected);

  const std::string bad = R"({"enabled":false,"results":[{"simulator":"BV","modId":"m",)"
                          R"("version":"1","outcome":"unknown"}]})";
  write(tmp.path() / "bad" / "updater.json", bad);
  auto defaulted = Updater::create(tmp.path() / "bad");
  ASSERT_TRUE(defaulted);
  // One bad result makes the whole file count as none, so even its enabled false is lost.
  EXPECT_EQ(status_of(**defaulted), Status{});
  EXPECT_EQ(read(tmp.path() / "bad" / "updater.json"), bad) << "an invalid file is left alone";

  // A folder in the place of the file counts as unreadable.
  fs::create_directories(tmp.path() / "dir" / "updater.json");
  auto unreadable = Updater::create(tmp.path() / "dir");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(status_of(**unreadable), Status{});

  // Only a relative path makes create fail.
  EXPECT_FALSE(Updater::create("relative"));
}

TEST(UpdaterCreate, AFileKeptBehindALinkIsReadAndWrittenThroughIt) {
  TempDir tmp;
  const fs::path kept = tmp.path() / "settings" / "updater.json";
  write(kept, R"({"enabled":false})");
  fs::create_directories(tmp.path() / "app");
  // The app folder holds only a link to the real file in another folder.
  fs::create_symlink(kept, tmp.path() / "app" / "updater.json");
  auto updater = Updater::create(tmp.path() / "app").value();
  EXPECT_FALSE(status_of(*updater).enabled);

  updater_set_enabled(*updater, true);
  // The save writes through the link instead of replacing it, so the target now holds the default
  // status.
  EXPECT_TRUE(fs::is_symlink(updater->status_path));
  EXPECT_TRUE(status_of(*Updater::create(tmp.path() / "app").value()).enabled);
  EXPECT_EQ(read(kept), kDefaultJson);
}

TEST(UpdaterCommands, StatusCarriesTheAccountsSignInError) {
  TempDir tmp;
  auto updater = Updater::create(tmp.path()).value();
  auto account = test_account();
  EXPECT_EQ(updater_status_command(*updater, *account).value(), kDefaultJson);

  account->set_sign_in_error("The sign-in \"failed\".");
  auto status = updater_status(*updater, *account);
  EXPECT_EQ(status.account_error, "The sign-in \"failed\".");
  EXPECT_NE(updater_status_command(*updater, *account)
                .value()
                .find(R"("accountError":"The sign-in \"failed\"."})"),
            std::string::npos);
  // The account's sign-in error is added only to the returned copy.
  EXPECT_EQ(status_of(*updater).account_error, std::nullopt)
      << "the updater's own record keeps null";
  // Reading the status never writes the file.
  EXPECT_FALSE(fs::exists(updater->status_path));
}

TEST(UpdaterCommands, SetEnabledSavesAndWakesOnlyWhenSwitchingOn) {
  TempDir tmp;
  auto updater = Updater::create(tmp.path() / "app").value();
  edit_status(*updater, [](Status& s) { s.next_run = 99; });  // as the loop would have set it

  EXPECT_EQ(updater_set_enabled_command(*updater, false).value(), "null");
  EXPECT_FALSE(woken(*updater));
  // The saved file carries nextRun 99 from memory, even though create drops it at the next start.
  EXPECT_EQ(read(updater->status_path),
            R"({"enabled":false,"lastRun":null,"lastError":null,"results":[],"running":false,)"
            R"("nextRun":99,"suspended":null,"accountError":null})");
  for (const auto& entry : fs::directory_iterator(tmp.path() / "app")) {
    // The write goes through a temporary file, and none is left behind after it.
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();  // no temporary file left
  }
  EXPECT_TRUE(updater->should_skip());
  EXPECT_FALSE(status_of(*Updater::create(tmp.path() / "app").value()).enabled);

  updater_set_enabled(*updater, true);
  EXPECT_TRUE(woken(*updater));
  EXPECT_FALSE(woken(*updater)) << "one wake-up is stored, not more";
  EXPECT_TRUE(status_of(*Updater::create(tmp.path() / "app").value()).enabled);
  EXPECT_FALSE(updater->should_skip());
}

TEST(UpdaterCommands, SuspensionRejectsRunNowButNotTheSwitch) {
  TempDir tmp;
  auto updater = Updater::create(tmp.path()).value();
  EXPECT_EQ(updater_run_now_command(*updater).value(), "null");
  // Run-now wakes the loop whether or not updates are on.
  updater_run_now(*updater).value();
  EXPECT_TRUE(woken(*updater));

  edit_status(*updater,
              [](Status& s) { s.suspended = "Your account cannot download mods right now."; });
  EXPECT_TRUE(updater->should_skip());
  auto refused = updater_run_now_command(*updater);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Your account cannot download mods right now.");
  // A rejected run-now stores no wake-up.
  EXPECT_FALSE(woken(*updater));

  // The switch still works while suspended: it saves and wakes the loop. Even so, should_skip
  // stays true and run-now still refuses.
  updater_set_enabled(*updater, true);
  EXPECT_TRUE(woken(*updater));
  EXPECT_TRUE(fs::exists(updater->status_path));
  EXPECT_TRUE(updater->should_skip());
  EXPECT_FALSE(updater_run_now(*updater));
}

TEST(UpdaterCommands, AFailedSaveIsOneLineAndChangesNothingElse) {
  TempDir tmp;
  // A plain file named blocker sits where a folder is needed, so the save cannot write.
  write(tmp.path() / "blocker", "not a folder");
  auto updater = Updater::create(tmp.path() / "blocker" / "app").value();
  CaptureStderr();
  updater_set_enabled(*updater, false);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("Could not save the background update status: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.back(), '\n');
  // The in-memory switch stays off even though the file write failed.
  EXPECT_FALSE(status_of(*updater).enabled);
}

// The writer refuses what the next start's reader would refuse: the file that is there stays, and
// with it the user's switch.
TEST(UpdaterCommands, AStatusThatWouldNotReadBackIsNotWritten) {
  TempDir tmp;
  auto updater = Updater::create(tmp.path()).value();
  updater_set_enabled(*updater, false);
  const std::string saved = read(updater->status_path);
  // More results than a library holds, each with a message of the longest kept length: past
  // the reader's 8 MiB.
  edit_status(*updater, [](Status& s) {
    s.results.assign(2100, ModResult{library::Simulator::bv, "m", "1.0", UpdateOutcome::failed,
                                     std::string(kMaxServerTextBytes, 'x')});
  });
  CaptureStderr();
  {
    // save_status needs its caller to hold status_mutex.
    bv::MutexLock lock(updater->status_mutex);
    updater->save_status();
  }
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("Could not save the background update status: it would not read back (", 0),
            0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The earlier file is left as it was, so the next start still reads the switch as off.
  EXPECT_EQ(read(updater->status_path), saved);
  EXPECT_FALSE(status_of(*Updater::create(tmp.path()).value()).enabled);
}

}  // namespace
}  // namespace bv::updates
