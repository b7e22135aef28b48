#pragma once
// Hooks of the end-to-end test build only (compiled with BV_TEST_HOOKS; the program that ships
// has none of this, and nothing here is read from the environment there):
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
// With the clock scaled, the user's idle time is scaled alike.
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

namespace bv::shell::app {

struct App;

[[nodiscard]] std::shared_ptr<runtime::Clock> test_clock();
void start_test_hooks(App& app, platform::WebShell& web);
void apply_self_update_hooks(std::string& api_origin, std::string& public_key,
                             net::HttpClientOptions& client_options,
                             std::function<std::optional<std::chrono::milliseconds>()>& idle_time);
// The test picker in front of `real` (which it shows while the pages folder holds a file
// "picker-on-screen"), or `real` when BRIVANO_TEST_PAGES_DIR is not set.
[[nodiscard]] platform::FolderPicker test_folder_picker(platform::FolderPicker real);
// The test review dialog in front of `real`, or `real` when BRIVANO_TEST_PAGES_DIR is not set.
[[nodiscard]] platform::ConfirmDialog test_review_dialog(platform::ConfirmDialog real);
// `bridge` itself unless BRIVANO_TEST_LOCAL_SITE_AS_STAGING is set.
[[nodiscard]] platform::InvokeHandler test_bridge(platform::InvokeHandler bridge);

void apply_account_hooks(account::AccountOptions& options);
void apply_install_hooks(library::InstallServices& installs);
// The mod API origin of the install command and the background updates.
void apply_api_base_hooks(
    std::function<std::optional<net::Url>(account::Environment)>& api_base_url);
// `environment` itself, or staging for the local one while its site is judged as the staging site.
[[nodiscard]] account::Environment test_account_environment(account::Environment environment);

}  // namespace bv::shell::app
