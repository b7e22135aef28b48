/*
 * Creates the library, account and updater states and binds the subsystems' command bodies into
 * the handler under their owners. Each body looks up its states when it is called, not when it is
 * bound. Binding may therefore come before setup creates the states, and until then registered()
 * refuses the call. The bodies capture the states and app_update by reference, so both must
 * outlive the handler. Bodies whose subsystem call gives no value reply with the JSON text null on
 * success, through null_or_error.
 */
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
  // An empty path is refused before the library is created.
  if (app_data_dir.empty()) {
    return fail("The application data folder could not be resolved.", ErrorCode::unavailable);
  }
  auto library = library::Library::create(
      app_data_dir, {build::kSteamAppIdBv, build::kSteamInstallFolderBv, build::kSteamAppIdEvo});
  // The error is passed on unchanged and states.library stays as it was.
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

// The state a body needs, or the not-registered refusal naming it and the command called.
template <class T>
Result<T*> registered(const std::unique_ptr<T>& state, std::string_view name, const Args& call) {
  // Yields a raw pointer, so callers dereference twice: once for the Result and once for the
  // pointer.
  if (!state) return fail(state_not_registered_text(name, call.command()), ErrorCode::unavailable);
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
  // These fields are set before any body is bound, since the install jobs read them.
  states.installs.blocking = &blocking;
  states.installs.allowed_hosts = {build::kModsDownloadHost, build::kBucketDownloadHost};
  const auto bind = handler.binder(Owner::library);
  bind(Command::sync_library, [&states](const Args& args) -> Result<std::string> {
    auto lib = registered(states.library, "Library", args);
    if (!lib) return std::unexpected(lib.error());
    return library::listing_json(library::list_library(**lib));
  });
  bind(Command::sync_select_root, [&states](const Args& args) -> Result<std::string> {
    auto lib = registered(states.library, "Library", args);
    if (!lib) return std::unexpected(lib.error());
    // The simulator argument is read, and the library checked, before the flag is taken. A bad
    // argument or a missing library therefore never leaves the flag set.
    const library::Simulator simulator = args.simulator("simulator");
    // exchange(true) tests and sets in one step, so of two concurrent calls only one opens a
    // dialog. A refused call leaves the flag set for the call that owns it.
    if (states.folder_dialog_open.exchange(true)) {
      return fail(std::string(kFolderDialogOpen), ErrorCode::refused);
    }
    // The guard clears the flag on every exit, including an exception thrown by the folder picker.
    struct Closed {
      std::atomic<bool>& open;
      ~Closed() { open.store(false); }
    } closed{states.folder_dialog_open};
    auto chosen = library::select_game_folder(**lib, simulator, states.folder_picker);
    if (!chosen) return std::unexpected(chosen.error());
    // An empty choice means the dialog was dismissed, and it replies null.
    if (!*chosen) return std::string("null");
    return library::path_json(**chosen);
  });
  bind(Command::sync_uninstall, [&states](const Args& args) -> Result<std::string> {
    auto lib = registered(states.library, "Library", args);
    if (!lib) return std::unexpected(lib.error());
    return null_or_error(
        library::uninstall_mod(**lib, args.simulator("simulator"), args.string("modId")));
  });
  bind(Command::sync_cancel, [&states](const Args& args) -> Result<std::string> {
    auto lib = registered(states.library, "Library", args);
    if (!lib) return std::unexpected(lib.error());
    return null_or_error(library::cancel_job(**lib, args.simulator("simulator"),
                                             args.string("modId"), args.boolean("discard")));
  });
  bind(Command::sync_install,
       [&states, api_base_url = std::move(api_base_url)](const Args& args) -> Result<std::string> {
         auto lib = registered(states.library, "Library", args);
         if (!lib) return std::unexpected(lib.error());
         // Both the library and the account must be registered; the library is checked first, so
         // its refusal is the one reported.
         auto account = registered(states.account, "Account", args);
         if (!account) return std::unexpected(account.error());
         const account::Environment environment = args.caller().environment;
         const updates::InstallArgs install{args.simulator("simulator"), args.string("modId"),
                                            args.string("releaseId"),
                                            args.optional_string("fileId"), args.boolean("resume")};
         // api_base_url is called for the caller's environment on each call and may yield no
         // origin.
         return null_or_error(updates::sync_install(**account, **lib, states.installs, environment,
                                                    api_base_url(environment), install));
       });
}

void install_account_commands(InvokeHandler& handler, SubsystemStates& states,
                              account::SignInHost host) {
  // The host is shared immutably by all calls, and each call edits only its own copy.
  auto shared = std::make_shared<const account::SignInHost>(std::move(host));
  const auto bind = handler.binder(Owner::account);
  bind(Command::desktop_sign_in, [&states, shared](const Args& args) -> Result<std::string> {
    auto account = registered(states.account, "Account", args);
    if (!account) return std::unexpected(account.error());
    // The attempt is for the environment the caller was checked against.
    account::SignInHost host = *shared;
    // The environment is captured when the call arrives, so the sign-in stays bound to it even if
    // the connection's environment changes later.
    host.current_environment = [environment = args.caller().environment] { return environment; };
    return null_or_error(account::desktop_sign_in(**account, host));
  });
  bind(Command::desktop_sign_out, [&states](const Args& args) -> Result<std::string> {
    auto account = registered(states.account, "Account", args);
    if (!account) return std::unexpected(account.error());
    return null_or_error(account::desktop_sign_out(**account, args.caller().environment));
  });
  bind(Command::desktop_account, [&states](const Args& args) -> Result<std::string> {
    auto account = registered(states.account, "Account", args);
    if (!account) return std::unexpected(account.error());
    auto user = account::desktop_account(**account, args.caller().environment);
    // With no user for that environment, the reply is null.
    return user ? json::write(*user) : std::string("null");
  });
}

void install_update_commands(InvokeHandler& handler, SubsystemStates& states,
                             updates::AppUpdate& app_update) {
  const auto bind = handler.binder(Owner::updates);
  bind(Command::updater_status, [&states](const Args& args) -> Result<std::string> {
    auto updater = registered(states.updater, "Updater", args);
    if (!updater) return std::unexpected(updater.error());
    // The updater's refusal comes before the account's when both are missing.
    auto account = registered(states.account, "Account", args);
    if (!account) return std::unexpected(account.error());
    return updates::updater_status_command(**updater, **account);
  });
  bind(Command::updater_run_now, [&states](const Args& args) -> Result<std::string> {
    auto updater = registered(states.updater, "Updater", args);
    if (!updater) return std::unexpected(updater.error());
    return updates::updater_run_now_command(**updater);
  });
  bind(Command::updater_set_enabled, [&states](const Args& args) -> Result<std::string> {
    auto updater = registered(states.updater, "Updater", args);
    if (!updater) return std::unexpected(updater.error());
    return updates::updater_set_enabled_command(**updater, args.boolean("enabled"));
  });
  // The self-update commands need no registered state, only the app_update passed in.
  bind(Command::app_update_status,
       [&app_update](const Args&) { return updates::app_update_status_command(app_update); });
  bind(Command::app_update_install,
       [&app_update](const Args&) { return updates::app_update_install_command(app_update); });
}

}  // namespace bv::shell
