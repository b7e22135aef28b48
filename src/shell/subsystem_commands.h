#pragma once
// The commands of the subsystems (account, game library, background and self-updates): their
// states, as start-up creates them, and the registration of their bodies in the command table's
// slots. The states are created on the main thread during setup; the commands that reach them
// before that are rejected as not registered. Each body acts for the environment that the
// dispatch checked the calling frame against (Args::caller()).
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

struct SubsystemStates {
  std::unique_ptr<library::Library> library;
  std::unique_ptr<account::Account> account;
  std::unique_ptr<updates::Updater> updater;
  // The folder picker of `sync_select_root`, set by the program before the event loop runs.
  platform::FolderPicker folder_picker;
  // A folder dialog of `sync_select_root` is open: a second call is refused at once instead of
  // stacking dialogs and holding a blocking thread for each of them.
  std::atomic<bool> folder_dialog_open{false};
  // What the install jobs reach besides the library: the program sets the review dialog before
  // the event loop runs; install_library_commands sets the blocking pool and the download
  // hosts. The jobs outlive the commands that start them, so this lives as long as the states.
  library::InstallServices installs;
};

// Reads game-folders.json in the data folder; an unreadable or malformed file is the error.
// The library knows the simulators' Steam releases by the compiled-in settings.
[[nodiscard]] Result<void> create_library(SubsystemStates& states,
                                          const std::filesystem::path& app_data_dir);
// Deletes the saved credentials of the older naming and builds the account's HTTP client. When
// that client cannot be built, the error ("failed to create the API client") stops start-up: the
// program prints it as it stands and exits.
[[nodiscard]] Result<void> create_account(SubsystemStates& states, const std::string& app_id,
                                          account::AccountOptions options = {});
// Reads updater.json in the data folder (a missing or bad file gives the default status).
[[nodiscard]] Result<void> create_updater(SubsystemStates& states,
                                          const std::filesystem::path& app_data_dir);

// The library's commands: sync_library, sync_select_root, sync_uninstall and sync_cancel run on
// the blocking pool, where the install jobs run too (`blocking`); sync_install fetches the release
// as the signed-in account of the caller's environment (`api_base_url` gives the mod API origin
// of an environment; none: no installs there) and starts its job. Download URLs may name only the
// compiled-in download hosts.
void install_library_commands(InvokeHandler& handler, SubsystemStates& states,
                              runtime::Executor& blocking,
                              std::function<std::optional<net::Url>(account::Environment)>
                                  api_base_url = account::api_base_url);

// The account's commands: desktop_sign_in, desktop_sign_out, desktop_account.
void install_account_commands(InvokeHandler& handler, SubsystemStates& states,
                              account::SignInHost host);

// The background updates' and the self-update's commands: updater_status, updater_run_now,
// updater_set_enabled, app_update_status, app_update_install.
void install_update_commands(InvokeHandler& handler, SubsystemStates& states,
                             updates::AppUpdate& app_update);

}  // namespace bv::shell
