#pragma once
// The main-frame loads of one website web view and what they do to its connection's phase.
//
// The web engine asks the navigation handler about every frame, subframes included, so that
// handler only allows or refuses; the phase moves on main-frame events alone: a page load that
// starts (back to `loading`) and a navigation that completes (see on_navigation_completed).
//
// A main-frame load that is cancelled and followed by no other (a download link, a declined
// "leave page?" prompt, window.stop()) puts the phase back to what it was before that load
// started, so a working site does not sit in `loading` until the load limit hides it.
//
// A load that ends with the view off the site (a server redirect to about:blank, or to data:,
// ftp: or javascript:, which the navigation policy refuses after the engine has already dropped
// the page) is a failed load, never a cancelled one: the view goes back to the last site page
// that it showed, once; when that happens again within kReloadSpan the problem screen shows,
// whose "Try again" connects afresh. The phase is never `ready` over a view without the site,
// but for one case: a load that ends at the website's sign-in request has not left the site. The
// hand-off took that request and set the phase (`ready` while the user signs in in the browser,
// even when the view has shown no site page yet: the first page, or a mod link's, answered with
// the redirect); the view then loads the site's callback page when the browser's answer comes.
// When the hand-off dropped the request (too many in a short time) and no page is shown, the
// problem screen shows at once, as when the browser could not be opened.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "shell/shell.h"
#include "shell/website_view.h"

namespace bv::shell {

// The navigation handler of a website web view: the sign-in hand-off takes its request (as far
// as `opens` allows), then the navigation policy decides. It never changes the connection.
[[nodiscard]] bool website_navigation_allowed(Shell& shell, const WebsiteHooks& hooks,
                                              std::uint64_t id, Environment environment,
                                              const std::string& url, BrowserOpens& opens);

// One per website web view; its events arrive on the main thread, one at a time.
// The problem text when the website sent its view where it may not go.
inline constexpr std::string_view kLeftSiteText =
    "The website sent the window to an address that it may not open.";

class WebsiteLoads {
 public:
  static constexpr runtime::Duration kReloadSpan = std::chrono::minutes(1);

  // `site_url`: the site page to go back to until the view has shown one of its own.
  WebsiteLoads(Shell& shell, std::uint64_t id, std::string site_url)
      : shell_(shell), id_(id), last_site_url_(std::move(site_url)) {}

  // A main-frame page load started.
  void started(const std::string& url);
  // A main-frame navigation ended: completed, failed or cancelled.
  void completed(const NavigationResult& result);

 private:
  struct Before {
    ConnectionPhase phase;
    runtime::TimePoint load_started;
  };
  // The navigation ended with the view off the site: back to the last site page, or the problem.
  void left_site();
  // A load ended at a sign-in request that nothing took: the problem instead of the load limit.
  void no_sign_in_taken();

  Shell& shell_;
  const std::uint64_t id_;
  int in_flight_ = 0;             // loads started and not yet ended
  std::optional<Before> before_;  // the connection before the first of the loads in flight
  bool site_started_ = false;     // a load of a site page has started in this view
  std::string last_site_url_;     // the last site page shown (at first the site's address)
  std::optional<runtime::TimePoint> reloaded_at_;  // when left_site last went back
};

}  // namespace bv::shell
