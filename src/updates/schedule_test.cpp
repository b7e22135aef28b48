/*
 * Checks the delay that next_delay gives for each way a pass ends, the bounds of random_part and
 * the rounding of unix_millis. It also checks how Updater::finish_pass records a pass in the
 * status and in updater.json, with the updater's wall clock fixed at a chosen time so that
 * last_run can be compared exactly.
 */
#include "updates/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "base/temp_dir_testutil.h"
#include "updates/updater.h"

namespace bv::updates {
namespace {

using account::UpdaterError;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

struct Range {
  milliseconds low, high;  // both inclusive
};

TEST(Schedule, NextDelayByTheWayThePassEnded) {
  // Each high bound is interval plus spread minus 1 ms: 21600000 + 1800000 - 1 = 23399999, and
  // 1800000 + 1800000 - 1 = 3599999.
  const Range normal{seconds(21600), milliseconds(23'399'999)};
  const Range after_error{seconds(1800), milliseconds(3'599'999)};
  struct Case {
    const char* name;
    std::optional<UpdaterError> error;
    Range range;
  };
  const Case cases[] = {
      {"no error", std::nullopt, normal},
      {"sign-in needed", UpdaterError::sign_in_needed(), normal},
      {"account refused", UpdaterError::account_refused("no"), normal},
      {"rate limited 0", UpdaterError::rate_limited(0), {seconds(60), seconds(60)}},
      {"rate limited 59", UpdaterError::rate_limited(59), {seconds(60), seconds(60)}},
      {"rate limited 120", UpdaterError::rate_limited(120), {seconds(120), seconds(120)}},
      {"rate limited 300", UpdaterError::rate_limited(300), {seconds(300), seconds(300)}},
      {"rate limited 21600", UpdaterError::rate_limited(21600), {seconds(21600), seconds(21600)}},
      {"rate limited 100000", UpdaterError::rate_limited(100000), {seconds(21600), seconds(21600)}},
      {"rate limited max",
       UpdaterError::rate_limited(UINT64_MAX),
       {seconds(21600), seconds(21600)}},
      {"rate limited, no header",
       UpdaterError::rate_limited(std::nullopt),
       {seconds(900), seconds(900)}},
      {"mod unavailable", UpdaterError::mod_unavailable(), after_error},
      {"other", UpdaterError::other("boom"), after_error},
  };
  for (const Case& c : cases) {
    // The random part is drawn afresh each time: several draws must all stay in the range, and
    // the spread must actually be used.
    std::set<milliseconds::rep> seen;
    for (int i = 0; i < 50; ++i) {
      const milliseconds d = next_delay(c.error);
      EXPECT_GE(d, c.range.low) << c.name;
      EXPECT_LE(d, c.range.high) << c.name;
      seen.insert(d.count());
    }
    // A range with a spread must give more than 40 distinct values out of 50 draws; a fixed range
    // is only checked against its bounds.
    if (c.range.low != c.range.high) {
      EXPECT_GT(seen.size(), 40u) << c.name;
    }
  }
}

TEST(Schedule, RandomPartStaysBelowItsBound) {
  // A bound of 1 can only give 0.
  for (std::uint64_t bound : {1u, 2u, 1000u, 60000u}) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(random_part(bound).count(), bound);
  }
  EXPECT_EQ(random_part(0).count(), 0);
}

TEST(Schedule, UnixMillisRoundsDownAndStopsAtZero) {
  using std::chrono::system_clock;
  const auto epoch = system_clock::time_point{};
  EXPECT_EQ(unix_millis(epoch), 0u);
  EXPECT_EQ(unix_millis(epoch - seconds(5)), 0u);
  EXPECT_EQ(unix_millis(epoch + std::chrono::nanoseconds(1'999'999)), 1u);
  // Seconds since 1970 at this size still fit the nanosecond count; the 999 µs beyond 123 ms are
  // dropped.
  EXPECT_EQ(unix_millis(epoch + seconds(1'700'000'000) + std::chrono::microseconds(123'999)),
            1'700'000'000'123u);
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ModResult result(std::string mod_id, UpdateOutcome outcome,
                 std::optional<std::string> message = std::nullopt) {
  return ModResult{library::Simulator::bv, std::move(mod_id), "2.0", outcome, std::move(message)};
}

class FinishPass : public ::testing::Test {
 protected:
  void SetUp() override {
    updater_ = Updater::create(dir_.path()).value();
    // The status takes the pass's time from wall_, 1700000000123 ms after the epoch, which each
    // test may change before finishing a pass.
    updater_->wall_clock = [this] { return wall_; };
  }
  Status status() {
    bv::MutexLock lock(updater_->status_mutex);
    return updater_->status;
  }
  // next_run 42 is a marker: finish_pass has to leave it as it is.
  void set_running() {
    bv::MutexLock lock(updater_->status_mutex);
    updater_->status.running = true;
    updater_->status.next_run = 42;
  }

  bv::testutil::TempDir dir_;
  std::chrono::system_clock::time_point wall_ =
      std::chrono::system_clock::time_point{} + milliseconds(1'700'000'000'123);
  std::unique_ptr<Updater> updater_;
};

TEST_F(FinishPass, RecordsThePassAndSavesIt) {
  set_running();
  const std::vector<ModResult> results = {result("a", UpdateOutcome::updated),
                                          result("b", UpdateOutcome::failed, "bad")};
  const milliseconds delay = updater_->finish_pass(std::nullopt, results);
  EXPECT_GE(delay, seconds(21600));
  Status s = status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.last_run, 1'700'000'000'123u);
  EXPECT_EQ(s.results, results);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.next_run, 42u);  // the loop rewrites it, not the pass
  EXPECT_EQ(s.suspended, std::nullopt);
  // The exact file: field order, nulls for absent values, and the simulator written as "BV".
  EXPECT_EQ(read(dir_.path() / "updater.json"),
            R"({"enabled":true,"lastRun":1700000000123,"lastError":null,"results":[)"
            R"({"simulator":"BV","modId":"a","version":"2.0","outcome":"updated","message":null},)"
            R"({"simulator":"BV","modId":"b","version":"2.0","outcome":"failed","message":"bad"}],)"
            R"("running":false,"nextRun":42,"suspended":null,"accountError":null})");

  // An error keeps the results gathered so far and sets lastError; the next clean pass clears it.
  set_running();
  (void)updater_->finish_pass(UpdaterError::mod_unavailable(), {});
  // The error's text becomes last_error, and the results are replaced by the empty list passed in.
  EXPECT_EQ(status().last_error, "The mod is no longer available.");
  EXPECT_TRUE(status().results.empty());
  (void)updater_->finish_pass(std::nullopt, {});
  EXPECT_EQ(status().last_error, std::nullopt);
}

TEST_F(FinishPass, AnAccountRefusalSuspendsUntilTheProgramEnds) {
  set_running();
  (void)updater_->finish_pass(UpdaterError::account_refused("Account locked."),
                              {result("a", UpdateOutcome::failed, "Account locked.")});
  Status s = status();
  EXPECT_EQ(s.suspended, "Account locked.");
  EXPECT_EQ(s.last_error, "Account locked.");
  // After the refusal every pass is skipped, and a run asked for now fails with the refusal's
  // text.
  EXPECT_TRUE(updater_->should_skip());
  auto run = updater_run_now(*updater_);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text, "Account locked.");
  // Switching updates on again does not lift it.
  updater_set_enabled(*updater_, true);
  EXPECT_TRUE(updater_->should_skip());
  EXPECT_FALSE(updater_run_now(*updater_));
  // Only a new run of the program does: the file does not bring it back.
  auto again = Updater::create(dir_.path()).value();
  EXPECT_FALSE(again->should_skip());
}

TEST_F(FinishPass, BeforeNineteenSeventyTheLastRunIsZero) {
  // One hour before the epoch, which unix_millis turns into 0.
  wall_ = std::chrono::system_clock::time_point{} - seconds(3600);
  (void)updater_->finish_pass(std::nullopt, {});
  EXPECT_EQ(status().last_run, 0u);
}

TEST_F(FinishPass, AFailedSaveIsOneLineAndTheStatusStillChanges) {
  // The updater is created first; only then is "file" written as a regular file, so saving under
  // "file/app" cannot make its folder.
  auto blocked = Updater::create(dir_.path() / "file" / "app").value();
  std::ofstream(dir_.path() / "file") << "not a folder";
  CaptureStderr();
  (void)blocked->finish_pass(UpdaterError::other("boom"), {});
  const std::string err = GetCapturedStderr();
  // rfind at 0 returning 0 means stderr starts with this text, and the single newline means it is
  // one line.
  EXPECT_EQ(err.rfind("Could not save the background update status: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // The status in memory changed even though the save failed.
  bv::MutexLock lock(blocked->status_mutex);
  EXPECT_EQ(blocked->status.last_error, "boom");
  EXPECT_FALSE(blocked->status.running);
}

}  // namespace
}  // namespace bv::updates
