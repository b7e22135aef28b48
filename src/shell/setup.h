#pragma once
// The start-up step that runs once the event loop is ready, on the main thread, with the main
// window created and still hidden. Each step is an operation of the running program; this file
// holds their order and what a failure of each does. Every step that can fail is required and
// ends start-up with its error, except the move of an old autostart entry and the window icon,
// which only report.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/url.h"

namespace bv::shell {

inline constexpr std::string_view kSetupFailedPrefix = "Failed to setup app: ";

// Why start-up stopped. The program entry prints `message()` and exits with kFatalExitStatus:
// the only way out of start-up.
struct SetupStop {
  std::string text;
  // The account's client could not be built: its text is printed as it stands.
  bool bare = false;
  [[nodiscard]] std::string message() const {
    return bare ? text : std::string(kSetupFailedPrefix) + text;
  }
};

struct SetupSteps {
  std::function<Result<void>()> rename_startup_entry;  // reported, never fatal
  std::function<Result<void>()> create_library;
  std::function<Result<void>()> create_account;  // a failure stops start-up with its bare text
  std::function<Result<void>()> create_updater;
  std::function<void()> start_updater_loop;     // detached task
  std::function<void()> start_app_update_task;  // detached task
  std::function<Result<void>()> build_tray;
  std::function<bool()> should_start_in_tray;
  std::function<Result<void>()> show_main_window;  // show only
  // Whether the desktop has a status area for the tray icon (asked once the tray is built); none
  // given counts as present.
  std::function<bool()> status_area_present;
  std::function<Result<void>()> show_main_window_minimised;
  std::function<Result<void>()> register_url_scheme;
  std::function<Result<void>()> register_url_capabilities;
  std::function<void()> listen_for_links;
  std::function<Result<std::vector<net::Url>>()> start_links;
  std::function<void(const net::Url&)> handle_deep_link;
  std::function<Result<void>()> install_f10_hook;
  std::function<void()> set_window_icon;  // reports its own failure
  bool dev_flag = false;
  std::function<void()> open_dev_window;  // a detached task
};

// Runs the steps in order. Steps left empty are skipped.
[[nodiscard]] std::expected<void, SetupStop> run_setup(const SetupSteps& steps);

}  // namespace bv::shell
