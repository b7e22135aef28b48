#include "shell/invoke.h"

#include <exception>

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
  const ArgSpec simulator{"simulator", ArgType::simulator};
  const ArgSpec mod_id{"modId", ArgType::string};
  return {
      {"connect",
       Runs::task,
       {{"environment", ArgType::environment}, {"localUrl", ArgType::string}}},
      {"connection_status", Runs::task, {}},
      {"settings", Runs::main, {}},
      {"toggle_dev", Runs::task, {}},
      {"desktop_sign_in", Runs::task, {}},
      {"desktop_sign_out", Runs::task, {}},
      {"desktop_account", Runs::task, {}},
      {"sync_library", Runs::task, {}},
      {"sync_select_root", Runs::task, {simulator}},
      {"sync_install",
       Runs::task,
       {simulator,
        mod_id,
        {"releaseId", ArgType::string},
        {"fileId", ArgType::optional_string},
        {"resume", ArgType::boolean}}},
      {"sync_uninstall", Runs::task, {simulator, mod_id}},
      {"sync_cancel", Runs::task, {simulator, mod_id, {"discard", ArgType::boolean}}},
      {"updater_status", Runs::main, {}},
      {"updater_run_now", Runs::main, {}},
      {"updater_set_enabled", Runs::main, {{"enabled", ArgType::boolean}}},
      {"app_update_status", Runs::main, {}},
      {"app_update_install", Runs::main, {}},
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
    return fail(std::string("the command failed: ") + e.what());
  } catch (...) {
    return fail("the command failed");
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

InvokeHandler::InvokeHandler(Spawn spawn) : spawn_(std::move(spawn)) {
  for (const auto& spec : command_table()) {
    entries_[std::string(spec.name)] = {spec.runs, &spec, [](const Args&) -> Result<std::string> {
                                          return fail(std::string(kNotAvailableYet),
                                                      ErrorCode::unavailable);
                                        }};
  }
}

void InvokeHandler::set_body(std::string_view command, CommandBody body, Runs runs) {
  if (const CommandSpec* spec = find_command(command)) {
    entries_[std::string(command)] = {spec->runs, spec, std::move(body)};
  } else {
    entries_[std::string(command)] = {runs, nullptr, std::move(body)};
  }
}

void InvokeHandler::invoke(platform::Invocation invocation, platform::Reply reply) const {
  if (auto allowed = check_permission(invocation.command, invocation.label, invocation.origin);
      !allowed) {
    reply(std::unexpected(allowed.error()));
    return;
  }
  auto it = entries_.find(invocation.command);
  if (it == entries_.end()) {
    reply(fail("Command " + invocation.command + " not found", ErrorCode::not_found));
    return;
  }
  const Entry& entry = it->second;
  static const CommandSpec kNoArgs{"", Runs::main, {}};
  const CommandSpec& spec = entry.spec ? *entry.spec : kNoArgs;

  if (entry.runs == Runs::main) {
    auto args = extract_args(spec, invocation.payload, invocation.bytes_payload);
    if (!args) {
      reply(std::unexpected(args.error()));
      return;
    }
    reply(run_body(entry.body, *args));
    return;
  }

  // The task owns everything it needs: the handler outlives it (it lives until exit), the
  // invocation and reply are moved in.
  auto shared_reply = std::make_shared<platform::Reply>(std::move(reply));
  auto task = [&entry, &spec, invocation = std::move(invocation), shared_reply]() {
    auto args = extract_args(spec, invocation.payload, invocation.bytes_payload);
    if (!args) {
      (*shared_reply)(std::unexpected(args.error()));
      return;
    }
    (*shared_reply)(run_body(entry.body, *args));
  };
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
