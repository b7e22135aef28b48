#include "shell/subsystem_commands.h"

#include <memory>
#include <string_view>

#include "config/build_config.h"
#include "json/value.h"
#include "library/folder_selection.h"
#include "library/listing.h"
#include "library/uninstall.h"
#include "updates/install_command.h"

namespace bv::shell {

Result<void> create_library(SubsystemStates& states, const std::filesystem::path& app_data_dir) {
  if (app_data_dir.empty()) {
    return fail("The application data folder could not be resolved.", ErrorCode::unavailable);
  }
  auto library = library::Library::create(
      app_data_dir, {build::kSteamAppIdBv, build::kSteamInstallFolderBv, build::kSteamAppIdEvo});
  if (!library) return std::unexpected(library.error());
  states.library = std::move(*library);
  return {};
}

Result<void> create_account(SubsystemStates& states, const std::string& app_id,
                            account::AccountOptions options) {
  auto account = account::Account::create(app_id, std::move(options));
  if (!account) return std::unexpected(account.error());
  states.account = std::move(*account);
  return {};
}

Result<void> create_updater(SubsystemStates& states, const std::filesystem::path& app_data_dir) {
  auto updater = updates::Updater::create(app_data_dir);
  if (!updater) return std::unexpected(updater.error());
  states.updater = std::move(*updater);
  return {};
}

namespace {

// The state a body needs, or the not-registered refusal naming it and the command.
template <class T>
Result<T*> registered(const std::unique_ptr<T>& state, std::string_view name,
                      std::string_view command) {
  if (!state) return fail(state_not_registered_text(name, command), ErrorCode::unavailable);
  return state.get();
}

Result<std::string> null_or_error(const Result<void>& done) {
  if (!done) return std::unexpected(done.error());
  return std::string("null");
}

}  // namespace

void install_library_commands(
    InvokeHandler& handler, SubsystemStates& states, runtime::Executor& blocking,
    std::function<std::optional<net::Url>(account::Environment)> api_base_url) {
  states.installs.blocking = &blocking;
  states.installs.allowed_hosts = {build::kModsDownloadHost, build::kBucketDownloadHost};
  handler.set_body("sync_library", [&states](const Args&) -> Result<std::string> {
    auto lib = registered(states.library, "Library", "sync_library");
    if (!lib) return std::unexpected(lib.error());
    return library::listing_json(library::list_library(**lib));
  });
  handler.set_body("sync_select_root", [&states](const Args& args) -> Result<std::string> {
    auto lib = registered(states.library, "Library", "sync_select_root");
    if (!lib) return std::unexpected(lib.error());
    // The argument was checked against the two wire values before the body runs.
    const library::Simulator simulator = *library::parse_simulator(args.simulator("simulator"));
    if (states.folder_dialog_open.exchange(true)) {
      return fail(std::string(kFolderDialogOpen), ErrorCode::refused);
    }
    struct Closed {
      std::atomic<bool>& open;
      ~Closed() { open.store(false); }
    } closed{states.folder_dialog_open};
    auto chosen = library::select_game_folder(**lib, simulator, states.folder_picker);
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) return std::string("null");
    return library::path_json(**chosen);
  });
  handler.set_body("sync_uninstall", [&states](const Args& args) -> Result<std::string> {
    auto lib = registered(states.library, "Library", "sync_uninstall");
    if (!lib) return std::unexpected(lib.error());
    return null_or_error(library::uninstall_mod(
        **lib, *library::parse_simulator(args.simulator("simulator")), args.string("modId")));
  });
  handler.set_body("sync_cancel", [&states](const Args& args) -> Result<std::string> {
    auto lib = registered(states.library, "Library", "sync_cancel");
    if (!lib) return std::unexpected(lib.error());
    return null_or_error(library::cancel_job(**lib,
                                             *library::parse_simulator(args.simulator("simulator")),
                                             args.string("modId"), args.boolean("discard")));
  });
  handler.set_body(
      "sync_install",
      [&states, api_base_url = std::move(api_base_url)](const Args& args) -> Result<std::string> {
        auto lib = registered(states.library, "Library", "sync_install");
        if (!lib) return std::unexpected(lib.error());
        auto account = registered(states.account, "Account", "sync_install");
        if (!account) return std::unexpected(account.error());
        const account::Environment environment = args.caller().environment;
        const updates::InstallArgs install{*library::parse_simulator(args.simulator("simulator")),
                                           args.string("modId"), args.string("releaseId"),
                                           args.optional_string("fileId"), args.boolean("resume")};
        return null_or_error(updates::sync_install(**account, **lib, states.installs, environment,
                                                   api_base_url(environment), install));
      });
}

void install_account_commands(InvokeHandler& handler, SubsystemStates& states,
                              account::SignInHost host) {
  auto shared = std::make_shared<const account::SignInHost>(std::move(host));
  handler.set_body("desktop_sign_in", [&states, shared](const Args& args) -> Result<std::string> {
    auto account = registered(states.account, "Account", "desktop_sign_in");
    if (!account) return std::unexpected(account.error());
    // The attempt is for the environment the caller was checked against.
    account::SignInHost host = *shared;
    host.current_environment = [environment = args.caller().environment] { return environment; };
    return null_or_error(account::desktop_sign_in(**account, host));
  });
  handler.set_body("desktop_sign_out", [&states](const Args& args) -> Result<std::string> {
    auto account = registered(states.account, "Account", "desktop_sign_out");
    if (!account) return std::unexpected(account.error());
    return null_or_error(account::desktop_sign_out(**account, args.caller().environment));
  });
  handler.set_body("desktop_account", [&states](const Args& args) -> Result<std::string> {
    auto account = registered(states.account, "Account", "desktop_account");
    if (!account) return std::unexpected(account.error());
    auto user = account::desktop_account(**account, args.caller().environment);
    return user ? json::write(*user) : std::string("null");
  });
}

void install_update_commands(InvokeHandler& handler, SubsystemStates& states,
                             updates::AppUpdate& app_update) {
  handler.set_body("updater_status", [&states](const Args&) -> Result<std::string> {
    auto updater = registered(states.updater, "Updater", "updater_status");
    if (!updater) return std::unexpected(updater.error());
    auto account = registered(states.account, "Account", "updater_status");
    if (!account) return std::unexpected(account.error());
    return updates::updater_status_command(**updater, **account);
  });
  handler.set_body("updater_run_now", [&states](const Args&) -> Result<std::string> {
    auto updater = registered(states.updater, "Updater", "updater_run_now");
    if (!updater) return std::unexpected(updater.error());
    return updates::updater_run_now_command(**updater);
  });
  handler.set_body("updater_set_enabled", [&states](const Args& args) -> Result<std::string> {
    auto updater = registered(states.updater, "Updater", "updater_set_enabled");
    if (!updater) return std::unexpected(updater.error());
    return updates::updater_set_enabled_command(**updater, args.boolean("enabled"));
  });
  handler.set_body("app_update_status", [&app_update](const Args&) {
    return updates::app_update_status_command(app_update);
  });
  handler.set_body("app_update_install", [&app_update](const Args&) {
    return updates::app_update_install_command(app_update);
  });
}

}  // namespace bv::shell
