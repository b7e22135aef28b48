#pragma once
// The states of the account, the game library and the background updates, as start-up creates
// them, and the routing of their commands to their bodies. The states are created on the main
// thread during setup; the commands that reach them before that are rejected as not registered.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/account.h"
#include "account/environment.h"
#include "account/sign_in.h"
#include "base/result.h"
#include "library/install_jobs.h"
#include "library/library.h"
#include "net/url.h"
#include "platform/folder_picker.h"
#include "runtime/executor.h"
#include "shell/invoke.h"
#include "updates/app_update.h"
#include "updates/updater.h"

namespace bv::shell {

// The refusal of a `sync_select_root` call made while its folder dialog is open.
inline constexpr std::string_view kFolderDialogOpen =
    "A folder dialog is already open: choose the folder there or close it first.";

struct NeighbourStates {
  std::unique_ptr<library::Library> library;
  std::unique_ptr<account::Account> account;
  std::unique_ptr<updates::Updater> updater;
  // The folder picker of `sync_select_root`, set by the program before the event loop runs.
  platform::FolderPicker folder_picker;
  // A folder dialog of `sync_select_root` is open: a second call is refused at once instead of
  // stacking dialogs and holding a blocking thread for each of them.
  std::atomic<bool> folder_dialog_open{false};
  // What the install jobs reach besides the library: the program sets the review dialog before
  // the event loop runs; install_neighbour_commands sets the blocking pool and the download
  // hosts. The jobs outlive the commands that start them, so this lives as long as the states.
  library::InstallServices installs;
};

// Reads game-folders.json in the data folder; an unreadable or malformed file is the error.
// The library knows the simulators' Steam releases by the compiled-in settings.
[[nodiscard]] Result<void> create_library(NeighbourStates& states,
                                          const std::filesystem::path& app_data_dir);
// Deletes the saved credentials of the older naming and builds the account's HTTP client. When
// that client cannot be built, the error ("failed to create the API client") stops start-up: the
// program prints it as it stands and exits.
[[nodiscard]] Result<void> create_account(NeighbourStates& states, const std::string& app_id,
                                          account::AccountOptions options = {});
// Reads updater.json in the data folder (a missing or bad file gives the default status).
[[nodiscard]] Result<void> create_updater(NeighbourStates& states,
                                          const std::filesystem::path& app_data_dir);

// Routes the library, update and self-update commands to their bodies. Their states are looked up
// when a command runs (setup creates them on the main thread). The library commands are tasks
// whose work runs on `blocking`, where the install jobs run too; when that work ends abnormally
// the command is rejected with the runtime's description of the failed task. Download URLs may
// name only the compiled-in download hosts.
void install_neighbour_commands(InvokeHandler& handler, NeighbourStates& states,
                                updates::AppUpdate& app_update, runtime::Executor& blocking);

// Routes the account's commands (desktop_sign_in, desktop_sign_out, desktop_account) and the
// install command, which fetches the release as the signed-in account of the current website
// environment, to their bodies; they run as tasks and find the states once setup has created
// them. `api_base_url` gives the mod API origin of an environment (none: no installs there).
void install_account_commands(
    InvokeHandler& handler, NeighbourStates& states, account::SignInHost host,
    std::function<std::optional<net::Url>(account::Environment)> api_base_url =
        account::api_base_url);

}  // namespace bv::shell
