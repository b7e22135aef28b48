#include "shell/invoke.h"

#include <exception>
#include <stdexcept>

#include "json/json.h"
#include "shell/permissions.h"
#include "shell/shell.h"

namespace bv::shell {
namespace {

enum class SimulatorWord { bv, bv_evo };

}  // namespace
}  // namespace bv::shell

template <>
struct bv::json::Enum<bv::shell::SimulatorWord> {
  static constexpr std::array<std::string_view, 2> words = {"BV", "BV_EVO"};
};

namespace bv::shell {
namespace {

std::vector<CommandSpec> build_table() {
  const Callers shell{.shell = true};
  const Callers site{.website = true, .connection_site = true};
  const Callers website{.website = true};
  const Callers any_window{.shell = true, .website = true, .preview = true};
  const Callers website_window{.website = true, .preview = true};
  const ArgSpec simulator{"simulator", ArgType::simulator};
  const ArgSpec mod_id{"modId", ArgType::string};
  return {
      {"connect",
       shell,
       Runs::task,
       Owner::shell,
       {{"environment", ArgType::environment}, {"localUrl", ArgType::string}}},
      {"connection_status", shell, Runs::task, Owner::shell, {}},
      {"settings", shell, Runs::main, Owner::shell, {}},
      {"toggle_dev", shell, Runs::task, Owner::shell, {}},
      {"desktop_sign_in", site, Runs::task, Owner::account, {}},
      {"desktop_sign_out", site, Runs::task, Owner::account, {}},
      {"desktop_account", site, Runs::task, Owner::account, {}},
      {"sync_library", site, Runs::blocking, Owner::library, {}},
      {"sync_select_root", site, Runs::blocking, Owner::library, {simulator}},
      // A task: it asks the mod API first; the install job itself then runs on the blocking pool.
      {"sync_install",
       site,
       Runs::task,
       Owner::library,
       {simulator,
        mod_id,
        {"releaseId", ArgType::string},
        {"fileId", ArgType::optional_string},
        {"resume", ArgType::boolean}}},
      {"sync_uninstall", site, Runs::blocking, Owner::library, {simulator, mod_id}},
      {"sync_cancel",
       site,
       Runs::blocking,
       Owner::library,
       {simulator, mod_id, {"discard", ArgType::boolean}}},
      {"updater_status", site, Runs::main, Owner::updates, {}},
      {"updater_run_now", site, Runs::main, Owner::updates, {}},
      {"updater_set_enabled", site, Runs::main, Owner::updates, {{"enabled", ArgType::boolean}}},
      {"app_update_status", site, Runs::main, Owner::updates, {}},
      {"app_update_install", site, Runs::main, Owner::updates, {}},
      // The autostart entry is a file of the user's: written from a task, not the main thread.
      {"autostart:enable", website, Runs::task, Owner::platform, {}},
      {"autostart:disable", website, Runs::task, Owner::platform, {}},
      {"autostart:is_enabled", website, Runs::task, Owner::platform, {}},
      {"window:close", any_window, Runs::main, Owner::platform, {}},
      {"window:hide", website_window, Runs::main, Owner::platform, {}},
      {"window:minimize", any_window, Runs::main, Owner::platform, {}},
      {"window:start_dragging", any_window, Runs::main, Owner::platform, {}},
      {"window:toggle_maximize", any_window, Runs::main, Owner::platform, {}},
      {"window:internal_toggle_maximize", any_window, Runs::main, Owner::platform, {}},
      {"window:is_maximized", website_window, Runs::main, Owner::platform, {}},
  };
}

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
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

const Args::Slot& Args::slot(std::string_view key) const {
  static const Slot empty;
  auto it = slots_.find(key);
  return it == slots_.end() ? empty : it->second;
}

const std::string& Args::string(std::string_view key) const {
  static const std::string none;
  const auto& s = slot(key);
  return s.text ? *s.text : none;
}

std::optional<std::string> Args::optional_string(std::string_view key) const {
  return slot(key).text;
}

bool Args::boolean(std::string_view key) const { return slot(key).flag; }

Environment Args::environment(std::string_view key) const { return slot(key).environment; }

Result<Args> extract_args(const CommandSpec& spec, const std::string& payload, bool bytes_payload) {
  Args args;
  if (spec.args.empty()) return args;
  const std::string name(spec.name);
  if (bytes_payload) {
    const auto key = spec.args.front().key;
    return fail(invalid_args(key, name,
                             "command " + name + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"),
                ErrorCode::invalid_input);
  }
  auto document = json::parse(payload, {kMaxArgumentBytes});
  if (!document) {
    return fail(invalid_args(spec.args.front().key, name, document.error().text),
                ErrorCode::invalid_input);
  }

  for (const auto& arg : spec.args) {
    const std::string key(arg.key);
    const json::Value* value = document->is_object() ? document->find(arg.key) : nullptr;
    Args::Slot slot;
    if (value == nullptr) {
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
        auto s = json::from_value<SimulatorWord>(*value);
        if (!s) return fail(invalid_args(key, name, s.error().text), ErrorCode::invalid_input);
        slot.text = *s == SimulatorWord::bv ? "BV" : "BV_EVO";
        break;
      }
    }
    args.slots_[key] = std::move(slot);
  }
  return args;
}

std::string state_not_registered_text(std::string_view state, std::string_view command) {
  return "state `" + std::string(state) + "` is not registered for command `" +
         std::string(command) + "`";
}

InvokeHandler::InvokeHandler(Spawn spawn, RunBlocking blocking, ConnectionEnvironment connection)
    : spawn_(std::move(spawn)),
      blocking_(std::move(blocking)),
      connection_(std::move(connection)),
      bodies_(command_table().size()) {
  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    if (!is_program_command(command_table()[i])) continue;
    bodies_[i] = [](const Args&) -> Result<std::string> {
      return fail(std::string(kNotAvailableYet), ErrorCode::unavailable);
    };
  }
}

void InvokeHandler::set_body(std::string_view command, CommandBody body) {
  const CommandSpec* spec = find_command(command);
  if (!spec) throw std::logic_error("no command is named " + std::string(command));
  bodies_[static_cast<std::size_t>(spec - command_table().data())] = std::move(body);
}

Result<std::string> InvokeHandler::run(const CommandSpec& spec, const Args& args) const {
  const CommandBody& body = bodies_[static_cast<std::size_t>(&spec - command_table().data())];
  if (spec.runs != Runs::blocking) return run_body(body, args);
  if (!blocking_) {
    return fail("the command could not be started: the runtime has shut down",
                ErrorCode::unavailable);
  }
  // A body that throws there is answered with the runtime's description of the failed task.
  return blocking_([&body, &args] { return body(args); });
}

void InvokeHandler::invoke(platform::Invocation invocation, platform::Reply reply) const {
  if (auto allowed = check_permission(invocation.command, invocation.label, invocation.origin);
      !allowed) {
    reply(std::unexpected(allowed.error()));
    return;
  }
  const CommandSpec* found = find_command(invocation.command);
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

  auto answer = [this, &spec](const platform::Invocation& call, Caller who) {
    auto args = extract_args(spec, call.payload, call.bytes_payload);
    if (!args) return Result<std::string>(std::unexpected(args.error()));
    args->caller_ = std::move(who);
    return run(spec, *args);
  };
  if (spec.runs == Runs::main) {
    reply(answer(invocation, std::move(caller)));
    return;
  }

  // The task owns everything it needs: the handler outlives it (it lives until exit), the
  // invocation and reply are moved in.
  auto shared_reply = std::make_shared<platform::Reply>(std::move(reply));
  auto task = [answer, invocation = std::move(invocation), caller = std::move(caller),
               shared_reply]() mutable { (*shared_reply)(answer(invocation, std::move(caller))); };
  if (!spawn_ || !spawn_(std::move(task))) {
    (*shared_reply)(fail("the command could not be started: the runtime has shut down",
                         ErrorCode::unavailable));
  }
}

void install_shell_commands(InvokeHandler& handler, Shell& shell,
                            std::function<void()> toggle_dev_window) {
  handler.set_body("connect", [&shell](const Args& args) -> Result<std::string> {
    auto done = connect(shell, args.environment("environment"), args.string("localUrl"));
    if (!done) return std::unexpected(done.error());
    return std::string("null");
  });
  handler.set_body("connection_status", [&shell](const Args&) -> Result<std::string> {
    auto status = connection_status(shell);
    if (!status) return std::unexpected(status.error());
    return connection_status_json(*status);
  });
  handler.set_body("settings",
                   [&shell](const Args&) -> Result<std::string> { return settings(shell); });
  handler.set_body("toggle_dev",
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
