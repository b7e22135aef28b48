#pragma once
// Hooks of the end-to-end test build only (compiled with BV_TEST_HOOKS; in the program that ships
// `test_hooks()` is empty, and nothing here is read from the environment there):
//   BRIVANO_TEST_CLOCK_SCALE=N  the shell's clock runs N times faster (load limit, re-probe).
//   BRIVANO_TEST_PAGES_DIR=DIR  every 100 ms the own pages' state is written to DIR/<label>.json,
//                               and a script left in DIR/<label>.js is run there once; the
//                               folder picker answers with the text of DIR/picker-answer (a
//                               URI, or "cancel") and leaves the title it was given in
//                               DIR/picker-title; the install review dialog leaves its request
//                               as JSON in DIR/review-request.json and answers with the button
//                               label that the test writes to DIR/review-answer (read once, then
//                               removed), or, while DIR/review-on-screen exists, shows the
//                               program's own dialog for the test to answer on the display.
//   BRIVANO_TEST_LOCAL_SITE_AS_STAGING=1  calls from website views of the local development
//                               origin (BRIVANO_LOCAL_URL) are judged as calls of the staging site,
//                               so that a loopback test site may call the staging site's commands;
//                               the account, the install command and the background updates then
//                               act for the staging environment too (its sign-in, its mod API).
//   BRIVANO_TEST_API_ORIGIN=URL    the self-update asks this origin instead of production's, and
//                                  the install command and the background updates use it as the
//                                  production and staging mod API,
//   BRIVANO_TEST_CA_FILE=PEM       trusting this CA as well,
//   BRIVANO_TEST_UPDATE_PUBLIC_KEY=KEY  with this release signing key.
//   BRIVANO_TEST_DOWNLOAD_HOST=HOST  download URLs may also name this host (a loopback one).
//   BRIVANO_TEST_IDENTITY_ORIGIN=URL  the account's identity server (its realms below this
//                               origin), reached trusting BRIVANO_TEST_CA_FILE as well.
// With the clock scaled, the user's idle time is scaled alike, and the self-update's download
// limit is widened by the same factor: the bytes still arrive at the network's pace, so the limit
// stays the same in real time.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/account.h"
#include "library/install_jobs.h"
#include "net/http.h"
#include "platform/folder_picker.h"
#include "platform/message_dialog.h"
#include "platform/web_shell.h"
#include "runtime/clock.h"
#include "updates/self_updater.h"

namespace bv::shell::app {

struct App;

// What the test build changes in the program's start-up, its setup and its end, in one place.
// Each member left empty keeps the program's own part.
struct TestHooks {
  std::shared_ptr<runtime::Clock> clock;  // the shell's clock
  // The folder picker in front of the desktop's own.
  std::function<platform::FolderPicker(platform::FolderPicker real)> folder_picker;
  // The install review dialog in front of the program's own.
  std::function<platform::ConfirmDialog(platform::ConfirmDialog real)> review_dialog;
  std::function<void(library::InstallServices&)> adjust_installs;
  // The mod API origin of the install command and the background updates.
  std::function<void(std::function<std::optional<net::Url>(account::Environment)>&)>
      adjust_api_base;
  // The self-update's origin, settings (signing key, download limit), HTTP client and the user's
  // idle time.
  std::function<void(std::string& api_origin, updates::SelfUpdaterSettings& settings,
                     net::HttpClientOptions& client_options,
                     std::function<std::optional<std::chrono::milliseconds>()>& idle_time)>
      adjust_self_update;
  // The account's identity server and HTTP client.
  std::function<void(account::AccountOptions&)> adjust_account;
  // The environment the account, the install command and the background updates act for, from
  // the connection's.
  std::function<account::Environment(account::Environment)> account_environment;
  // The bridge in front of the program's own.
  std::function<platform::InvokeHandler(platform::InvokeHandler bridge)> bridge;
  // After setup, on the main thread; and once the event loop has ended.
  std::function<void(App&, platform::WebShell&)> started;
  std::function<void(App&)> ended;
  // A second start reached the program, with the activation token it was given.
  std::function<void(const std::string& activation_token)> second_start;
  // How long a call may hold the start, when not the program's own time.
  std::optional<std::chrono::milliseconds> start_held_for;
};

// The test build's hooks, read from its environment; the empty struct in the program that ships.
[[nodiscard]] TestHooks test_hooks();

}  // namespace bv::shell::app
