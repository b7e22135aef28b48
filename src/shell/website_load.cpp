#include "shell/website_load.h"

namespace bv::shell {

bool website_navigation_allowed(Shell& shell, const WebsiteHooks& hooks, std::uint64_t id,
                                Environment environment, const std::string& url) {
  if (hooks.intercept_login) {
    if (auto parsed = net::Url::parse(url);
        parsed && hooks.intercept_login(shell, id, environment, *parsed)) {
      return false;
    }
  }
  return website_navigation_verdict(url) != NavigationVerdict::refuse;
}

void WebsiteLoads::started(const std::string& url) {
  ++in_flight_;
  if (url == "about:blank") return;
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
  if (in_flight_ > 0) --in_flight_;
  const bool settled = in_flight_ == 0;
  if (!result.cancelled) {
    on_navigation_completed(shell_, id_, result);
  } else if (settled && before_) {
    // Nothing followed the cancelled load: the page that was there before is still shown.
    bv::MutexLock lock(shell_.connection_mutex);
    auto& c = shell_.current_connection();
    if (c && c->id == id_ && c->phase == ConnectionPhase::loading) {
      c->phase = before_->phase;
      c->load_started = before_->load_started;
    }
  }
  if (settled) before_.reset();
}

}  // namespace bv::shell
