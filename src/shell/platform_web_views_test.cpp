/*
 * Tests PlatformWebViews against FakeWebShell, an in-memory platform shell whose posted tasks wait
 * in a queue until the test thread calls pump(). The fixture builds the views on the test thread,
 * which therefore counts as the main thread. It also attaches a Shell and seeds a current
 * connection with id 4, matching the "website-4" labels. off_main runs a call on another thread
 * while the test thread keeps pumping, so a blocking creation can finish. The cases cover creation
 * and handler wiring, posted requests against missing views, and a main loop that ends while a
 * creation waits.
 */
#include "shell/platform_web_views.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>

#include "shell/shell.h"

namespace bv::shell {
namespace {

using namespace std::chrono_literals;

// The platform shell with the main thread played by the test thread (pump()).
class FakeWebShell : public platform::WebShell {
 public:
  bool post(std::function<void()> task) override {
    std::lock_guard lock(mutex);
    // After shut_down_and_drop, posts are refused; PlatformWebViews turns that refusal into
    // kMainThreadGone.
    if (shut_down) return false;
    queue.push_back(std::move(task));
    return true;
  }
  void pump() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) return;
        // The task is moved out under the lock and run after the lock is released, so a task that
        // posts again does not deadlock on the non-recursive mutex.
        task = std::move(queue.front());
        queue.pop_front();
      }
      task();
    }
  }
  // The main loop ends: queued closures are dropped without running.
  void shut_down_and_drop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex);
      shut_down = true;
      // The dropped closures are destroyed when `dropped` leaves scope, after the lock is
      // released. This is where a waiting creation's Completion settles its future.
      dropped.swap(queue);
    }
  }

  Result<void> create_window(const platform::WindowSpec&) override { return {}; }
  Result<void> create_child_view(const platform::ChildViewSpec& spec,
                                 platform::ChildViewHandlers h) override {
    // A duplicate label fails with this exact text, which the creation test compares.
    if (views.count(spec.label))
      return fail("a web view labelled `" + spec.label + "` already exists");
    views[spec.label] = std::move(h);
    specs.push_back(spec);
    log.push_back("create " + spec.label);
    return {};
  }
  bool has_view(std::string_view label) const override { return views.count(std::string(label)); }
  std::string window_of(std::string_view) const override { return "main"; }
  Result<void> navigate(std::string_view label, const std::string& url) override {
    if (!has_view(label)) return fail("web view `" + std::string(label) + "` not found");
    log.push_back("navigate " + std::string(label) + " " + url);
    return {};
  }
  Result<void> set_view_visible(std::string_view label, bool visible) override {
    log.push_back((visible ? "show " : "hide ") + std::string(label));
    return {};
  }
  Result<void> close(std::string_view label) override {
    // Erasing the view makes later has_view and navigate calls for this label see no view.
    views.erase(std::string(label));
    log.push_back("close " + std::string(label));
    return {};
  }
  Result<void> show_window(std::string_view) override { return {}; }
  Result<void> hide_window(std::string_view) override { return {}; }
  Result<void> unminimize_window(std::string_view) override { return {}; }
  Result<void> focus_window(std::string_view) override { return {}; }
  Result<void> minimize_window(std::string_view) override { return {}; }
  Result<void> toggle_maximize_window(std::string_view) override { return {}; }
  Result<bool> is_window_maximized(std::string_view) override { return false; }
  Result<bool> is_window_visible(std::string_view) override { return true; }
  Result<void> start_dragging_window(std::string_view) override { return {}; }
  Result<void> set_window_icon(std::string_view, const std::vector<std::string>&) override {
    return {};
  }
  // Declared without `override`: the platform interface may or may not have it yet.
  void evaluate_script(std::string_view, const std::string&,
                       std::function<void(Result<std::string>)>) {}
  void set_invoke_handler(platform::InvokeHandler) override {}
  void set_f10_handler(std::function<void(const std::string&)>) override {}
  void set_window_destroyed_handler(std::function<void(const std::string&)>) override {}

  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool shut_down = false;
  std::map<std::string, platform::ChildViewHandlers> views;
  std::vector<platform::ChildViewSpec> specs;
  std::vector<std::string> log;
};

struct Fixture {
  // Members are built in declaration order (web, views, shell), so each exists before the next one
  // takes a reference to it. Building views here makes the test thread the main thread.
  Fixture()
      : views(web),
        shell({"http://localhost:3000", false, Environment::production},
              ConnectionChecker{std::make_shared<const net::HttpClient>(), 1000ms, 10},
              std::make_shared<runtime::ManualClock>(), views) {
    // Attached with empty hooks.
    views.attach(shell, {});
    // The current connection is guarded by connection_mutex, and the handlers read it from the
    // same lock.
    std::lock_guard lock(shell.connection_mutex);
    Connection c;
    // Id 4 matches the "website-4" views, so handler calls in the tests change this connection.
    c.id = 4;
    c.url = "https://site.example/";
    shell.current_connection = c;
  }
  // Runs `f` on another thread while this thread plays the main loop.
  template <class F>
  auto off_main(F f) {
    auto done = std::async(std::launch::async, f);
    while (done.wait_for(1ms) != std::future_status::ready) web.pump();
    return done.get();
  }
  ConnectionPhase phase() {
    std::lock_guard lock(shell.connection_mutex);
    return shell.current_connection->phase;
  }

  FakeWebShell web;
  PlatformWebViews views;
  Shell shell;
};

TEST(PlatformWebViews, CreationFromATaskWaitsForTheMainThreadAndWiresTheHandlers) {
  Fixture f;
  auto created = f.off_main([&] {
    return f.views.create_website({"website-4", 4, Environment::staging, "https://site.example/"});
  });
  ASSERT_TRUE(created) << created.error().text;
  ASSERT_EQ(f.web.specs.size(), 1u);
  EXPECT_EQ(f.web.specs[0].url, "about:blank");
  EXPECT_EQ(f.web.specs[0].parent, "main");
  EXPECT_EQ(f.web.specs[0].background.r, 14);

  auto& h = f.web.views.at("website-4");
  // Checks the navigation hook's answers: the blank start page is allowed and an outside address
  // is refused.
  EXPECT_TRUE(h.navigation("about:blank"));
  EXPECT_FALSE(h.navigation("http://example.com/"));
  // Expects a cancelled completion to mark the connection ready, a started load to return it to
  // loading, and a failed completion with status 502 to mark it unavailable.
  h.navigation_completed({true, false, 200, ""});
  EXPECT_EQ(f.phase(), ConnectionPhase::ready);
  h.page_load(platform::PageLoad::Started, "https://site.example/next");
  EXPECT_EQ(f.phase(), ConnectionPhase::loading);
  h.navigation_completed({false, false, 502, ""});
  EXPECT_EQ(f.phase(), ConnectionPhase::unavailable);

  // A second view with the same label is the platform's error, passed on.
  auto again = f.off_main([&] {
    // The posted creation runs on the main thread, so the fake's duplicate-label error is what
    // create_website returns.
    return f.views.create_website({"website-4", 4, Environment::staging, "https://site.example/"});
  });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "a web view labelled `website-4` already exists");
}

TEST(PlatformWebViews, RequestsFromTasksArePostedAndMissingViewsAreNoError) {
  Fixture f;
  // Called on the test thread, so the view is created at once without pumping.
  ASSERT_TRUE(f.views.create_website({"website-4", 4, Environment::staging, ""}));
  auto posted = std::async(std::launch::async, [&] {
    // Each request returns success as soon as it is posted, even for website-9, which was never
    // created.
    return f.views.set_visible("website-4", true).has_value() &&
           f.views.set_visible("website-9", false).has_value() &&
           f.views.close("website-9").has_value() && f.views.close("website-4").has_value();
  });
  EXPECT_TRUE(posted.get());
  EXPECT_EQ(f.web.log, std::vector<std::string>{"create website-4"});  // nothing ran yet
  // Only website-4 shows up: the website-9 tasks found no view and did nothing.
  f.web.pump();
  EXPECT_EQ(f.web.log,
            (std::vector<std::string>{"create website-4", "show website-4", "close website-4"}));
  // On the main thread the platform's own error comes back.
  auto nav = f.views.navigate("website-4", "https://site.example/");
  ASSERT_FALSE(nav);
  EXPECT_EQ(nav.error().text, "web view `website-4` not found");
}

TEST(PlatformWebViews, AnEndedMainLoopNeverLeavesACreationWaiting) {
  Fixture f;
  auto waiting = std::async(std::launch::async, [&] {
    return f.views.create_website({"website-4", 4, Environment::staging, ""});
  });
  // Spins until the creation's closure is queued, so the shutdown drops it rather than refusing
  // the post.
  while (true) {
    std::lock_guard lock(f.web.mutex);
    if (!f.web.queue.empty()) break;
  }
  f.web.shut_down_and_drop();
  // Returns only because destroying the dropped closure settled the future with kMainThreadGone.
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kMainThreadGone);
  // After shutdown, a posted close is refused rather than queued.
  auto later = std::async(std::launch::async, [&] { return f.views.close("website-4"); }).get();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text, kMainThreadGone);
}

}  // namespace
}  // namespace bv::shell
