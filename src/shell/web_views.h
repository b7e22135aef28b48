#pragma once
// What the connection logic needs of the web-view shell: the website web views, addressed by
// label. The main thread owns every web view; these calls may come from any thread. Only
// `create_website` waits for the main thread, and its callers hold no lock while it does; the
// others post their request and return, so an error from them means the request could not be
// posted. A label that names no web view is not an error: the request does nothing.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/environment.h"

namespace bv::shell {

// A website web view: a hidden child of the main window over its whole area, first on
// "about:blank", background #0e0f0f, drag-and-drop left to the page. Its navigation, new-window
// and page-load handlers are bound to `id` and `environment` (see website_view.h).
struct WebsiteViewSpec {
  std::string label;  // "website-" + id
  std::uint64_t id = 0;
  Environment environment = Environment::production;
  std::string site_url;
};

class WebViews {
 public:
  virtual ~WebViews() = default;

  // Creates the web view on the main thread and waits for the outcome.
  virtual Result<void> create_website(const WebsiteViewSpec& spec) = 0;
  virtual Result<void> navigate(std::string_view label, const std::string& url) = 0;
  virtual Result<void> set_visible(std::string_view label, bool visible) = 0;
  virtual Result<void> close(std::string_view label) = 0;
  // Runs `task` on the main thread later, never waiting for it.
  virtual Result<void> post(std::function<void()> task) = 0;
  // The current connection's phase has changed to `ready` or to a problem. The website view is
  // shown or hidden to match at once, and the main page is told to ask for the status now
  // rather than at its next poll. Call it without the connection lock: it takes the lock itself.
  virtual void status_changed() {}
};

[[nodiscard]] inline std::string website_label(std::uint64_t id) {
  return "website-" + std::to_string(id);
}

}  // namespace bv::shell
