#pragma once
// The website web view of one connection: its creation and first navigation, its navigation
// policy, and the events that move the connection's phase. Every handler carries the connection
// id it was created for and changes nothing once that id is no longer current.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "net/url.h"
#include "runtime/clock.h"
#include "shell/browser_opens.h"
#include "shell/environment.h"

namespace bv::shell {

class Shell;

// Creates the hidden web view "website-<id>" (waiting for the main thread, no lock held) and
// posts its first navigation. A view created for an id that a later `connect` replaced meanwhile
// is closed again at once, so no hidden copy of the website keeps the website's permissions.
[[nodiscard]] Result<void> open_website_window(Shell& shell, std::uint64_t id,
                                               Environment environment,
                                               const std::string& site_url);

// The first navigation, on the main thread: the site origin, or the pending mod page. Closes the
// view instead when its id is no longer current.
void load_website(Shell& shell, std::uint64_t id, const std::string& site_url);

enum class NavigationVerdict { refuse, allow_blank, allow_web };

// "about:blank" exactly; any https URL; http only on localhost, 127.0.0.0/8 or [::1]; nothing
// else (other about: pages, file:, data:, the program's own schemes).
[[nodiscard]] NavigationVerdict website_navigation_verdict(const std::string& url);

// What the platform does outside the connection state; set by the program before any web view
// exists. Missing hooks mean: nothing is intercepted, nothing is opened.
struct WebsiteHooks {
  // The browser sign-in hand-off: true when the URL is the website's sign-in request for that
  // environment (the navigation or new window is then refused).
  std::function<bool(Shell&, std::uint64_t id, Environment, const net::Url&)> intercept_login;
  // Opens a URL in the user's default browser.
  std::function<Result<void>(const std::string& url)> open_in_browser;
};

// The navigation handler: true allows the navigation. An allowed http(s) navigation puts a
// `loading` or `ready` connection back to `loading` and restarts its load limit.
[[nodiscard]] bool on_website_navigation(Shell& shell, const WebsiteHooks& hooks, std::uint64_t id,
                                         Environment environment, const std::string& url);

// The sign-in hand-off's part in the navigation and new-window handlers, which call it first:
// true when `url` is the website's sign-in request (the caller then refuses the navigation or
// window and does nothing else). The request goes to the hand-off as far as `opens` allows its
// sign-in requests (no bound when null); the rest are dropped.
[[nodiscard]] bool intercept_sign_in(Shell& shell, const WebsiteHooks& hooks, std::uint64_t id,
                                     Environment environment, const std::string& url,
                                     BrowserOpens* opens);

// The new-window handler: never opens a window; the sign-in request goes to the hand-off, with
// or without a gesture behind it; other http(s) links go to the default browser, as far as
// `opens` allows. `gesture` identifies the user's input that the request came from (0: none).
void on_website_new_window(Shell& shell, const WebsiteHooks& hooks, std::uint64_t id,
                           Environment environment, const std::string& url, BrowserOpens& opens,
                           std::uint64_t gesture);

// A main-frame page load started (finished loads change nothing).
void on_website_page_load_started(Shell& shell, std::uint64_t id, const std::string& url);

// A main-frame navigation completed. `http_status` is 0 when no response arrived.
struct NavigationResult {
  bool cancelled = false;
  bool success = false;
  int http_status = 0;
  // As the web view reports them: the address shown once the navigation ended, and the address
  // that failed (empty unless the navigation failed or was refused).
  std::string uri;
  std::string failing_uri;
  // The engine would not load the address the navigation was sent to (a redirect to ftp:).
  bool address_refused = false;
};
void on_navigation_completed(Shell& shell, std::uint64_t id, const NavigationResult& result);

// The web process of the website web view ended (`reason` as the engine gives it): one line on
// standard error, and the connection with this id becomes `unavailable`, so the local page shows
// the problem with its "Try again", which connects afresh.
void on_website_process_ended(Shell& shell, std::uint64_t id, const std::string& reason);

}  // namespace bv::shell
