#include "updates/app_update_task.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/poll_testutil.h"
#include "base/temp_dir_testutil.h"

namespace bv::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bv::testutil::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A manual clock that counts the waits begun on it, so that a test moves time only once the
// task sleeps again (its round's work is done).
class RoundClock final : public runtime::Clock {
 public:
  [[nodiscard]] runtime::TimePoint now() const override { return inner.now(); }
  bool wait_until(bv::MutexLock& lock, std::condition_variable_any& cv, runtime::TimePoint deadline,
                  const std::function<bool()>& pred) override {
    sleeps.fetch_add(1);
    return inner.wait_until(lock, cv, deadline, pred);
  }

  // Waits until the task sleeps for the `n`-th time.
  void await_sleep(int n) {
    bv::testutil::poll_until([&] { return sleeps.load() >= n; });
    ASSERT_GE(sleeps.load(), n) << "the task did not sleep again";
  }

  runtime::ManualClock inner;
  std::atomic<int> sleeps{0};
};

struct TaskRun {
  TempDir tmp;
  std::shared_ptr<RoundClock> clock = std::make_shared<RoundClock>();
  runtime::TimePoint start = clock->now();
  std::vector<std::pair<std::string, bool>> installs;
  AppUpdate app_update{tmp.path(), [this](const ReadyUpdate& u, bool restart) -> Result<void> {
                         installs.emplace_back(u.version, restart);
                         return {};
                       }};
  std::deque<std::function<Result<std::optional<ReadyUpdate>>()>> answers;
  std::vector<std::chrono::seconds> checks;  // clock readings since start
  std::function<Result<void>()> can_install;
  std::function<bool()> updated_by_package;
  std::atomic<bool> idle{false};
  std::atomic<bool> stop{false};
  int rounds = 0;
  std::thread thread;

  void run() {
    AppUpdateTaskDeps deps;
    deps.clock = clock;
    deps.check_and_download = [this]() -> Result<std::optional<ReadyUpdate>> {
      checks.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start));
      if (answers.empty()) return std::nullopt;
      auto answer = answers.front();
      answers.pop_front();
      return answer();
    };
    deps.is_idle = [this] { return idle.load(); };
    deps.can_install = can_install;
    deps.updated_by_package = updated_by_package;
    deps.stop = &stop;
    thread = std::thread([this, deps] { run_app_update_task(app_update, deps); });
  }
  // Lets `n` rounds of 60 s pass, each once the task sleeps.
  void pass_rounds(int n) {
    for (int i = 0; i < n; ++i) {
      clock->await_sleep(++rounds);
      clock->inner.advance(60s);
    }
    clock->await_sleep(rounds + 1);
  }
  ~TaskRun() {
    stop = true;
    clock->inner.advance(60s);
    if (thread.joinable()) thread.join();
  }
};

TEST(AppUpdateTask, ChecksOnItsScheduleAndNeverWhileAnUpdateWaits) {
  TaskRun run;
  run.answers.push_back([] { return std::optional<ReadyUpdate>(); });  // nothing newer
  run.answers.push_back([&run]() -> Result<std::optional<ReadyUpdate>> {
    run.clock->inner.advance(100s);  // a failure that took 100 s
    return fail("the release endpoint answered HTTP 500", ErrorCode::other);
  });
  run.answers.push_back([] { return std::optional<ReadyUpdate>(ReadyUpdate{"9.9.9", "bytes"}); });
  CaptureStderr();
  run.run();

  run.pass_rounds(1);
  EXPECT_TRUE(run.checks.empty()) << "no check on the first round";
  run.pass_rounds(1);
  EXPECT_EQ(run.checks, (std::vector<std::chrono::seconds>{120s}));

  // 21,600 s after a check that found nothing newer: the round at 21,720 s.
  run.pass_rounds(359);
  EXPECT_EQ(run.checks.size(), 1u);
  run.pass_rounds(1);
  EXPECT_EQ(run.checks, (std::vector<std::chrono::seconds>{120s, 21720s}));

  // 1,800 s after the start of the failed check (not after its end, 100 s later): the rounds
  // now fall on 21,820 + 60 k s, and the first at or after 23,520 s is 23,560 s.
  run.pass_rounds(28);
  EXPECT_EQ(run.checks.size(), 2u);
  run.pass_rounds(1);
  EXPECT_EQ(run.checks.back(), 23560s);
  EXPECT_EQ(app_update_status(run.app_update), "9.9.9");

  // While the update waits, no check however long, and no install while the PC is in use.
  run.pass_rounds(400);
  EXPECT_EQ(run.checks.size(), 3u);
  EXPECT_TRUE(run.installs.empty());

  // The PC is idle: the next round installs with a restart and the start-in-tray marker.
  run.idle = true;
  run.pass_rounds(1);
  EXPECT_EQ(run.installs, (std::vector<std::pair<std::string, bool>>{{"9.9.9", true}}));
  EXPECT_TRUE(fs::exists(start_in_tray_marker_path(run.tmp.path())));
  EXPECT_EQ(app_update_status(run.app_update), std::nullopt);

  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("Could not check for an app update: the release endpoint answered HTTP 500\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Downloaded Brivano Vesk 9.9.9; it installs when the app quits or the PC is "
                     "idle.\n"),
            std::string::npos);
  EXPECT_NE(log.find("Installing Brivano Vesk 9.9.9.\n"), std::string::npos);
}

TEST(AppUpdateTask, ACopyThatCannotReplaceItsFileDownloadsNothingAndSaysWhyOnce) {
  TaskRun run;
  std::atomic<bool> writable{false};
  std::atomic<int> asked{0};
  const std::string why = "the folder /opt/vesk cannot be written by this user: Permission denied";
  run.can_install = [&]() -> Result<void> {
    asked.fetch_add(1);
    if (writable) return {};
    return fail(why, ErrorCode::other);
  };
  CaptureStderr();
  run.run();

  run.pass_rounds(2);
  EXPECT_EQ(asked.load(), 1) << "asked at the first check, 120 s after the start";
  EXPECT_TRUE(run.checks.empty()) << "nothing is asked of the network";
  // The schedule goes on as after a check that found nothing: the next one 21,600 s later.
  run.pass_rounds(359);
  EXPECT_EQ(asked.load(), 1);
  run.pass_rounds(1);
  EXPECT_EQ(asked.load(), 2);
  EXPECT_TRUE(run.checks.empty());

  // The folder became writable: the next check downloads.
  writable = true;
  run.pass_rounds(360);
  EXPECT_EQ(run.checks, (std::vector<std::chrono::seconds>{43320s}));

  const std::string log = GetCapturedStderr();
  const std::string line = "Not downloading app updates: " + why + "\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "said once a run: " << log;
}

TEST(AppUpdateTask, APackagedCopySaysOnceThatThePackageManagerUpdatesIt) {
  TaskRun run;
  std::atomic<int> asked{0};
  run.updated_by_package = [&] {
    asked.fetch_add(1);
    return true;
  };
  // Its folder is closed to the user too, as a package's is: that is not said.
  run.can_install = []() -> Result<void> {
    return fail("the folder /usr/bin cannot be written by this user: Permission denied",
                ErrorCode::other);
  };
  CaptureStderr();
  run.run();
  run.pass_rounds(2 + 360);
  EXPECT_EQ(asked.load(), 2) << "at the first check and at the next one, 21,600 s later";
  EXPECT_TRUE(run.checks.empty()) << "nothing is asked of the network";
  EXPECT_EQ(GetCapturedStderr(), std::string(kUpdatedByPackageManagerText) + "\n");
}

TEST(IdleForUpdate, AllFourConditionsMustHold) {
  struct Facts {
    Result<bool> visible = false;
    std::optional<std::chrono::milliseconds> idle = 900000ms;
    bool bv_runs = false;
    bool evo_runs = false;
    bool busy = false;
  };
  auto idle_with = [](const Facts& f) {
    IdleFacts facts;
    facts.main_window_visible = [&] { return f.visible; };
    facts.input_idle_time = [&] { return f.idle; };
    facts.game_running = [&](const lumaret::GameProfile& p) {
      return p == lumaret::BV_PROFILE ? f.bv_runs : f.evo_runs;
    };
    facts.library_busy = [&] { return f.busy; };
    return is_idle_for_update(facts);
  };
  EXPECT_TRUE(idle_with({}));
  EXPECT_FALSE(idle_with({.visible = true}));
  EXPECT_FALSE(idle_with({.visible = fail("no window", ErrorCode::other)}));
  EXPECT_FALSE(idle_with({.idle = 899999ms}));
  EXPECT_FALSE(idle_with({.idle = std::nullopt})) << "no idle source answers: not idle";
  EXPECT_FALSE(idle_with({.bv_runs = true}));
  EXPECT_FALSE(idle_with({.evo_runs = true}));
  EXPECT_FALSE(idle_with({.busy = true}));
}

TEST(AppUpdateTask, ABuildWithoutASigningKeySaysSoOnceARun) {
  // Nothing changes until the program is built again; other failures are said each time.
  TaskRun run;
  for (int i = 0; i < 3; ++i) {
    run.answers.push_back([]() -> Result<std::optional<ReadyUpdate>> {
      return fail(std::string(kNoSigningKeyText), ErrorCode::unavailable);
    });
  }
  CaptureStderr();
  run.run();
  run.pass_rounds(2 + 30 + 30);
  EXPECT_EQ(run.checks.size(), 3u);

  const std::string log = GetCapturedStderr();
  const std::string line = "Could not check for an app update: " + std::string(kNoSigningKeyText);
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "said once a run: " << log;
}

}  // namespace
}  // namespace bv::updates
