#include "shell/app/platform_web_views.h"

#include <future>
#include <optional>
#include <utility>

#include "base/diag.h"
#include "shell/app/context.h"
#include "shell/website_load.h"

namespace bv::shell::app {
namespace {

constexpr std::string_view kClosing = "the program is closing";

}  // namespace

void PlatformWebViews::attach(platform::WebShell& web, Shell& shell) {
  MutexLock lock(mutex_);
  web_ = &web;
  shell_ = &shell;
}

void PlatformWebViews::detach() {
  MutexLock lock(mutex_);
  web_ = nullptr;
}

bool PlatformWebViews::with_web(std::function<void(platform::WebShell&)> task) {
  MutexLock lock(mutex_);
  platform::WebShell* web = web_;
  if (!web) return false;
  if (on_main_thread()) {
    lock.unlock();
    task(*web);
    return true;
  }
  // The posted closure looks the shell up again when it runs: it may have gone meanwhile. It
  // goes through the one main-thread queue, keeping its place among the plain posts.
  lock.unlock();
  return main_queue_
      .post([this, task = std::move(task)] {
        platform::WebShell* now = nullptr;
        {
          MutexLock relock(mutex_);
          now = web_;
        }
        if (now) task(*now);
      })
      .has_value();
}

Result<void> PlatformWebViews::on_main(std::function<Result<void>(platform::WebShell&)> op) {
  if (on_main_thread()) {
    platform::WebShell* web = nullptr;
    {
      MutexLock lock(mutex_);
      web = web_;
    }
    if (!web) return fail(std::string(kClosing), ErrorCode::unavailable);
    return op(*web);
  }
  auto posted = with_web([op = std::move(op)](platform::WebShell& web) {
    if (auto done = op(web); !done) {
      bv::diag("Web view request failed: {}", done.error().text);
    }
  });
  if (!posted) return fail(std::string(kClosing), ErrorCode::unavailable);
  return {};
}

Result<void> PlatformWebViews::create_now(platform::WebShell& web, const WebsiteViewSpec& spec) {
  Shell& shell = *shell_;  // set by attach before any web view is made, on this thread
  const std::uint64_t id = spec.id;
  const Environment environment = spec.environment;
  // The loads of this view only: its events arrive on the main thread, one at a time.
  auto loads = std::make_shared<WebsiteLoads>(shell, id, spec.site_url);
  // What this view may start the browser for: its links and its sign-in requests.
  auto opens = std::make_shared<BrowserOpens>();
  platform::ChildViewHandlers handlers;
  handlers.navigation = [this, &shell, id, environment, opens](const std::string& url) {
    return website_navigation_allowed(shell, hooks_, id, environment, url, *opens);
  };
  handlers.new_window = [this, &shell, id, environment, opens](const std::string& url,
                                                               std::uint64_t gesture) {
    on_website_new_window(shell, hooks_, id, environment, url, *opens, gesture);
  };
  handlers.page_load = [loads](platform::PageLoad event, const std::string& url) {
    if (event == platform::PageLoad::Started) loads->started(url);
  };
  handlers.navigation_completed = [loads](const platform::NavigationOutcome& outcome) {
    loads->completed({outcome.cancelled, outcome.success, outcome.http_status, outcome.uri,
                      outcome.failing_uri, outcome.address_refused});
  };
  handlers.process_ended = [&shell, id](const std::string& reason) {
    on_website_process_ended(shell, id, reason);
  };
  platform::ChildViewSpec child;
  child.label = spec.label;
  child.parent = kMainLabel;
  child.url = "about:blank";
  child.background = platform::Rgba{14, 15, 15, 255};
  return web.create_child_view(child, std::move(handlers));
}

Result<void> PlatformWebViews::create_website(const WebsiteViewSpec& spec) {
  if (on_main_thread()) {
    platform::WebShell* web = nullptr;
    {
      MutexLock lock(mutex_);
      web = web_;
    }
    if (!web) return fail(std::string(kClosing), ErrorCode::unavailable);
    return create_now(*web, spec);
  }
  // Wait for the main thread. The promise lives in the posted closure alone, so a closure that
  // is dropped unrun (the program is closing) ends the wait as well.
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto outcome = done->get_future();
  const bool posted = with_web(
      [this, spec, done](platform::WebShell& web) { done->set_value(create_now(web, spec)); });
  done.reset();
  if (!posted) return fail(std::string(kClosing), ErrorCode::unavailable);
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return fail(std::string(kClosing), ErrorCode::unavailable);
  }
}

Result<void> PlatformWebViews::navigate(std::string_view label, const std::string& url) {
  // A web view that is gone cannot be navigated: that is a failure for the caller to record.
  return on_main([label = std::string(label), url](platform::WebShell& web) -> Result<void> {
    return web.navigate(label, url);
  });
}

Result<void> PlatformWebViews::set_visible(std::string_view label, bool visible) {
  return on_main([label = std::string(label), visible](platform::WebShell& web) -> Result<void> {
    if (!web.has_view(label)) return {};
    return web.set_view_visible(label, visible);
  });
}

Result<void> PlatformWebViews::close(std::string_view label) {
  return on_main([label = std::string(label)](platform::WebShell& web) -> Result<void> {
    if (!web.has_view(label)) return {};
    return web.close(label);
  });
}

void PlatformWebViews::status_changed() {
  // Read when it runs on the main thread, so that of several changes told in a row the last
  // state decides what is shown, whatever order the threads told them in.
  auto told = on_main([this](platform::WebShell& web) -> Result<void> {
    std::optional<std::pair<std::string, bool>> site;
    {
      MutexLock lock(shell_->connection_mutex);
      if (const auto& c = shell_->current_connection()) {
        site.emplace(website_label(c->id), c->phase == ConnectionPhase::ready);
      }
    }
    if (site && web.has_view(site->first)) {
      if (auto shown = web.set_view_visible(site->first, site->second); !shown) return shown;
    }
    // Only asks the page to poll: what it shows still comes from `connection_status`.
    web.evaluate_script(kMainLabel, "window.dispatchEvent(new Event('brivano-status'));",
                        [](Result<std::string>) {});
    return {};
  });
  // A program that is closing has nothing left to show.
  if (!told && told.error().code != ErrorCode::unavailable) {
    bv::diag("Could not show the connection's status: {}", told.error().text);
  }
}

Result<void> PlatformWebViews::post(std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    if (!web_) return fail(std::string(kClosing), ErrorCode::unavailable);
  }
  return main_queue_.post([this, task = std::move(task)] {
    bool attached = false;
    {
      MutexLock lock(mutex_);
      attached = web_ != nullptr;
    }
    if (attached) task();
  });
}

}  // namespace bv::shell::app
