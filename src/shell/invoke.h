#pragma once
// The invoke handler: every call of page script through the bridge passes the permission check
// first, then is dispatched by command name, its arguments extracted in table order, and its body
// run on the main thread (sync commands, answered before `invoke` returns) or as a task of the
// runtime (the others, answered when the task ends).
//
// The bodies of the account, library and update commands belong to their subsystems and are
// plugged in with `set_body`; until then those commands are routed and permitted but answer
// with kNotAvailableYet. The platform's own window and autostart commands are plugged in the
// same way by the web-view shell.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/web_shell.h"
#include "shell/environment.h"

namespace bv::shell {

class Shell;

inline constexpr std::string_view kNotAvailableYet = "not available yet";
// Argument objects larger than this are refused before they are read.
inline constexpr std::size_t kMaxArgumentBytes = 1024 * 1024;

enum class Runs { main, task };
enum class ArgType { environment, string, optional_string, boolean, simulator };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  Runs runs;
  std::vector<ArgSpec> args;
};

// The program's 17 commands, in table order.
[[nodiscard]] const std::vector<CommandSpec>& command_table();
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

// The decoded arguments of one call. Accessors are only valid for the keys of the command's row
// (the handler has extracted and checked them before any body runs).
class Args {
 public:
  [[nodiscard]] const std::string& string(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> optional_string(std::string_view key) const;
  [[nodiscard]] bool boolean(std::string_view key) const;
  [[nodiscard]] Environment environment(std::string_view key) const;
  // "BV" or "BV_EVO".
  [[nodiscard]] const std::string& simulator(std::string_view key) const { return string(key); }

 private:
  friend Result<Args> extract_args(const CommandSpec&, const std::string&, bool);
  struct Slot {
    std::optional<std::string> text;
    bool flag = false;
    Environment environment = Environment::production;
  };
  const Slot& slot(std::string_view key) const;
  std::map<std::string, Slot, std::less<>> slots_;
};

// Extracts the arguments of `spec` from the call's payload (a JSON object, or raw bytes). The
// first failure gives "invalid args `<key>` for command `<name>`: " and its detail.
[[nodiscard]] Result<Args> extract_args(const CommandSpec& spec, const std::string& payload,
                                        bool bytes_payload);

// The text for a body whose managed state is not registered yet.
[[nodiscard]] std::string state_not_registered_text(std::string_view state,
                                                    std::string_view command);

// A body: its JSON result text ("null" for none), or its rejection text.
using CommandBody = std::function<Result<std::string>(const Args&)>;
// Runs a closure as a task of the runtime; false when the runtime no longer takes tasks.
using Spawn = std::function<bool(std::function<void()>)>;

class InvokeHandler {
 public:
  // Every one of the 17 commands starts routed, with kNotAvailableYet as its body.
  explicit InvokeHandler(Spawn spawn);

  // Plugs in a body; call before the first invocation (bodies are read without a lock).
  // For one of the 17 commands, its row decides where it runs and which arguments it gets;
  // any other name is a platform command with no arguments, run as `runs` says.
  void set_body(std::string_view command, CommandBody body, Runs runs = Runs::main);

  // One call from the bridge. `reply` is called exactly once, on this thread for main-thread
  // commands and refusals, on a task thread for the others.
  void invoke(platform::Invocation invocation, platform::Reply reply) const;

 private:
  struct Entry {
    Runs runs;
    const CommandSpec* spec;  // null for platform commands
    CommandBody body;
  };
  Spawn spawn_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Plugs the shell's own bodies in: `connect`, `connection_status`, `settings`, and `toggle_dev`
// (which awaits `toggle_dev_window` and resolves null whatever became of it).
void install_shell_commands(InvokeHandler& handler, Shell& shell,
                            std::function<void()> toggle_dev_window);

}  // namespace bv::shell
