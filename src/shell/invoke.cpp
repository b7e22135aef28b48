/*
 * Holds the command table and dispatches bridge calls to bodies. command_table builds the rows
 * once and checks that each row sits at the index of its key, so a key converts straight to an
 * index into both the table and the handler's parallel bodies_ and bound_ vectors. invoke checks
 * permission, finds the row by name and, where the row asks, checks the connection site. It then
 * extracts the arguments and runs the body inline or inside a spawned task, with blocking rows
 * handed on to the blocking pool. Owners fill body slots through a Binder before the first call;
 * program rows start with a kNotAvailableYet body, platform rows with none.
 */
#include "shell/invoke.h"

#include <exception>
#include <stdexcept>

#include "base/utf8.h"
#include "json/json.h"
#include "shell/permissions.h"
#include "shell/shell.h"

namespace bv::shell {
namespace {

// Row order must match the Command enum exactly: a new command needs its key and its row at the
// same position, or checked_table throws on the first use of command_table. The `site` preset
// makes the row need a frame of the connection's own site; `website_window` adds preview views but
// not the shell.
std::vector<CommandSpec> build_table() {
  const Callers shell{.shell = true};
  const Callers site{.website = true, .connection_site = true};
  const Callers website{.website = true};
  const Callers any_window{.shell = true, .website = true, .preview = true};
  const Callers website_window{.website = true, .preview = true};
  // ArgSpec values shared by several rows; the key strings are the JSON member names pages send.
  const ArgSpec simulator{"simulator", ArgType::simulator};
  const ArgSpec mod_id{"modId", ArgType::string};
  return {
      {Command::connect,
       "connect",
       shell,
       Runs::task,
       Owner::shell,
       {{"environment", ArgType::environment}, {"localUrl", ArgType::string}}},
      {Command::connection_status, "connection_status", shell, Runs::task, Owner::shell, {}},
      {Command::settings, "settings", shell, Runs::main, Owner::shell, {}},
      {Command::toggle_dev, "toggle_dev", shell, Runs::task, Owner::shell, {}},
      {Command::desktop_sign_in, "desktop_sign_in", site, Runs::task, Owner::account, {}},
      {Command::desktop_sign_out, "desktop_sign_out", site, Runs::task, Owner::account, {}},
      {Command::desktop_account, "desktop_account", site, Runs::task, Owner::account, {}},
      {Command::sync_library, "sync_library", site, Runs::blocking, Owner::library, {}},
      {Command::sync_select_root,
       "sync_select_root",
       site,
       Runs::blocking,
       Owner::library,
       {simulator}},
      // A task: it asks the mod API first; the install job itself then runs on the blocking pool.
      {Command::sync_install,
       "sync_install",
       site,
       Runs::task,
       Owner::library,
       {simulator,
        mod_id,
        {"releaseId", ArgType::string},
        {"fileId", ArgType::optional_string},
        {"resume", ArgType::boolean}}},
      {Command::sync_uninstall,
       "sync_uninstall",
       site,
       Runs::blocking,
       Owner::library,
       {simulator, mod_id}},
      {Command::sync_cancel,
       "sync_cancel",
       site,
       Runs::blocking,
       Owner::library,
       {simulator, mod_id, {"discard", ArgType::boolean}}},
      {Command::updater_status, "updater_status", site, Runs::main, Owner::updates, {}},
      {Command::updater_run_now, "updater_run_now", site, Runs::main, Owner::updates, {}},
      {Command::updater_set_enabled,
       "updater_set_enabled",
       site,
       Runs::main,
       Owner::updates,
       {{"enabled", ArgType::boolean}}},
      {Command::app_update_status, "app_update_status", site, Runs::main, Owner::updates, {}},
      {Command::app_update_install, "app_update_install", site, Runs::main, Owner::updates, {}},
      // The autostart entry is a file of the user's: written from a task, not the main thread.
      {Command::autostart_enable, "autostart:enable", website, Runs::task, Owner::platform, {}},
      {Command::autostart_disable, "autostart:disable", website, Runs::task, Owner::platform, {}},
      {Command::autostart_is_enabled,
       "autostart:is_enabled",
       website,
       Runs::task,
       Owner::platform,
       {}},
      {Command::window_close, "window:close", any_window, Runs::main, Owner::platform, {}},
      {Command::window_hide, "window:hide", website_window, Runs::main, Owner::platform, {}},
      {Command::window_minimize, "window:minimize", any_window, Runs::main, Owner::platform, {}},
      {Command::window_start_dragging,
       "window:start_dragging",
       any_window,
       Runs::main,
       Owner::platform,
       {}},
      {Command::window_toggle_maximize,
       "window:toggle_maximize",
       any_window,
       Runs::main,
       Owner::platform,
       {}},
      {Command::window_internal_toggle_maximize,
       "window:internal_toggle_maximize",
       any_window,
       Runs::main,
       Owner::platform,
       {}},
      {Command::window_is_maximized,
       "window:is_maximized",
       website_window,
       Runs::main,
       Owner::platform,
       {}},
  };
}

// Each row sits at the place of its key.
std::vector<CommandSpec> checked_table() {
  std::vector<CommandSpec> table = build_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The check runs inside command_table's static initialiser, so a misplaced row fails the first
    // lookup instead of routing a name to the body of another row.
    if (static_cast<std::size_t>(table[i].key) != i) {
      throw std::logic_error("the row of " + std::string(table[i].name) + " is out of place");
    }
  }
  return table;
}

// Example: key "environment", command "connect" and detail X give "invalid args `environment` for
// command `connect`: X".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

// Runs a body, turning anything it throws into a rejection: a fault in one command must never
// leave the page's promise unsettled or end the program.
Result<std::string> run_body(const CommandBody& body, const Args& args) {
  try {
    return body(args);
  } catch (const std::exception& e) {
    return fail(std::string("the command failed: ") + e.what(), ErrorCode::other);
  } catch (...) {
    return fail("the command failed", ErrorCode::other);
  }
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  // A function-local static, built and checked once on first use with initialisation the language
  // makes thread-safe; every pointer and reference handed out points into this one vector.
  static const std::vector<CommandSpec> table = checked_table();
  return table;
}

const CommandSpec& command_row(Command key) {
  // at() rather than [] so a key cast from outside the enum's range throws instead of reading past
  // the table.
  return command_table().at(static_cast<std::size_t>(key));
}

// Linear, case-sensitive scan; the returned pointer points into the static table, which lets
// invoke recover a row's index by subtracting data().
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// slots_ uses std::less<>, so a string_view key is found without building a std::string. A key the
// row lacks is a programming error in a body and throws; for main and task rows run_body turns
// that into a rejection of the call.
const Args::Slot& Args::slot(std::string_view key) const {
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    throw std::logic_error("command `" + std::string(command_) + "` has no argument `" +
                           std::string(key) + "`");
  }
  return it->second;
}

const std::string& Args::string(std::string_view key) const {
  // An absent text yields a reference to this static empty string; for ArgType::string keys
  // extract_args either fills the text or refuses the call.
  static const std::string none;
  const auto& s = slot(key);
  return s.text ? *s.text : none;
}

std::optional<std::string> Args::optional_string(std::string_view key) const {
  return slot(key).text;
}

// These getters read their Slot field without checking the row's type, so asking an existing key
// for the wrong type returns that field's default, such as false or Simulator::bv.
bool Args::boolean(std::string_view key) const { return slot(key).flag; }

Environment Args::environment(std::string_view key) const { return slot(key).environment; }

library::Simulator Args::simulator(std::string_view key) const { return slot(key).simulator; }

Result<Args> extract_args(const CommandSpec& spec, const std::string& payload, bool bytes_payload) {
  Args args;
  args.command_ = spec.name;
  // A row without arguments succeeds before the payload is looked at, so for it any payload, even
  // bytes or unreadable JSON, is ignored.
  if (spec.args.empty()) return args;
  const std::string name(spec.name);
  if (bytes_payload) {
    const auto key = spec.args.front().key;
    return fail(invalid_args(key, name,
                             "command " + name + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"),
                ErrorCode::invalid_input);
  }
  // The read is capped at kMaxArgumentBytes. On failure the member where reading stopped is cut
  // with utf8_truncate so that a long key chosen by the page cannot inflate the message; the first
  // argument key is used when no member is involved.
  auto document = json::read_detailed<json::Value>(payload, {kMaxArgumentBytes});
  if (!document) {
    const std::string& member = document.error().member;
    const std::string key = member.empty() ? std::string(spec.args.front().key)
                                           : utf8_truncate(member, platform::kMaxCommandName);
    return fail(invalid_args(key, name, document.error().text()), ErrorCode::invalid_input);
  }

  for (const auto& arg : spec.args) {
    const std::string key(arg.key);
    // A valid payload that is not an object, such as [] or 5, finds no member. It then fails on
    // the first required key, or yields empty slots when every argument is optional. Members the
    // row does not list are never looked at.
    const json::Value* value = document->is_object() ? document->find(arg.key) : nullptr;
    Args::Slot slot;
    if (value == nullptr) {
      // Only optional_string may be absent; its slot is stored with text unset, so
      // optional_string() later gives none instead of throwing.
      if (arg.type == ArgType::optional_string) {
        args.slots_[key] = slot;
        continue;
      }
      return fail(invalid_args(key, name, "command " + name + " missing required key " + key),
                  ErrorCode::invalid_input);
    }
    switch (arg.type) {
      case ArgType::string: {
        auto s = json::from_value<std::string>(*value);
        if (!s) return fail(invalid_args(key, name, s.error().text), ErrorCode::invalid_input);
        slot.text = std::move(*s);
        break;
      }
      case ArgType::optional_string: {
        auto s = json::from_value<std::optional<std::string>>(*value);
        if (!s) return fail(invalid_args(key, name, s.error().text), ErrorCode::invalid_input);
        slot.text = std::move(*s);
        break;
      }
      case ArgType::boolean: {
        auto b = json::from_value<bool>(*value);
        if (!b) return fail(invalid_args(key, name, b.error().text), ErrorCode::invalid_input);
        slot.flag = *b;
        break;
      }
      case ArgType::environment: {
        auto e = json::from_value<Environment>(*value);
        if (!e) return fail(invalid_args(key, name, e.error().text), ErrorCode::invalid_input);
        slot.environment = *e;
        break;
      }
      case ArgType::simulator: {
        auto s = json::from_value<library::Simulator>(*value);
        if (!s) return fail(invalid_args(key, name, s.error().text), ErrorCode::invalid_input);
        slot.simulator = *s;
        break;
      }
    }
    // Slots are keyed by the row's argument key, the same text that bodies pass to the getters.
    args.slots_[key] = std::move(slot);
  }
  return args;
}

std::string state_not_registered_text(std::string_view state, std::string_view command) {
  return "state `" + std::string(state) + "` is not registered for command `" +
         std::string(command) + "`";
}

// Both vectors are sized to the table, so every row index is a valid slot. Program rows get a
// placeholder that rejects with kNotAvailableYet and ErrorCode::unavailable, while platform rows
// stay empty, which invoke answers as not found. bound_ stays false for placeholders, so their
// owner can still bind them.
InvokeHandler::InvokeHandler(Spawn spawn, RunBlocking blocking, ConnectionEnvironment connection)
    : spawn_(std::move(spawn)),
      blocking_(std::move(blocking)),
      connection_(std::move(connection)),
      bodies_(command_table().size()),
      bound_(command_table().size(), false) {
  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    if (!is_program_command(command_table()[i])) continue;
    bodies_[i] = [](const Args&) -> Result<std::string> {
      return fail(std::string(kNotAvailableYet), ErrorCode::unavailable);
    };
  }
}

void InvokeHandler::Binder::operator()(Command key, CommandBody body) const {
  const CommandSpec& row = command_row(key);
  const auto slot = static_cast<std::size_t>(key);
  // The owner check stops one part of the program from filling another's row. A second bind or an
  // empty function throws, so a body is never replaced; replacing a placeholder counts as the
  // first bind.
  if (row.owner != owner_) {
    throw std::logic_error("the body of " + std::string(row.name) + " belongs to another owner");
  }
  if (handler_.bound_[slot] || !body) {
    throw std::logic_error("the body of " + std::string(row.name) + " is bound twice or empty");
  }
  handler_.bodies_[slot] = std::move(body);
  handler_.bound_[slot] = true;
}

// Lists program rows still holding the placeholder as well as platform rows with no body, since
// both have bound_ false.
std::vector<std::string_view> InvokeHandler::unbound() const {
  std::vector<std::string_view> names;
  for (const CommandSpec& row : command_table()) {
    if (!bound_[static_cast<std::size_t>(row.key)]) names.push_back(row.name);
  }
  return names;
}

Result<std::string> InvokeHandler::run(const CommandSpec& spec, const Args& args) const {
  // The index is recovered by pointer difference, so spec must be a reference into command_table()
  // as find_command returns it, not a copy of a row.
  const CommandBody& body = bodies_[static_cast<std::size_t>(&spec - command_table().data())];
  // Main and task rows run on the current thread, which for a task row is already the spawned
  // task's thread.
  if (spec.runs != Runs::blocking) return run_body(body, args);
  if (!blocking_) {
    return fail("the command could not be started: the runtime has shut down",
                ErrorCode::unavailable);
  }
  // A body that throws there is answered with the runtime's description of the failed task.
  return blocking_([&body, &args] { return body(args); });
}

void InvokeHandler::invoke(platform::Invocation invocation, platform::Reply reply) const {
  // Checks run in a fixed order: permission, then table lookup, then the site check for connection
  // rows. Each refusal replies at once on this thread and returns, so reply is still called
  // exactly once.
  if (auto allowed = check_permission(invocation.command, invocation.label, invocation.origin);
      !allowed) {
    reply(std::unexpected(allowed.error()));
    return;
  }
  const CommandSpec* found = find_command(invocation.command);
  // A platform row whose body no owner bound has an empty function and is answered as not found,
  // the same as an unknown name.
  if (!found || !bodies_[static_cast<std::size_t>(found - command_table().data())]) {
    reply(fail("Command " + invocation.command + " not found", ErrorCode::not_found));
    return;
  }
  const CommandSpec& spec = *found;
  Caller caller{invocation.label, invocation.origin};
  if (spec.callers.connection_site) {
    // Judged when the call arrives; the body then acts for this environment even if the
    // connection changes meanwhile. Without a connection to ask, no frame is of its site (`local`
    // has none).
    caller.environment = connection_ ? connection_() : Environment::local;
    if (auto same =
            check_connection_site(invocation.command, invocation.origin, caller.environment);
        !same) {
      reply(std::unexpected(same.error()));
      return;
    }
  }

  // spec refers to a row of the static table and this to a handler that lives until exit, so the
  // copy of answer inside the task keeps valid captures.
  auto answer = [this, &spec](const platform::Invocation& call, Caller who) {
    // Over-long arguments were never read; a command that takes none ignores them.
    if (call.arguments_too_long && !spec.args.empty()) {
      return Result<std::string>(
          fail(invalid_args(spec.args.front().key, spec.name,
                            "the arguments are longer than the limit of " +
                                std::to_string(platform::kMaxCommandArguments) + " bytes"),
               ErrorCode::invalid_input));
    }
    auto args = extract_args(spec, call.payload, call.bytes_payload);
    if (!args) return Result<std::string>(std::unexpected(args.error()));
    // The caller is attached only after extraction, so nothing in the payload can set it.
    args->caller_ = std::move(who);
    return run(spec, *args);
  };
  if (spec.runs == Runs::main) {
    // Main rows are answered before invoke returns.
    reply(answer(invocation, std::move(caller)));
    return;
  }

  // The task owns everything it needs: the handler outlives it (it lives until exit), the
  // invocation and reply are moved in.
  auto shared_reply = std::make_shared<platform::Reply>(std::move(reply));
  auto task = [answer, invocation = std::move(invocation), caller = std::move(caller),
               shared_reply]() mutable { (*shared_reply)(answer(invocation, std::move(caller))); };
  // With no spawn function, or when it returns false, the task never runs, so the reply is sent
  // here on the calling thread with ErrorCode::unavailable.
  if (!spawn_ || !spawn_(std::move(task))) {
    (*shared_reply)(fail("the command could not be started: the runtime has shut down",
                         ErrorCode::unavailable));
  }
}

void install_shell_commands(InvokeHandler& handler, Shell& shell,
                            std::function<void()> toggle_dev_window) {
  // Binding as Owner::shell means only shell rows can be filled here; the closures hold a
  // reference to shell, which must stay alive while the handler can still invoke them.
  const auto bind = handler.binder(Owner::shell);
  bind(Command::connect, [&shell](const Args& args) -> Result<std::string> {
    // The arguments were already checked against the row's environment and string types; success
    // answers JSON null.
    auto done = connect(shell, args.environment("environment"), args.string("localUrl"));
    if (!done) return std::unexpected(done.error());
    return std::string("null");
  });
  bind(Command::connection_status, [&shell](const Args&) -> Result<std::string> {
    auto status = connection_status(shell);
    if (!status) return std::unexpected(status.error());
    return connection_status_json(*status);
  });
  // Its row runs on the main thread, so this body is called inside invoke itself.
  bind(Command::settings, [&shell](const Args&) -> Result<std::string> { return settings(shell); });
  bind(Command::toggle_dev,
       [toggle = std::move(toggle_dev_window)](const Args&) -> Result<std::string> {
         // The toggle reports its own failures; the page always gets null.
         try {
           if (toggle) toggle();
         } catch (...) {
         }
         return std::string("null");
       });
}

}  // namespace bv::shell
