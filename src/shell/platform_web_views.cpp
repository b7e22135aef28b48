/*
 * Puts the website web views on the platform WebShell, whose calls must run on the main thread.
 * The id of the thread that built the object counts as the main thread, and each call compares
 * against it. From the main thread, calls go straight to the platform. From other threads,
 * creation posts a closure and blocks on a future. Every other request posts and returns success
 * once queued. attach must come before any creation, because create_now fails while no shell is
 * set.
 */
#include "shell/platform_web_views.h"

#include <future>

#include "shell/shell.h"

namespace bv::shell {
namespace {

// Settles a waiting creation exactly once; when the posted closure is dropped without running
// (the main loop ended), its destruction settles it with kMainThreadGone so nobody waits forever.
struct Completion {
  std::promise<Result<void>> promise;
  bool settled = false;
  // Only the first settle counts, so after create_now's result is set, the destructor's later
  // kMainThreadGone is a no-op.
  void settle(Result<void> r) {
    if (settled) return;
    settled = true;
    promise.set_value(std::move(r));
  }
  ~Completion() { settle(fail(std::string(kMainThreadGone))); }
};

}  // namespace

PlatformWebViews::PlatformWebViews(platform::WebShell& web)
    : web_(web), main_thread_(std::this_thread::get_id()) {}

void PlatformWebViews::attach(Shell& shell, WebsiteHooks hooks) {
  shell_ = &shell;
  hooks_ = std::make_shared<const WebsiteHooks>(std::move(hooks));
}

Result<void> PlatformWebViews::create_now(const WebsiteViewSpec& spec) {
  if (shell_ == nullptr) return fail("the website web views are not attached to the shell");
  Shell& shell = *shell_;
  // Each handler holds its own copy of the shared pointer, so the hooks stay alive in the handlers
  // even if hooks_ is replaced later.
  auto hooks = hooks_;
  const auto id = spec.id;
  const auto environment = spec.environment;
  platform::ChildViewHandlers handlers;
  // The handlers keep the Shell by reference, so the Shell must outlive every view they are
  // attached to.
  handlers.navigation = [&shell, hooks, id, environment](const std::string& url) {
    return on_website_navigation(shell, *hooks, id, environment, url);
  };
  handlers.new_window = [&shell, hooks, id, environment](const std::string& url) {
    on_website_new_window(shell, *hooks, id, environment, url);
  };
  // Only PageLoad::Started is forwarded; every other load event is ignored.
  handlers.page_load = [&shell, id](platform::PageLoad event, const std::string& url) {
    if (event == platform::PageLoad::Started) on_website_page_load_started(shell, id, url);
  };
  handlers.navigation_completed = [&shell, id](const platform::NavigationOutcome& outcome) {
    on_navigation_completed(shell, id, {outcome.cancelled, outcome.success, outcome.http_status});
  };
  platform::ChildViewSpec child;
  child.label = spec.label;
  child.parent = "main";
  // The view opens blank as a child of the window labelled "main"; the tests check both values.
  child.url = "about:blank";
  child.background = platform::Rgba{14, 15, 15, 255};
  return web_.create_child_view(child, std::move(handlers));
}

Result<void> PlatformWebViews::create_website(const WebsiteViewSpec& spec) {
  if (on_main_thread()) return create_now(spec);
  auto completion = std::make_shared<Completion>();
  auto result = completion->promise.get_future();
  const bool posted = web_.post([this, spec, completion]() mutable {
    completion->settle(create_now(spec));
    // Releasing the closure's own reference right after settling lets the Completion die with its
    // result set.
    completion.reset();
  });
  // From here the queued closure holds the only reference. If the main loop drops it unrun,
  // destroying it destroys the Completion, whose destructor settles the future with
  // kMainThreadGone, so result.get() below never blocks forever.
  completion.reset();
  // A refused post returns at once without waiting on the future.
  if (!posted) return fail(std::string(kMainThreadGone));
  return result.get();
}

Result<void> PlatformWebViews::run_or_post(std::function<Result<void>()> op) {
  if (on_main_thread()) return op();
  // The posted op's own result is discarded, so success off the main thread means only that the op
  // was queued.
  if (!web_.post([op = std::move(op)] { (void)op(); })) return fail(std::string(kMainThreadGone));
  return {};
}

Result<void> PlatformWebViews::navigate(std::string_view label, const std::string& url) {
  // The label is copied into a std::string because the caller's string_view need not outlive the
  // posted closure.
  return run_or_post([this, label = std::string(label), url]() -> Result<void> {
    return web_.navigate(label, url);
  });
}

Result<void> PlatformWebViews::set_visible(std::string_view label, bool visible) {
  return run_or_post([this, label = std::string(label), visible]() -> Result<void> {
    // A view that is not there counts as success, so hiding or closing one that is already gone is
    // not an error.
    if (!web_.has_view(label)) return {};
    return web_.set_view_visible(label, visible);
  });
}

Result<void> PlatformWebViews::close(std::string_view label) {
  return run_or_post([this, label = std::string(label)]() -> Result<void> {
    if (!web_.has_view(label)) return {};
    return web_.close(label);
  });
}

// Posts even when called on the main thread; the task then runs on a later turn of the loop.
Result<void> PlatformWebViews::post(std::function<void()> task) {
  if (!web_.post(std::move(task))) return fail(std::string(kMainThreadGone));
  return {};
}

}  // namespace bv::shell
