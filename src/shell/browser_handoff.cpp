/*
 * Moves the website's sign-in out to the browser and back. intercept_browser_login recognizes the
 * authorize request and, under connection_mutex, records a pending login on the current
 * connection. return_from_browser_login checks the browser's answer against that pending login and
 * clears it. Then, outside the lock, it navigates the website view and raises the main window. A
 * failure at either end marks the connection unavailable with a message.
 */
#include "shell/browser_handoff.h"

#include <optional>
#include <utility>

#include "base/diag.h"
#include "shell/browser_login.h"
#include "shell/shell.h"

namespace bv::shell {

namespace {

// Hands the sign-in to the browser; true when that changed the connection's phase.
bool hand_off_login(Shell& shell, std::uint64_t id, Environment environment, const net::Url& url,
                    const OpenInBrowser& open_in_browser) {
  bv::MutexLock lock(shell.connection_mutex);
  auto& c = shell.current_connection();
  // A request from an older connection's view leaves the current connection untouched, yet
  // intercept_browser_login still reports it as taken, so the caller refuses it.
  if (!c || c->id != id) return false;
  const auto now = shell.clock->now();
  std::optional<std::string> problem;
  auto site = net::Url::parse(c->url);
  auto rewritten = site ? rewrite_login_request(url, *site, environment, now)
                        : Result<RewrittenLogin>(fail(std::string(kInvalidLoginRequestText),
                                                      ErrorCode::invalid_input));
  if (!rewritten) {
    problem = rewritten.error().text;
  } else if (!open_in_browser || !open_in_browser(rewritten->request.href())) {
    // The opener's own text may quote the URL, which carries the state: it is dropped.
    problem = std::string(kBrowserOpenFailedText);
  }
  if (problem) {
    c->pending_login.reset();
    c->phase = ConnectionPhase::unavailable;
    c->message = std::move(problem);
    return true;
  }
  // The hand-off is kept in any phase. Only a connection that is still loading becomes ready, with
  // its probe time reset and a recheck armed, and only then is a phase change reported.
  c->pending_login = std::move(rewritten->pending);
  if (c->phase != ConnectionPhase::loading) return false;
  c->phase = ConnectionPhase::ready;
  c->last_probe = now;
  shell.arm_recheck();
  return true;
}

}  // namespace

bool intercept_browser_login(Shell& shell, std::uint64_t id, Environment environment,
                             const net::Url& url, const OpenInBrowser& open_in_browser) {
  if (!is_sign_in_authorize_url(url, environment)) return false;
  if (hand_off_login(shell, id, environment, url, open_in_browser)) shell.views.status_changed();
  return true;
}

void return_from_browser_login(Shell& shell, const net::Url& callback,
                               const std::function<Result<void>()>& show_main_window) {
  std::uint64_t id = 0;
  net::Url target;
  {
    bv::MutexLock lock(shell.connection_mutex);
    auto& c = shell.current_connection();
    if (!c || !c->pending_login) return;
    auto checked = check_login_callback(*c->pending_login, callback, shell.clock->now());
    if (!checked) {
      bv::diag("{}", checked.error().text);
      return;
    }
    // Cleared before navigating, so a repeated answer finds nothing pending and returns silently,
    // and a failed return also ends the hand-off.
    c->pending_login.reset();
    id = c->id;
    target = std::move(*checked);
  }
  Result<void> done = shell.views.navigate(website_label(id), target.href());
  if (done) {
    done = show_main_window ? show_main_window()
                            : Result<void>(fail("no main window", ErrorCode::unavailable));
  }
  if (!done) {
    set_connection_problem(shell, id, ConnectionPhase::unavailable,
                           std::string(kReturnFailedPrefix) + done.error().text);
  }
}

}  // namespace bv::shell
