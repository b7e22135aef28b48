/*
 * Wires every command body against real parts, using a manual clock and a views object with no web
 * shell attached. It checks that no row is left unbound and that a second wiring throws. It then
 * calls three rows through the handler and compares each answer's text.
 */
#include "shell/app/bridge.h"

#include <gtest/gtest.h>

#include "base/temp_dir_testutil.h"
#include "config/build_config.h"
#include "runtime/clock.h"
#include "runtime/main_queue.h"
#include "shell/app/platform_web_views.h"
#include "shell/permissions.h"
#include "shell/shell.h"

namespace bv::shell::app {
namespace {

// The program's wiring leaves no row without a body, and each body answers for its own row.
TEST(Bridge, WiringBindsEveryRow) {
  testutil::TempDir dir("bv-bridge");
  runtime::MainQueue queue;
  PlatformWebViews views(queue, WebsiteHooks{});
  Shell shell(DesktopConfig{}, ConnectionChecker{}, std::make_shared<runtime::ManualClock>(),
              views);
  SubsystemStates states;
  runtime::Executor blocking;
  updates::AppUpdate app_update(dir.path());
  // The environment function fixes production, which the settings answer below reports.
  InvokeHandler handler(nullptr, nullptr, [] { return Environment::production; });
  // A lambda builds fresh parts for each install_commands call, which takes them by value.
  // status_area_present is left empty.
  auto parts = [&]() -> CommandParts {
    return {.shell = shell,
            .toggle_dev_window = {},
            .subsystems = states,
            .blocking = blocking,
            .api_base_url = account::api_base_url,
            .sign_in = {},
            .app_update = app_update,
            .views = views,
            .launcher = {}};
  };
  ASSERT_NO_THROW(install_commands(handler, parts()));
  EXPECT_EQ(handler.unbound(), std::vector<std::string_view>{});
  // Wiring twice would put a second body on a row.
  EXPECT_THROW(install_commands(handler, parts()), std::logic_error);

  auto call = [&](const std::string& command, const std::string& label, const std::string& origin) {
    // This default stands if the reply is never called. call returns the value text or the error
    // text, whichever comes back.
    Result<std::string> out = fail("no reply", ErrorCode::other);
    handler.invoke({command, "{}", false, label, origin},
                   [&](Result<std::string> r) { out = std::move(r); });
    return out.has_value() ? *out : out.error().text;
  };
  const std::string own(kOwnPagesOrigin);
  EXPECT_EQ(call("settings", "main", own),
            R"({"environment":"production","localUrl":"","overridden":false})");
  // A website web view's call fails here because states has no Updater entry.
  EXPECT_EQ(call("updater_status", "website-1", build::kProductionOrigin),
            "state `Updater` is not registered for command `updater_status`");
  // views has no web shell, so the window body keeps its default unavailable answer.
  EXPECT_EQ(call("window:minimize", "main", own), "the program is closing");
}

}  // namespace
}  // namespace bv::shell::app
