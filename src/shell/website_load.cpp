#include "shell/website_load.h"

#include "base/diag.h"
#include "net/url.h"
#include "shell/browser_handoff.h"
#include "shell/browser_login.h"

namespace bv::shell {

bool website_navigation_allowed(Shell& shell, const WebsiteHooks& hooks, std::uint64_t id,
                                Environment environment, const std::string& url,
                                BrowserOpens& opens) {
  if (intercept_sign_in(shell, hooks, id, environment, url, &opens)) return false;
  return website_navigation_verdict(url) != NavigationVerdict::refuse;
}

namespace {

bool is_site_page(const std::string& url) {
  return website_navigation_verdict(url) == NavigationVerdict::allow_web;
}

// The view shows no site page: its address is none (about:blank), or the load failed at an
// address that is none (a redirect to data:, whose page the engine has already dropped) or that
// the engine would not load (a redirect to ftp:).
bool off_site(const NavigationResult& result) {
  return !is_site_page(result.uri) || result.address_refused ||
         (!result.failing_uri.empty() && !is_site_page(result.failing_uri));
}

// The load ended at the website's sign-in request of the connection's environment. The
// navigation handler never lets the view open that address: it gives it to the hand-off, which
// opens the browser (or records why it could not) and settles the phase itself. The site has not
// left its view: loading the page again would only repeat the hand-off, browser and all.
bool handed_off(Shell& shell, std::uint64_t id, const NavigationResult& result) {
  if (result.failing_uri.empty()) return false;
  auto url = net::Url::parse(result.failing_uri);
  if (!url) return false;
  bv::MutexLock lock(shell.connection_mutex);
  const auto& c = shell.current_connection();
  return c && c->id == id && is_sign_in_authorize_url(*url, c->environment);
}

}  // namespace

void WebsiteLoads::started(const std::string& url) {
  ++in_flight_;
  if (url == "about:blank") return;
  if (is_site_page(url)) site_started_ = true;
  if (!before_) {
    bv::MutexLock lock(shell_.connection_mutex);
    const auto& c = shell_.current_connection();
    if (c && c->id == id_ && !is_problem_phase(c->phase)) {
      before_ = Before{c->phase, c->load_started};
    }
  }
  on_website_page_load_started(shell_, id_, url);
}

void WebsiteLoads::completed(const NavigationResult& result) {
  // A navigation refused before it started (a link to mailto:) leaves the page as it was.
  const bool had_started = in_flight_ > 0;
  if (in_flight_ > 0) --in_flight_;
  const bool settled = in_flight_ == 0;
  const bool at_sign_in = handed_off(shell_, id_, result);
  if (had_started && settled && site_started_ && off_site(result) && !at_sign_in) {
    before_.reset();
    left_site();
    return;
  }
  if (result.success && result.http_status < 400 && is_site_page(result.uri)) {
    last_site_url_ = result.uri;
  }
  if (!result.cancelled) {
    on_navigation_completed(shell_, id_, result);
  } else if (settled && before_) {
    // Nothing followed the cancelled load: the page that was there before is still shown.
    bool restored = false;
    {
      bv::MutexLock lock(shell_.connection_mutex);
      auto& c = shell_.current_connection();
      if (c && c->id == id_ && c->phase == ConnectionPhase::loading) {
        c->phase = before_->phase;
        c->load_started = before_->load_started;
        restored = c->phase != ConnectionPhase::loading;
      }
    }
    if (restored) shell_.views.status_changed();
  }
  if (settled) before_.reset();
  if (settled && at_sign_in) no_sign_in_taken();
}

// The load ended at the sign-in request and the phase is still `loading`: the hand-off did not
// take it (the view's bound on browser opens dropped it), no page is shown in its place, and
// nothing more will come. Waiting for the load limit would only end in "took too long".
void WebsiteLoads::no_sign_in_taken() {
  {
    bv::MutexLock lock(shell_.connection_mutex);
    auto& c = shell_.current_connection();
    if (!c || c->id != id_ || c->phase != ConnectionPhase::loading) return;
    c->pending_login.reset();
    c->phase = ConnectionPhase::unavailable;
    c->message = std::string(kBrowserOpenFailedText);
  }
  shell_.views.status_changed();
}

}  // namespace bv::shell

namespace bv::shell {

void WebsiteLoads::left_site() {
  const runtime::TimePoint now = shell_.clock->now();
  if (reloaded_at_ && now - *reloaded_at_ < kReloadSpan) {
    set_connection_problem(shell_, id_, ConnectionPhase::unavailable, std::string(kLeftSiteText));
    return;
  }
  reloaded_at_ = now;
  {
    bv::MutexLock lock(shell_.connection_mutex);
    auto& c = shell_.current_connection();
    if (!c || c->id != id_ || is_problem_phase(c->phase)) return;
    c->phase = ConnectionPhase::loading;
    c->load_started = now;
  }
  shell_.views.status_changed();
  bv::diag("{} left the website; loading its last page again.", website_label(id_));
  // Posted: the view's own load handler is still running.
  (void)shell_.views.post([&shell = shell_, id = id_, url = last_site_url_] {
    if (!is_current_connection(shell, id)) return;
    if (auto navigated = shell.views.navigate(website_label(id), url); !navigated) {
      set_connection_problem(shell, id, ConnectionPhase::unavailable,
                             "The website window could not be opened: " + navigated.error().text);
    }
  });
}

}  // namespace bv::shell
