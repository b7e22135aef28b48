#pragma once
// The shell's own state: the launch configuration, the website checker, and the current website
// connection with its phase. Every change to a connection after its creation checks that the
// connection still carries the caller's id, so work of a replaced connection changes nothing.
//
// Locks: `mod_path_mutex` before `connection_mutex` when both are held (checked by the
// annotations). No lock is held across a network request or while waiting for the main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "net/http.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "shell/browser_login.h"
#include "shell/environment.h"
#include "shell/web_views.h"

namespace bv::shell {

enum class ConnectionPhase { loading, ready, unreachable, unavailable, timeout };

[[nodiscard]] std::string_view phase_word(ConnectionPhase phase);
[[nodiscard]] inline bool is_problem_phase(ConnectionPhase phase) {
  return phase != ConnectionPhase::loading && phase != ConnectionPhase::ready;
}

struct Connection {
  std::string url;  // the site origin, path "/"
  std::optional<std::string> message;
  Environment environment = Environment::production;
  ConnectionPhase phase = ConnectionPhase::loading;
  std::optional<PendingBrowserLogin> pending_login;
  runtime::TimePoint load_started{};
  runtime::TimePoint last_probe{};
  std::uint64_t id = 0;
  bool website_opened = false;
};

// The result of `connection_status` when a connection exists.
struct ConnectionStatus {
  ConnectionPhase phase = ConnectionPhase::loading;
  Environment environment = Environment::production;
  std::string url;
  std::optional<std::string> message;
};

// {"phase","environment","url","message"}, or "null" for no connection.
[[nodiscard]] std::string connection_status_json(const std::optional<ConnectionStatus>& status);

// The HTTP client that checks whether the website answers, with its limits.
struct ConnectionChecker {
  std::shared_ptr<const net::HttpClient> client;
  std::chrono::milliseconds timeout{8000};
  int max_redirects = 10;
};

// Builds the program's checker (8 s per request, at most 10 redirects).
[[nodiscard]] Result<ConnectionChecker> make_connection_checker();

inline constexpr std::chrono::seconds kLoadLimit{30};
inline constexpr std::chrono::seconds kReprobeInterval{30};
// How long after it began the early probe (see probe_ahead) stands for the first connect's.
inline constexpr std::chrono::seconds kEarlyProbeUse{10};

// A failed probe: the problem phase and its text.
struct ProbeProblem {
  ConnectionPhase phase;
  std::string text;
};

// The probe of the launch settings' website, begun before the page asks to connect (see
// probe_ahead).
struct EarlyProbe {
  std::string url;
  runtime::TimePoint started{};
  runtime::TaskHandle<std::optional<ProbeProblem>> outcome;
};

class Shell {
 public:
  Shell(DesktopConfig config, ConnectionChecker checker, std::shared_ptr<runtime::Clock> clock,
        WebViews& views);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const DesktopConfig config;
  const ConnectionChecker checker;
  const std::shared_ptr<runtime::Clock> clock;
  WebViews& views;

  bv::Mutex mod_path_mutex ACQUIRED_BEFORE(connection_mutex);
  bv::Mutex connection_mutex;

  // The guarded state, reachable only while its mutex is held (checked by the analysis).
  // The mod page a link asked for before the website could show it.
  std::optional<std::string>& pending_mod_path() REQUIRES(mod_path_mutex) {
    return pending_mod_path_;
  }
  std::optional<Connection>& current_connection() REQUIRES(connection_mutex) {
    return current_connection_;
  }
  // Taken by the first connect, whatever its address.
  std::optional<EarlyProbe>& early_probe() REQUIRES(connection_mutex) { return early_probe_; }

  // From now on a `ready` website is checked again on the program's own clock: a timer waiting
  // on `executor` makes the `connection_status` call that is due 30 s after the last probe, so no
  // page has to poll for it. Called once, before the first command.
  void recheck_on(runtime::Executor& executor) { recheck_executor_ = &executor; }
  // Arms that timer for the connection's next probe when it is `ready` (a no-op otherwise, or
  // when it is armed for that moment already).
  void arm_recheck() REQUIRES(connection_mutex);

 private:
  std::optional<std::string> pending_mod_path_ GUARDED_BY(mod_path_mutex);
  std::optional<Connection> current_connection_ GUARDED_BY(connection_mutex);
  std::optional<EarlyProbe> early_probe_ GUARDED_BY(connection_mutex);
  runtime::Executor* recheck_executor_ = nullptr;
  runtime::TimePoint recheck_at_ GUARDED_BY(connection_mutex){};
  // Last: destroyed first, so a check that has not started never starts. One already running
  // finishes on its worker: the program ends with quick_exit and never destroys its Shell while
  // a check runs, and a test lets the check end first.
  runtime::Timer recheck_timer_ GUARDED_BY(connection_mutex);
};

// One GET of the site origin ("Cache-Control: no-cache"); success for 2xx.
[[nodiscard]] std::optional<ProbeProblem> probe_website(const ConnectionChecker& checker,
                                                        const std::string& site_url);

[[nodiscard]] bool is_current_connection(Shell& shell, std::uint64_t id);
// Sets the phase and message when `id` is current; otherwise drops the text.
void set_connection_problem(Shell& shell, std::uint64_t id, ConnectionPhase phase,
                            std::string text);

// Begins, on `executor`, the probe of the website that the launch settings name, before the page
// asks to connect: the first `connect` to that address within kEarlyProbeUse takes its outcome
// (waiting for it if it still runs) instead of asking the site once more. Called once, when the
// main page first calls in; a settings address that does not resolve starts nothing.
void probe_ahead(Shell& shell, runtime::Executor& executor);

// The `connect` command body: blocking, run as a task. Rejects only with the text of
// resolve_site_url; every later failure is recorded in the new connection.
[[nodiscard]] Result<void> connect(Shell& shell, Environment environment,
                                   std::string_view local_url);

// The `connection_status` command body: blocking, run as a task. None before the first connect.
[[nodiscard]] Result<std::optional<ConnectionStatus>> connection_status(Shell& shell);

// The environment in use: the current connection's, else the launch configuration's. Reads the
// connection under its lock and nothing else.
[[nodiscard]] Environment current_environment(Shell& shell);

// The `settings` command body.
[[nodiscard]] std::string settings(const Shell& shell);

}  // namespace bv::shell
