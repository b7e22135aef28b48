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
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/clock.h"
#include "shell/shell.h"
#include "shell/website_view.h"

namespace bv::shell {

// The navigation handler of a website web view: the sign-in hand-off takes its request, then the
// navigation policy decides. It never changes the connection.
[[nodiscard]] bool website_navigation_allowed(Shell& shell, const WebsiteHooks& hooks,
                                              std::uint64_t id, Environment environment,
                                              const std::string& url);

// One per website web view; its events arrive on the main thread, one at a time.
class WebsiteLoads {
 public:
  WebsiteLoads(Shell& shell, std::uint64_t id) : shell_(shell), id_(id) {}

  // A main-frame page load started.
  void started(const std::string& url);
  // A main-frame navigation ended: completed, failed or cancelled.
  void completed(const NavigationResult& result);

 private:
  struct Before {
    ConnectionPhase phase;
    runtime::TimePoint load_started;
  };
  Shell& shell_;
  const std::uint64_t id_;
  int in_flight_ = 0;             // loads started and not yet ended
  std::optional<Before> before_;  // the connection before the first of the loads in flight
};

}  // namespace bv::shell
