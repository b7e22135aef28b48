#pragma once
// The connection logic's web views over the platform's web-view shell. The shell is main-thread
// only; calls from other threads are posted to it. It exists only while the event loop runs:
// before `attach` and after `detach` every request fails with a closing text, so a task that
// outlives the windows (a probe still waiting on the network) touches nothing.
#include <functional>
#include <memory>
#include <thread>

#include "base/thread_annotations.h"
#include "platform/web_shell.h"
#include "runtime/main_queue.h"
#include "shell/dev_window.h"
#include "shell/web_views.h"
#include "shell/website_view.h"

namespace bv::shell::app {

class PlatformWebViews final : public WebViews {
 public:
  // Made on the main thread, the thread that runs `main_queue`.
  PlatformWebViews(runtime::MainQueue& main_queue, WebsiteHooks hooks)
      : main_queue_(main_queue), hooks_(std::move(hooks)) {}

  // Main thread. `shell` is the Shell whose connections the website web views report to.
  void attach(platform::WebShell& web, Shell& shell);
  void detach();

  Result<void> create_website(const WebsiteViewSpec& spec) override;
  Result<void> navigate(std::string_view label, const std::string& url) override;
  Result<void> set_visible(std::string_view label, bool visible) override;
  Result<void> close(std::string_view label) override;
  // Runs `task` on the main thread later (also when called there), while the windows exist.
  Result<void> post(std::function<void()> task) override;
  void status_changed() override;

  // Runs `task` with the web-view shell on the main thread (at once when called there).
  bool with_web(std::function<void(platform::WebShell&)> task);
  [[nodiscard]] WithWebShell with_web_function() {
    return
        [this](std::function<void(platform::WebShell&)> task) { return with_web(std::move(task)); };
  }

 private:
  // Runs `op` on the main thread: directly there, else posted without waiting.
  Result<void> on_main(std::function<Result<void>(platform::WebShell&)> op);
  Result<void> create_now(platform::WebShell& web, const WebsiteViewSpec& spec);
  [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  runtime::MainQueue& main_queue_;
  const WebsiteHooks hooks_;
  const std::thread::id main_thread_ = std::this_thread::get_id();
  Mutex mutex_;
  platform::WebShell* web_ GUARDED_BY(mutex_) = nullptr;
  Shell* shell_ = nullptr;  // main thread only
};

}  // namespace bv::shell::app
