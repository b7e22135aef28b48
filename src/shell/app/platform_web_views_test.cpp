#include "shell/app/platform_web_views.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/web_shell_testutil.h"
#include "runtime/clock.h"
#include "shell/shell.h"

namespace bv::shell::app {
namespace {

// Plain posts and web-view requests made on another thread reach the main thread through one
// queue: they run in the order they were made, whatever their kind.
TEST(PlatformWebViews, PostsFromAnotherThreadRunInTheOrderMadeWhateverTheirKind) {
  runtime::MainQueue queue;
  PlatformWebViews views(queue, WebsiteHooks{});
  platform::testing::RecordingWebShell web;
  web.views = {"site"};
  Shell shell(DesktopConfig{}, ConnectionChecker{}, std::make_shared<runtime::ManualClock>(),
              views);
  views.attach(web, shell);

  std::vector<std::string> expected;
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(views.post([&web, n] { web.log.push_back("post " + n); }));
      ASSERT_TRUE(views.navigate("site", "http://127.0.0.1/" + n));
      ASSERT_TRUE(views.set_visible("site", i % 2 == 0));
      expected.push_back("post " + n);
      expected.push_back("navigate site http://127.0.0.1/" + n);
      expected.push_back(std::string(i % 2 == 0 ? "reveal" : "conceal") + " site");
    }
  });
  worker.join();
  for (int spins = 0; web.log.size() < expected.size() && spins < 1000000; ++spins) {
    g_main_context_iteration(nullptr, FALSE);
  }
  EXPECT_EQ(web.log, expected);
  views.detach();
}

}  // namespace
}  // namespace bv::shell::app
