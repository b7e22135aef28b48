/*
 * Creates the library, account and updater objects into a NeighbourStates and installs the command
 * bodies that use them on an InvokeHandler, keyed by command name. The bodies hold references to
 * the states, the app update object and the blocking executor, so all three must outlive the
 * handler. Each body checks at call time that the object it needs exists and otherwise fails with
 * a not-registered text, so bodies can be installed before any create call succeeds or even
 * without one. Library listing, folder choice, uninstall and cancel run on the blocking executor,
 * and the body waits for their result.
 */
#include "shell/neighbours.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "json/json.h"
#include "library/folder_selection.h"
#include "library/listing.h"
#include "library/uninstall.h"
#include "updates/install_command.h"
#include "shell/build_config.h"

namespace bv::shell {

Result<void> create_library(NeighbourStates& states, const std::filesystem::path& app_data_dir) {
  // An empty folder is refused with an unavailable failure before any library is created.
  if (app_data_dir.empty()) {
    return fail("The application data folder could not be resolved.", ErrorCode::unavailable);
  }
  auto library = library::Library::create(
      app_data_dir, {build::kSteamAppIdBv, build::kSteamInstallFolderBv, build::kSteamAppIdEvo});
  // The creation error passes on unchanged, and states.library keeps whatever it held before.
  if (!library) return std::unexpected(library.error());
  states.library = std::move(*library);
  return {};
}

Result<void> create_account(NeighbourStates& states, const std::string& app_id,
                            account::AccountOptions options) {
  // As with the library, states.account is only replaced when creation succeeds.
  auto account = account::Account::create(app_id, std::move(options));
  if (!account) return std::unexpected(account.error());
  states.account = std::move(*account);
  return {};
}

Result<void> create_updater(NeighbourStates& states, const std::filesystem::path& app_data_dir) {
  auto updater = updates::Updater::create(app_data_dir);
  if (!updater) return std::unexpected(updater.error());
  states.updater = std::move(*updater);
  return {};
}

namespace {

// A library body on the blocking pool: null on success, else its refusal text.
Result<std::string> on_blocking(runtime::Executor& blocking, std::function<Result<void>()> body) {
  // Waits for the body on the blocking pool; its error passes through, and success becomes the
  // JSON text null.
  auto done = blocking.spawn(std::move(body)).wait();
  if (!done) return std::unexpected(done.error());
  return std::string("null");
}

}  // namespace

void install_neighbour_commands(InvokeHandler& handler, NeighbourStates& states,
                                updates::AppUpdate& app_update, runtime::Executor& blocking) {
  // Set before any body runs, so that sync_install receives the blocking pool and the allowed
  // download hosts through states.installs.
  states.installs.blocking = &blocking;
  states.installs.allowed_hosts = {build::kModsDownloadHost, build::kBucketDownloadHost};
  handler.set_body("sync_library", [&states, &blocking](const Args&) -> Result<std::string> {
    if (!states.library) {
      return fail(state_not_registered_text("Library", "sync_library"), ErrorCode::unavailable);
    }
    // Only the raw library pointer goes to the pool, and the listing is turned into JSON back on
    // the body's thread.
    library::Library* lib = states.library.get();
    auto listing = blocking.spawn([lib] { return library::list_library(*lib); }).wait();
    if (!listing) return std::unexpected(listing.error());
    return library::listing_json(*listing);
  });
  handler.set_body("sync_select_root", [&states, &blocking](const Args& args)
                                           -> Result<std::string> {
    if (!states.library) {
      return fail(state_not_registered_text("Library", "sync_select_root"), ErrorCode::unavailable);
    }
    // The argument was checked against the two wire values before the body runs.
    const library::Simulator simulator = *library::parse_simulator(args.simulator("simulator"));
    // exchange returns the earlier value, so a second call while a dialog is open is refused at
    // once.
    if (states.folder_dialog_open.exchange(true)) {
      return fail(std::string(kFolderDialogOpen), ErrorCode::refused);
    }
    // This guard clears the flag on every return past this point, failures included. Because wait
    // blocks, the flag is cleared only after the pool work has finished.
    struct Closed {
      std::atomic<bool>& open;
      ~Closed() { open.store(false); }
    } closed{states.folder_dialog_open};
    library::Library* lib = states.library.get();
    const platform::FolderPicker* picker = &states.folder_picker;
    auto chosen = blocking
                      .spawn([lib, simulator, picker] {
                        return library::select_game_folder(*lib, simulator, *picker);
                      })
                      .wait();
    if (!chosen) return std::unexpected(chosen.error());
    // An empty choice answers null; a chosen folder answers its path as JSON.
    if (!*chosen) return std::string("null");
    return library::path_json(**chosen);
  });
  handler.set_body("sync_uninstall", [&states, &blocking](const Args& args)
                                         -> Result<std::string> {
    if (!states.library) return fail(state_not_registered_text("Library", "sync_uninstall"));
    // Dereferencing the parsed simulator relies on the argument having been checked against its
    // wire values before the body runs.
    const library::Simulator simulator = *library::parse_simulator(args.simulator("simulator"));
    // modId is read here on the body's thread and captured by value in the work.
    return on_blocking(blocking, [lib = states.library.get(), simulator,
                                  mod_id = args.string("modId")] {
      return library::uninstall_mod(*lib, simulator, mod_id);
    });
  });
  handler.set_body("sync_cancel", [&states, &blocking](const Args& args) -> Result<std::string> {
    if (!states.library) return fail(state_not_registered_text("Library", "sync_cancel"));
    const library::Simulator simulator = *library::parse_simulator(args.simulator("simulator"));
    return on_blocking(blocking, [lib = states.library.get(), simulator,
                                  mod_id = args.string("modId"), discard = args.boolean("discard")] {
      return library::cancel_job(*lib, simulator, mod_id, discard);
    });
  });
  // Both the updater and the account are needed. The updater is checked first, so with neither
  // present the text names Updater.
  handler.set_body("updater_status", [&states](const Args&) -> Result<std::string> {
    if (!states.updater) {
      return fail(state_not_registered_text("Updater", "updater_status"), ErrorCode::unavailable);
    }
    if (!states.account) {
      return fail(state_not_registered_text("Account", "updater_status"), ErrorCode::unavailable);
    }
    return updates::updater_status_command(*states.updater, *states.account);
  });
  handler.set_body("updater_run_now", [&states](const Args&) -> Result<std::string> {
    if (!states.updater) {
      return fail(state_not_registered_text("Updater", "updater_run_now"), ErrorCode::unavailable);
    }
    return updates::updater_run_now_command(*states.updater);
  });
  handler.set_body("updater_set_enabled", [&states](const Args& args) -> Result<std::string> {
    if (!states.updater) {
      return fail(state_not_registered_text("Updater", "updater_set_enabled"),
                  ErrorCode::unavailable);
    }
    return updates::updater_set_enabled_command(*states.updater, args.boolean("enabled"));
  });
  handler.set_body("app_update_status", [&app_update](const Args&) {
    return updates::app_update_status_command(app_update);
  });
  handler.set_body("app_update_install", [&app_update](const Args&) {
    return updates::app_update_install_command(app_update);
  });
}

void install_account_commands(
    InvokeHandler& handler, NeighbourStates& states, account::SignInHost host,
    std::function<std::optional<net::Url>(account::Environment)> api_base_url) {
  // The host moves into one shared object used by all four bodies below. Three of them read
  // current_environment at each call instead of fixing the environment here.
  auto shared = std::make_shared<const account::SignInHost>(std::move(host));
  handler.set_body("desktop_sign_in", [&states, shared](const Args&) -> Result<std::string> {
    if (!states.account) {
      return fail(state_not_registered_text("Account", "desktop_sign_in"), ErrorCode::unavailable);
    }
    if (auto started = account::desktop_sign_in(*states.account, *shared); !started) {
      return std::unexpected(started.error());
    }
    return std::string("null");
  });
  handler.set_body("desktop_sign_out", [&states, shared](const Args&) -> Result<std::string> {
    if (!states.account) {
      return fail(state_not_registered_text("Account", "desktop_sign_out"), ErrorCode::unavailable);
    }
    if (auto done = account::desktop_sign_out(*states.account, shared->current_environment());
        !done) {
      return std::unexpected(done.error());
    }
    return std::string("null");
  });
  handler.set_body("sync_install", [&states, shared, api_base_url = std::move(api_base_url)](
                                       const Args& args) -> Result<std::string> {
    if (!states.library) return fail(state_not_registered_text("Library", "sync_install"));
    if (!states.account) return fail(state_not_registered_text("Account", "sync_install"));
    // The environment is read once so that the install and the API base URL refer to the same one.
    const account::Environment environment = shared->current_environment();
    const updates::InstallArgs install{*library::parse_simulator(args.simulator("simulator")),
                                       args.string("modId"), args.string("releaseId"),
                                       args.optional_string("fileId"), args.boolean("resume")};
    if (auto started = updates::sync_install(*states.account, *states.library, states.installs,
                                             environment, api_base_url(environment),
                                             install);
        !started) {
      return std::unexpected(started.error());
    }
    return std::string("null");
  });
  handler.set_body("desktop_account", [&states, shared](const Args&) -> Result<std::string> {
    if (!states.account) {
      return fail(state_not_registered_text("Account", "desktop_account"), ErrorCode::unavailable);
    }
    auto user = account::desktop_account(*states.account, shared->current_environment());
    // A signed-in user is written as JSON, and no user answers null.
    return user ? json::write(*user) : std::string("null");
  });
}

}  // namespace bv::shell
