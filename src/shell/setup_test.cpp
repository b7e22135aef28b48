/*
 * Tests run_setup with a Recorder whose steps write their names to one log and fail on request
 * with "<name> broke". The log shows both the order the steps ran in and where start-up stopped.
 * The cases check the full order, the tray and status-area choices about showing the window, the
 * fatal steps, the bare account error, and the rename step, which only reports.
 */
#include "shell/setup.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "shell/tray_menu.h"

namespace bv::shell {
namespace {

// Every step records its name; the steps named in `failing` fail with "<name> broke".
struct Recorder {
  std::vector<std::string> log;
  std::set<std::string> failing;
  bool in_tray = false;
  // Two links, so the full run expects two "link" entries in this order.
  std::vector<std::string> links = {"brivano-vesk://mods/a", "brivano-vesk://mods/b"};

  std::function<Result<void>()> step(const std::string& name) {
    return [this, name]() -> Result<void> {
      log.push_back(name);
      if (failing.count(name)) return fail(name + " broke", ErrorCode::other);
      return {};
    };
  }
  std::function<void()> plain(const std::string& name) {
    return [this, name] { log.push_back(name); };
  }
  SetupSteps steps(bool dev) {
    SetupSteps s;
    s.rename_startup_entry = step("rename");
    s.create_library = step("library");
    s.create_account = step("account");
    s.create_updater = step("updater");
    s.start_updater_loop = plain("updater-loop");
    s.start_app_update_task = plain("app-update-task");
    s.build_tray = step("tray");
    // The tray question is logged too, so its position between building the tray and showing the
    // window is checked.
    s.should_start_in_tray = [this] {
      log.push_back("in-tray?");
      return in_tray;
    };
    s.show_main_window = step("show");
    s.register_url_scheme = step("scheme");
    s.register_url_capabilities = step("capabilities");
    s.listen_for_links = plain("listen");
    s.start_links = [this]() -> Result<std::vector<net::Url>> {
      log.push_back("start-links");
      if (failing.count("start-links")) return fail("start-links broke", ErrorCode::other);
      std::vector<net::Url> out;
      for (const auto& l : links) out.push_back(*net::Url::parse(l));
      return out;
    };
    s.handle_deep_link = [this](const net::Url& url) { log.push_back("link " + url.href()); };
    s.install_f10_hook = step("f10");
    s.set_window_icon = plain("icon");
    s.dev_flag = dev;
    s.open_dev_window = plain("dev");
    return s;
  }
};

// The full order with in_tray false, no status_area_present and no dev step. Every step that can
// log does so.
const std::vector<std::string> kFullRun = {"rename",
                                           "library",
                                           "account",
                                           "updater",
                                           "updater-loop",
                                           "app-update-task",
                                           "tray",
                                           "in-tray?",
                                           "show",
                                           "scheme",
                                           "capabilities",
                                           "listen",
                                           "start-links",
                                           "link brivano-vesk://mods/a",
                                           "link brivano-vesk://mods/b",
                                           "f10",
                                           "icon"};

TEST(Setup, RunsEveryStepInOrder) {
  Recorder r;
  ASSERT_TRUE(run_setup(r.steps(false)));
  EXPECT_EQ(r.log, kFullRun);

  Recorder dev;
  ASSERT_TRUE(run_setup(dev.steps(true)));
  // With the dev flag set, the dev window opens after every other step.
  EXPECT_EQ(dev.log.back(), "dev");
}

TEST(Setup, StartingInTheTrayLeavesTheWindowHiddenOnlyWhereTheStatusAreaCanBringItBack) {
  struct Case {
    bool in_tray;
    // nullopt leaves status_area_present unset, which run_setup treats as a status area that is
    // present.
    std::optional<bool> status_area;  // nullopt: not asked for
    std::vector<std::string> shown;   // the steps that showed the window
    bool line;
  };
  const Case cases[] = {
      {false, true, {"show"}, false},
      {false, false, {"show"}, false},  // a normal start shows the window whatever the desktop
      {true, true, {}, false},
      {true, std::nullopt, {}, false},
      {true, false, {"show-minimised"}, true},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.in_tray = c.in_tray;
    SetupSteps s = r.steps(false);
    // The lambda captures c by reference; c stays alive for the whole iteration that uses s.
    if (c.status_area) s.status_area_present = [&c] { return *c.status_area; };
    s.show_main_window_minimised = r.step("show-minimised");
    // Stderr is captured so the test can check that the kNoStatusAreaAtStart line appears only in
    // the last case.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(run_setup(s));
    const std::string said = testing::internal::GetCapturedStderr();
    std::vector<std::string> shown;
    for (const auto& step : r.log) {
      // starts_with("show") catches both "show" and "show-minimised".
      if (step.starts_with("show")) shown.push_back(step);
    }
    EXPECT_EQ(shown, c.shown) << c.in_tray << " " << c.status_area.value_or(true);
    EXPECT_EQ(said.find(std::string(kNoStatusAreaAtStart)) != std::string::npos, c.line) << said;
    // The tray is built exactly once, whatever the start mode.
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "tray"), 1);
  }
}

TEST(Setup, ARequiredStepStopsStartUpWithItsError) {
  for (std::string name :
       {"library", "updater", "tray", "show", "scheme", "capabilities", "start-links", "f10"}) {
    Recorder r;
    r.failing = {name};
    auto result = run_setup(r.steps(true));
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().text, name + " broke");
    // Every failure except the account step's gets kSetupFailedPrefix in front of its text.
    EXPECT_EQ(result.error().message(), "Failed to setup app: " + name + " broke");
    EXPECT_EQ(r.log.back(), name) << "nothing runs after the failed step";
  }
}

TEST(Setup, TheAccountClientFailureStopsStartUpWithItsOwnText) {
  Recorder r;
  r.failing = {"account"};
  auto result = run_setup(r.steps(false));
  ASSERT_FALSE(result);
  // The account failure prints its own text, without the prefix.
  EXPECT_EQ(result.error().message(), "account broke");
  EXPECT_EQ(r.log.back(), "account") << "nothing runs after the failed step";
}

TEST(Setup, TheOldAutostartEntryOnlyReports) {
  Recorder r;
  r.failing = {"rename"};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(run_setup(r.steps(false)));
  // The rename failure shows up only as a line on stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Could not rename the startup entry: rename broke\n");
  // The run still goes through every step after the rename failure.
  EXPECT_EQ(r.log, kFullRun);
}

}  // namespace
}  // namespace bv::shell
