/*
 * Wraps another WebShell, owning it through a unique_ptr, and checks the thread on every call
 * before forwarding, including on its own destruction. The ThreadChecker member holds the thread
 * to compare against; the wrapper keeps no other state.
 */
#pragma once
// A web-view shell that checks, in debug and sanitizer builds, that every call comes from the
// thread that made it (the main thread) before handing it to the shell it wraps. Each
// implementation's factory returns its shell wrapped in one.
#include <memory>

#include "base/thread_check.h"
#include "platform/web_shell.h"

namespace bv::platform {

class ThreadCheckedWebShell final : public WebShell {
 public:
  explicit ThreadCheckedWebShell(std::unique_ptr<WebShell> inner) : inner_(std::move(inner)) {}
  // The check runs in the body, before any member is destroyed, so a destruction from the wrong
  // thread is reported before the wrapped shell is torn down.
  ~ThreadCheckedWebShell() override { thread_.check("WebShell::~WebShell"); }

  // Calls made through this reference go straight to the wrapped shell and are not checked.
  [[nodiscard]] WebShell& inner() { return *inner_; }

  Result<void> create_window(const WindowSpec& spec) override;
  Result<void> create_child_view(const ChildViewSpec& spec, ChildViewHandlers handlers) override;
  bool has_view(std::string_view label) const override;
  std::string window_of(std::string_view label) const override;
  Result<void> navigate(std::string_view label, const std::string& url) override;
  Result<void> reload(std::string_view label) override;
  Result<void> set_view_visible(std::string_view label, bool visible) override;
  Result<void> close(std::string_view label) override;
  Result<void> show_window(std::string_view window) override;
  Result<void> hide_window(std::string_view window) override;
  Result<void> unminimize_window(std::string_view window) override;
  Result<void> focus_window(std::string_view window) override;
  Result<void> minimize_window(std::string_view window) override;
  Result<void> toggle_maximize_window(std::string_view window) override;
  Result<bool> is_window_maximized(std::string_view window) override;
  Result<bool> is_window_visible(std::string_view window) override;
  Result<void> start_dragging_window(std::string_view window) override;
  Result<void> set_window_icon(std::string_view window,
                               const std::vector<std::string>& png_paths) override;
  void evaluate_script(std::string_view label, const std::string& script,
                       std::function<void(Result<std::string>)> done) override;
  void set_invoke_handler(InvokeHandler handler) override;
  void set_f10_handler(std::function<void(const std::string& label)> handler) override;
  void set_window_destroyed_handler(std::function<void(const std::string& label)> h) override;
  void set_process_ended_handler(
      std::function<void(const std::string& label, const std::string& reason)> h) override;

 private:
  // Declared before thread_, so it is destroyed after it; both are still alive when the
  // destructor's check runs.
  std::unique_ptr<WebShell> inner_;
  ThreadChecker thread_;
};

}  // namespace bv::platform
