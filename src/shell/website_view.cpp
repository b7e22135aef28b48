/*
 * Handles one connection's website web view: it creates the view, makes the first navigation,
 * decides which navigations and new windows go ahead, and turns page events into connection
 * phases. Every handler checks the connection id under the shell's connection mutex, so events
 * from a replaced view change nothing. Sign-in requests are offered to the intercept hook before
 * any other rule applies. Allowed web navigations and started loads return the connection to
 * `loading`. A completed load moves it on to `ready`, or sets a problem phase.
 */
#include "shell/website_view.h"

#include "base/diag.h"
#include "shell/browser_login.h"
#include "shell/shell.h"

namespace bv::shell {
namespace {

// Under the connection lock: a `loading` or `ready` connection with this id goes (back) to
// `loading` and its load limit starts again; leaving `ready` is told at once.
void restart_loading(Shell& shell, std::uint64_t id) {
  {
    bv::MutexLock lock(shell.connection_mutex);
    auto& c = shell.current_connection();
    // Another id, no current connection, or a problem phase is left as it is.
    if (!c || c->id != id || is_problem_phase(c->phase)) return;
    c->load_started = shell.clock->now();
    // A connection that is already loading gets only a fresh start time, with no status
    // notification.
    if (c->phase == ConnectionPhase::loading) return;
    c->phase = ConnectionPhase::loading;
  }
  // The shown site starts a navigation of its own: the loading page covers it at once.
  shell.views.status_changed();
}

}  // namespace

bool intercept_sign_in(Shell& shell, const WebsiteHooks& hooks, std::uint64_t id,
                       Environment environment, const std::string& url, BrowserOpens* opens) {
  if (!hooks.intercept_login) return false;
  auto parsed = net::Url::parse(url);
  if (!parsed) return false;
  // The bound applies only when `opens` is given, and only to sign-in URLs. A refused request
  // still returns true, so it is dropped without reaching the hook.
  if (opens && is_sign_in_authorize_url(*parsed, environment) &&
      !opens->allow_sign_in(website_label(id), shell.clock->now())) {
    return true;
  }
  return hooks.intercept_login(shell, id, environment, *parsed);
}

Result<void> open_website_window(Shell& shell, std::uint64_t id, Environment environment,
                                 const std::string& site_url) {
  const std::string label = website_label(id);
  // Creation waits for the main thread without holding the connection lock.
  if (auto created = shell.views.create_website({label, id, environment, site_url}); !created) {
    return created;
  }
  // The creation ran without the connection lock. A `connect` that replaced this id meanwhile
  // may have tried to close the view before it existed; close it here instead.
  if (!is_current_connection(shell, id)) {
    (void)shell.views.close(label);
    return {};
  }
  return shell.views.post([&shell, id, site_url] { load_website(shell, id, site_url); });
}

void load_website(Shell& shell, std::uint64_t id, const std::string& site_url) {
  std::optional<std::string> mod_path;
  bool current = false;
  {
    // Both locks are held together, so only the current connection's first load takes the pending
    // mod path.
    bv::MutexLock path_lock(shell.mod_path_mutex);
    bv::MutexLock lock(shell.connection_mutex);
    auto& c = shell.current_connection();
    if (c && c->id == id) {
      current = true;
      c->website_opened = true;
      // The pending path is cleared as it is taken, so it is loaded at most once.
      mod_path = std::exchange(shell.pending_mod_path(), std::nullopt);
    }
  }
  const std::string label = website_label(id);
  // The view belongs to a replaced connection, so it is closed and never navigated.
  if (!current) {
    (void)shell.views.close(label);
    return;
  }
  std::string target = site_url;
  if (mod_path) {
    auto base = net::Url::parse(site_url);
    if (base) {
      // The mod path is resolved against the site URL as its base. If either URL fails to parse,
      // the site URL itself is loaded.
      if (auto joined = net::Url::parse(*mod_path, &*base)) target = joined->href();
    }
  }
  if (auto navigated = shell.views.navigate(label, target); !navigated) {
    set_connection_problem(shell, id, ConnectionPhase::unavailable,
                           "The website window could not be opened: " + navigated.error().text);
  }
}

NavigationVerdict website_navigation_verdict(const std::string& url) {
  if (url == "about:blank") return NavigationVerdict::allow_blank;
  auto parsed = net::Url::parse(url);
  if (!parsed) return NavigationVerdict::refuse;
  if (parsed->scheme() == "https") return NavigationVerdict::allow_web;
  if (parsed->scheme() == "http" && net::is_loopback(*parsed)) return NavigationVerdict::allow_web;
  return NavigationVerdict::refuse;
}

bool on_website_navigation(Shell& shell, const WebsiteHooks& hooks, std::uint64_t id,
                           Environment environment, const std::string& url) {
  // A navigation has no bound on sign-in requests, unlike a new window.
  if (intercept_sign_in(shell, hooks, id, environment, url, nullptr)) return false;
  switch (website_navigation_verdict(url)) {
    case NavigationVerdict::refuse:
      return false;
    case NavigationVerdict::allow_blank:
      return true;
    case NavigationVerdict::allow_web:
      restart_loading(shell, id);
      return true;
  }
  // This is reached only with a value outside the three enumerators.
  return false;
}

void on_website_new_window(Shell& shell, const WebsiteHooks& hooks, std::uint64_t id,
                           Environment environment, const std::string& url, BrowserOpens& opens,
                           std::uint64_t gesture) {
  if (intercept_sign_in(shell, hooks, id, environment, url, &opens)) return;
  auto parsed = net::Url::parse(url);
  // Only http and https links can go to the browser; other schemes are silently dropped.
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http")) return;
  if (!opens.allow_link(website_label(id), gesture, shell.clock->now())) return;
  if (!hooks.open_in_browser) return;
  if (auto opened = hooks.open_in_browser(parsed->href()); !opened) {
    bv::diag("Could not open link in the browser: {}", opened.error().text);
  }
}

void on_website_page_load_started(Shell& shell, std::uint64_t id, const std::string& url) {
  // Blank loads leave the phase alone.
  if (url == "about:blank") return;
  restart_loading(shell, id);
}

void on_navigation_completed(Shell& shell, std::uint64_t id, const NavigationResult& result) {
  if (result.cancelled) return;
  // A success with no HTTP response changes nothing.
  if (result.success && result.http_status == 0) return;
  // Any 5xx marks the connection unavailable, whatever `success` says. For example, 503 gives "The
  // website returned HTTP 503."
  if (result.http_status >= 500) {
    set_connection_problem(shell, id, ConnectionPhase::unavailable,
                           "The website returned HTTP " + std::to_string(result.http_status) + ".");
    return;
  }
  if (result.success) {
    {
      bv::MutexLock lock(shell.connection_mutex);
      auto& c = shell.current_connection();
      // Only the current connection in `loading` moves to `ready`. A 404 that is reported as a
      // success also counts.
      if (!c || c->id != id || c->phase != ConnectionPhase::loading) return;
      c->phase = ConnectionPhase::ready;
      c->last_probe = shell.clock->now();
      // The probe time and the recheck are set under the same lock as the phase.
      shell.arm_recheck();
    }
    // The site goes on screen as soon as its page has loaded, not at the main page's next poll.
    shell.views.status_changed();
    return;
  }
  // Every other failure that was not cancelled means the page was unreachable.
  set_connection_problem(shell, id, ConnectionPhase::unreachable,
                         "The page could not be loaded. Check your connection and try again.");
}

void on_website_process_ended(Shell& shell, std::uint64_t id, const std::string& reason) {
  bv::diag("The web process of {} ended: it {}.", website_label(id), reason);
  set_connection_problem(shell, id, ConnectionPhase::unavailable,
                         "The website stopped working: its web process " + reason + ".");
}

}  // namespace bv::shell
