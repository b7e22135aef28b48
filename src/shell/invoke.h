#pragma once
// The invoke handler: every call of page script through the bridge passes the permission check
// first, then is dispatched by command name, its arguments extracted in table order, and its body
// run on the main thread (answered before `invoke` returns), as a task of the runtime, or on the
// blocking pool (both answered when the work ends).
//
// One row of the command table holds everything about a command: its key, its name, who may
// call it, where it runs, which part of the program fills its body and its arguments. The
// permission configuration is built from the rows. Each owner binds its bodies to its rows by
// key (`InvokeHandler::binder`): the shell, the subsystems (subsystem_commands.h) and the
// platform. Until then a program command is routed and permitted but answers kNotAvailableYet,
// and a platform command is not found.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "library/simulator.h"
#include "platform/web_shell.h"
#include "shell/environment.h"

namespace bv::shell {

class Shell;

inline constexpr std::string_view kNotAvailableYet = "not available yet";
// Argument objects larger than this are refused before they are read.
inline constexpr std::size_t kMaxArgumentBytes = platform::kMaxCommandArguments;

// Where a body runs: on the main thread inside the dispatch, as a task of the runtime, or on the
// blocking pool (for bodies that wait on files, dialogs or locks held across disk work), awaited
// by a task.
enum class Runs { main, task, blocking };
enum class ArgType { environment, string, optional_string, boolean, simulator };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// Who may call a command. Each flag grants it through one capability of the permission
// configuration (permissions.h); a command no flag grants cannot be called from any page.
struct Callers {
  bool shell = false;    // "shell": the own pages in the windows `main` and `dev`
  bool website = false;  // "website": website views, on the own pages or the two sites
  bool preview = false;  // "website-preview": website views, on the own pages or a loopback server
  // The body acts for the connection's environment (its account, its game library, its updates):
  // only a frame of that environment's site may call it, so that a page of one environment never
  // acts on another's account.
  bool connection_site = false;
};

// The part of the program that fills a row's body slot; only that part may bind it.
enum class Owner { shell, account, library, updates, platform };

// The key of a row, in table order. Code names a command by its key; its name, the text that
// pages call it by, is written in its row only.
enum class Command {
  connect,
  connection_status,
  settings,
  toggle_dev,
  desktop_sign_in,
  desktop_sign_out,
  desktop_account,
  sync_library,
  sync_select_root,
  sync_install,
  sync_uninstall,
  sync_cancel,
  updater_status,
  updater_run_now,
  updater_set_enabled,
  app_update_status,
  app_update_install,
  autostart_enable,
  autostart_disable,
  autostart_is_enabled,
  window_close,
  window_hide,
  window_minimize,
  window_start_dragging,
  window_toggle_maximize,
  window_internal_toggle_maximize,
  window_is_maximized,
};

struct CommandSpec {
  Command key;
  std::string_view name;
  Callers callers;
  Runs runs;
  Owner owner;
  std::vector<ArgSpec> args;
};

// Every command a page may call, one row each in the order of their keys: the program's own
// commands in their fixed order, then the platform's window and autostart commands.
[[nodiscard]] const std::vector<CommandSpec>& command_table();
[[nodiscard]] const CommandSpec* find_command(std::string_view name);
[[nodiscard]] const CommandSpec& command_row(Command key);
// The program's own commands (all but the platform's), which have a permission each.
[[nodiscard]] inline bool is_program_command(const CommandSpec& spec) {
  return spec.owner != Owner::platform;
}

// Who called, as the bridge and the checks established it; nothing the page sends changes it.
struct Caller {
  std::string label;   // the calling web view
  std::string origin;  // the calling frame's origin
  // For a command that acts for the connection: the environment whose site the frame belongs to,
  // the one the body acts for.
  Environment environment = Environment::production;
};

// The decoded arguments of one call, with the name of the command called. The handler has
// extracted and checked them, in the types of the row, before any body runs; asking for a key
// the row does not have throws std::logic_error (the call is refused).
class Args {
 public:
  [[nodiscard]] std::string_view command() const { return command_; }
  [[nodiscard]] const std::string& string(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> optional_string(std::string_view key) const;
  [[nodiscard]] bool boolean(std::string_view key) const;
  [[nodiscard]] Environment environment(std::string_view key) const;
  // Read from "BV" or "BV_EVO".
  [[nodiscard]] library::Simulator simulator(std::string_view key) const;
  [[nodiscard]] const Caller& caller() const { return caller_; }

 private:
  friend Result<Args> extract_args(const CommandSpec&, const std::string&, bool);
  friend class InvokeHandler;
  struct Slot {
    std::optional<std::string> text;
    bool flag = false;
    Environment environment = Environment::production;
    library::Simulator simulator = library::Simulator::bv;
  };
  const Slot& slot(std::string_view key) const;
  std::string_view command_;
  std::map<std::string, Slot, std::less<>> slots_;
  Caller caller_;
};

// Extracts the arguments of `spec` from the call's payload (a JSON object, or raw bytes). The
// first failure gives "invalid args `<key>` for command `<name>`: " and its detail. A payload that
// cannot be read names the member of the object where reading failed (cut to kMaxCommandName
// bytes: it may be a key of the page's own), or the first key when the failure lies in no member.
[[nodiscard]] Result<Args> extract_args(const CommandSpec& spec, const std::string& payload,
                                        bool bytes_payload);

// The text for a body whose managed state is not registered yet.
[[nodiscard]] std::string state_not_registered_text(std::string_view state,
                                                    std::string_view command);

// A body: its JSON result text ("null" for none), or its rejection text. It is bound to its row
// and is handed the call's arguments, which name the command.
using CommandBody = std::function<Result<std::string>(const Args&)>;
// Runs a closure as a task of the runtime; false when the runtime no longer takes tasks.
using Spawn = std::function<bool(std::function<void()>)>;
// Runs work on the blocking pool and waits for its result; work that ends abnormally gives the
// runtime's description of the failed task.
using RunBlocking = std::function<Result<std::string>(std::function<Result<std::string>()> work)>;
// The environment of the current website connection (the start-up one before any), which the
// account, library and update commands act for.
using ConnectionEnvironment = std::function<Environment()>;

class InvokeHandler {
 public:
  InvokeHandler(Spawn spawn, RunBlocking blocking, ConnectionEnvironment connection);

  // Binds one owner's bodies to its rows; bind before the first invocation (bodies are read
  // without a lock).
  class Binder {
   public:
    // Throws std::logic_error when the row names another owner or already has a body.
    void operator()(Command key, CommandBody body) const;

   private:
    friend class InvokeHandler;
    Binder(InvokeHandler& handler, Owner owner) : handler_(handler), owner_(owner) {}
    InvokeHandler& handler_;
    Owner owner_;
  };
  [[nodiscard]] Binder binder(Owner owner) { return Binder(*this, owner); }

  // The names of the rows that no owner has bound, in table order.
  [[nodiscard]] std::vector<std::string_view> unbound() const;

  // One call from the bridge. `reply` is called exactly once, on this thread for main-thread
  // commands and refusals, on a task thread for the others.
  void invoke(platform::Invocation invocation, platform::Reply reply) const;

 private:
  // Runs the body of `spec` where its row says, on the calling thread or the blocking pool.
  Result<std::string> run(const CommandSpec& spec, const Args& args) const;

  Spawn spawn_;
  RunBlocking blocking_;
  ConnectionEnvironment connection_;
  std::vector<CommandBody> bodies_;  // one slot per row of command_table()
  std::vector<bool> bound_;          // the slots an owner has filled
};

// Plugs the shell's own bodies in: `connect`, `connection_status`, `settings`, and `toggle_dev`
// (which awaits `toggle_dev_window` and resolves null whatever became of it).
void install_shell_commands(InvokeHandler& handler, Shell& shell,
                            std::function<void()> toggle_dev_window);

}  // namespace bv::shell
