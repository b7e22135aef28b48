#include "shell/shell.h"

#include <limits>
#include <utility>

#include "base/diag.h"
#include "shell/json_text.h"
#include "shell/website_view.h"

namespace bv::shell {
std::string_view phase_word(ConnectionPhase phase) {
  switch (phase) {
    case ConnectionPhase::loading:
      return "loading";
    case ConnectionPhase::ready:
      return "ready";
    case ConnectionPhase::unreachable:
      return "unreachable";
    case ConnectionPhase::unavailable:
      return "unavailable";
    case ConnectionPhase::timeout:
      return "timeout";
  }
  return "unavailable";
}

std::string connection_status_json(const std::optional<ConnectionStatus>& status) {
  if (!status) return "null";
  std::string out = "{\"phase\":";
  append_json_string(out, phase_word(status->phase));
  out += ",\"environment\":";
  append_json_string(out, environment_word(status->environment));
  out += ",\"url\":";
  append_json_string(out, status->url);
  out += ",\"message\":";
  if (status->message) {
    append_json_string(out, *status->message);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

Result<ConnectionChecker> make_connection_checker() {
  try {
    return ConnectionChecker{std::make_shared<const net::HttpClient>(), std::chrono::seconds(8),
                             10};
  } catch (const std::exception& e) {
    return fail(e.what(), ErrorCode::other);
  }
}

Shell::Shell(DesktopConfig config_in, ConnectionChecker checker_in,
             std::shared_ptr<runtime::Clock> clock_in, WebViews& views_in)
    : config(std::move(config_in)),
      checker(std::move(checker_in)),
      clock(std::move(clock_in)),
      views(views_in) {}

void Shell::arm_recheck() {
  const auto& c = current_connection_;
  if (recheck_executor_ == nullptr || !c || c->phase != ConnectionPhase::ready) return;
  const runtime::TimePoint due = c->last_probe + kReprobeInterval;
  if (recheck_at_ == due && recheck_timer_.active()) return;
  recheck_at_ = due;
  recheck_timer_ = runtime::run_after(*recheck_executor_, clock, due - clock->now(), [this] {
    // The call arms the timer again for the probe after this one.
    if (auto status = connection_status(*this); !status) {
      bv::diag("Could not check the website again: {}", status.error().text);
    }
  });
}

std::optional<ProbeProblem> probe_website(const ConnectionChecker& checker,
                                          const std::string& site_url) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = site_url;
  request.headers.add("Cache-Control", "no-cache");
  request.timeout = checker.timeout;
  request.connect_timeout = checker.timeout;
  request.max_redirects = checker.max_redirects;
  // Only the status matters: the body is dropped as it arrives and never kept, and its size is
  // no reason to call a site unreachable. (The client has no way to stop after the head and
  // still report the status, so the body is drained within the time limit.)
  request.body_sink = [](std::string_view) { return true; };
  request.max_body_bytes = std::numeric_limits<std::size_t>::max();
  auto response = checker.client->send(request);
  if (!response) {
    if (response.error().code == ErrorCode::timed_out) {
      return ProbeProblem{ConnectionPhase::timeout, "The website did not respond in time."};
    }
    return ProbeProblem{ConnectionPhase::unreachable, "The selected address could not be reached."};
  }
  if (response->status >= 200 && response->status <= 299) return std::nullopt;
  return ProbeProblem{ConnectionPhase::unavailable,
                      "The website returned HTTP " + std::to_string(response->status) + "."};
}

void probe_ahead(Shell& shell, runtime::Executor& executor) {
  auto site = resolve_site_url(shell.config.environment, shell.config.local_url);
  if (!site) return;
  EarlyProbe early{site->href(), shell.clock->now(), {}};
  early.outcome = executor.spawn(
      [checker = shell.checker, url = early.url] { return probe_website(checker, url); });
  bv::MutexLock lock(shell.connection_mutex);
  shell.early_probe() = std::move(early);
}

namespace {

// The outcome of the probe of `url` for a connect: the early probe's when it stands for it
// (waiting for it if it still runs), else a probe of its own.
std::optional<ProbeProblem> probe_for_connect(const ConnectionChecker& checker,
                                              const std::string& url,
                                              const std::optional<EarlyProbe>& early) {
  if (early) {
    // One that ended without an answer leaves the connect to ask itself.
    if (auto outcome = early->outcome.wait()) return std::move(*outcome);
  }
  return probe_website(checker, url);
}

}  // namespace

bool is_current_connection(Shell& shell, std::uint64_t id) {
  bv::MutexLock lock(shell.connection_mutex);
  return shell.current_connection() && shell.current_connection()->id == id;
}

void set_connection_problem(Shell& shell, std::uint64_t id, ConnectionPhase phase,
                            std::string text) {
  {
    bv::MutexLock lock(shell.connection_mutex);
    if (!shell.current_connection() || shell.current_connection()->id != id) return;
    shell.current_connection()->phase = phase;
    shell.current_connection()->message = std::move(text);
  }
  shell.views.status_changed();
}

Result<void> connect(Shell& shell, Environment environment, std::string_view local_url) {
  auto site = resolve_site_url(environment, local_url);
  if (!site) return std::unexpected(site.error());
  const std::string url = site->href();

  std::optional<std::uint64_t> old_id;
  std::uint64_t id = 1;
  std::optional<EarlyProbe> early;
  {
    bv::MutexLock lock(shell.connection_mutex);
    const auto now = shell.clock->now();
    // The early probe stands for this connect's when it asked for the same address at most
    // kEarlyProbeUse ago; either way it is gone.
    early = std::exchange(shell.early_probe(), std::nullopt);
    if (early && (early->url != url || now - early->started > kEarlyProbeUse)) early.reset();
    if (shell.current_connection()) {
      old_id = shell.current_connection()->id;
      id = *old_id + 1;
    }
    Connection next;
    next.url = url;
    next.environment = environment;
    next.phase = ConnectionPhase::loading;
    next.load_started = now;
    next.last_probe = now;
    next.id = id;
    shell.current_connection() = std::move(next);
  }
  // Either page may have asked for it: the other learns of the new connection at once.
  shell.views.status_changed();

  if (old_id) {
    if (auto closed = shell.views.close(website_label(*old_id)); !closed) {
      set_connection_problem(shell, id, ConnectionPhase::unavailable,
                             "Could not change the connection: " + closed.error().text);
      return {};
    }
  }

  if (auto problem = probe_for_connect(shell.checker, url, early)) {
    set_connection_problem(shell, id, problem->phase, std::move(problem->text));
    return {};
  }

  if (is_current_connection(shell, id)) {
    if (auto opened = open_website_window(shell, id, environment, url); !opened) {
      set_connection_problem(shell, id, ConnectionPhase::unavailable,
                             "The website window could not be opened: " + opened.error().text);
    }
  }
  return {};
}

Result<std::optional<ConnectionStatus>> connection_status(Shell& shell) {
  std::optional<std::pair<std::uint64_t, std::string>> reprobe;
  {
    bv::MutexLock lock(shell.connection_mutex);
    if (auto& c = shell.current_connection()) {
      const auto now = shell.clock->now();
      if (c->phase == ConnectionPhase::loading && now - c->load_started >= kLoadLimit) {
        c->phase = ConnectionPhase::timeout;
        c->message = "The page did not finish loading within 30 seconds.";
      }
      if (c->phase == ConnectionPhase::ready && now - c->last_probe >= kReprobeInterval) {
        c->last_probe = now;
        reprobe.emplace(c->id, c->url);
      }
    }
  }

  if (reprobe) {
    if (auto problem = probe_website(shell.checker, reprobe->second)) {
      set_connection_problem(shell, reprobe->first, problem->phase, std::move(problem->text));
    }
  }

  bv::MutexLock lock(shell.connection_mutex);
  const auto& c = shell.current_connection();
  if (!c) return std::optional<ConnectionStatus>{};
  shell.arm_recheck();
  // Posting only: nothing here waits for the main thread, so holding the lock is fine.
  if (auto shown =
          shell.views.set_visible(website_label(c->id), c->phase == ConnectionPhase::ready);
      !shown) {
    return std::unexpected(shown.error());
  }
  return std::optional<ConnectionStatus>{
      ConnectionStatus{c->phase, c->environment, c->url, c->message}};
}

Environment current_environment(Shell& shell) {
  bv::MutexLock lock(shell.connection_mutex);
  if (shell.current_connection()) return shell.current_connection()->environment;
  return shell.config.environment;
}

std::string settings(const Shell& shell) { return launch_settings_json(shell.config); }

}  // namespace bv::shell
