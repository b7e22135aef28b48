#pragma once
// The connection logic's view of the web-view shell, over the platform's WebShell. The platform
// shell must be used on the main thread: calls made there run at once (and report the
// platform's own errors), calls from other threads are posted and return without waiting,
// except the creation of a website web view, which waits for the main thread.
#include <memory>
#include <thread>

#include "platform/web_shell.h"
#include "shell/web_views.h"
#include "shell/website_view.h"

namespace bv::shell {

class Shell;

inline constexpr std::string_view kMainThreadGone = "the main thread has shut down";

class PlatformWebViews final : public WebViews {
 public:
  // Construct on the main thread.
  explicit PlatformWebViews(platform::WebShell& web);

  // The shell whose connection the website web views' handlers drive, and what they hand to
  // the rest of the program. Set once, before the first connect.
  void attach(Shell& shell, WebsiteHooks hooks);

  Result<void> create_website(const WebsiteViewSpec& spec) override;
  Result<void> navigate(std::string_view label, const std::string& url) override;
  Result<void> set_visible(std::string_view label, bool visible) override;
  Result<void> close(std::string_view label) override;
  Result<void> post(std::function<void()> task) override;

 private:
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  Result<void> create_now(const WebsiteViewSpec& spec);
  // Runs `op` at once on the main thread, else posts it (its own failure is then dropped: the
  // caller has moved on, and the next status call asks again).
  Result<void> run_or_post(std::function<Result<void>()> op);

  platform::WebShell& web_;
  std::thread::id main_thread_;
  Shell* shell_ = nullptr;
  std::shared_ptr<const WebsiteHooks> hooks_ = std::make_shared<WebsiteHooks>();
};

}  // namespace bv::shell
